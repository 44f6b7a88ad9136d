#pragma once
// How the patch client compares a name that comes from a list (a file name
// of the file-check reply, an iteration name of the data check) with
// another such name and with the client's own folders and files.
//
// A list name must reach one file and one file only on whatever file system
// the installation lies on. Some file systems take names that differ in
// letter case for one (exFAT, vfat, ext4 with casefold, a drive shared with
// another system), some compare Unicode forms as one (NFC and NFD), some
// drop trailing dots and spaces; a game's list never needs two names that
// differ only so. So every comparison goes through one key, whatever the
// file system: each part of the path (between '/' or '\') Unicode-normalised
// (NFC) and fully case-folded (the Kelvin sign is "k", "ß" is "ss"; upper-
// cased first, as file systems that ignore case compare, so the dotless i
// meets "i"), its default-ignorable code points (U+200B, U+FEFF...) and its
// trailing dots and spaces dropped. Two names are one when their keys are
// equal. The folding is ICU's (full case folding and NFC/NFD); the patch
// client has no Qt.
//
// A name must also convert to UTF-8 and back unchanged before it is used:
// an unpaired surrogate becomes U+FFFD on the way to the file system, so
// "\ud800.txt" and "\ufffd.txt" would be one file.
//
// Any thread; nothing is kept between calls.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace list_names {

// Whether the text converts to UTF-8 and back unchanged (no unpaired
// surrogate).
[[nodiscard]] bool ConvertsUnchanged(std::u16string_view name) noexcept;
// Whether the bytes are UTF-8 that converts to UTF-16 and back unchanged.
[[nodiscard]] bool ConvertsUnchanged(std::string_view name) noexcept;

// The key of one part of a path (no separator in it): normalised, fully
// case-folded, default-ignorable code points and trailing dots and spaces
// dropped. Text that does not convert
// unchanged is its own key.
[[nodiscard]] std::u16string PartKey(std::u16string_view part);
// The key of a path: its parts' keys joined with '/' ('\' separates as '/';
// empty parts, as of a leading '/', stay empty).
[[nodiscard]] std::u16string PathKey(std::u16string_view path);
// The same for a UTF-8 path of the file system (a folder of the run): the
// key's UTF-8 form; bytes that are not UTF-8 are their own key.
[[nodiscard]] std::string PathKey(std::string_view path);

// Whether a part of the name has a key that is empty ("...", " ",
// "\u200b"): a file system that drops trailing dots and spaces, or ignores
// those code points, names no file, or the folder above, by it.
[[nodiscard]] bool HasEmptyPartKey(std::u16string_view path);

// Whether two names are one by their keys.
[[nodiscard]] bool SameName(std::u16string_view a, std::u16string_view b);

// The files a list puts in one folder, by the keys of their paths below it
// ('/' between parts, as PathKey gives them), and the folders on their ways:
// no file system holds a file where another name needs a folder. Add gives
// what an added file meets: one whose file has the same key (when
// `meets(other)` says two such meet), one whose file is a folder on the
// added file's way, or one with a folder where the added file is; `file`
// says whether the added one is the file of the two. Nothing when none.
template <typename T> class KeyedFiles {
public:
    template <typename Meets>
    std::optional<T> Add(const std::u16string& key, const T& item, Meets meets, bool& file)
    {
        file = true;
        if (const auto folder = m_folders.find(key); folder != m_folders.end())
            return folder->second;
        file = false;
        for (size_t slash = key.find(u'/'); slash != std::u16string::npos;
             slash = key.find(u'/', slash + 1)) {
            const std::u16string folder = key.substr(0, slash);
            if (const auto other = m_files.find(folder); other != m_files.end())
                return other->second;
            m_folders.emplace(folder, item);
        }
        file = true;
        const auto [at, added] = m_files.emplace(key, item);
        if (!added && meets(at->second))
            return at->second;
        return std::nullopt;
    }

private:
    std::map<std::u16string, T> m_files;
    std::map<std::u16string, T> m_folders;
};

} // namespace list_names
