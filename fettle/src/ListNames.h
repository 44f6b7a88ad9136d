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
// meets "i"), with its trailing dots and spaces dropped. Two names are one when their keys are
// equal. The folding is ICU's (full case folding and NFC/NFD); the patch
// client has no Qt.
//
// A name must also convert to UTF-8 and back unchanged before it is used:
// an unpaired surrogate becomes U+FFFD on the way to the file system, so
// "\ud800.txt" and "\ufffd.txt" would be one file.
//
// Any thread; nothing is kept between calls.

#include <string>
#include <string_view>

namespace list_names {

// Whether the text converts to UTF-8 and back unchanged (no unpaired
// surrogate).
[[nodiscard]] bool ConvertsUnchanged(std::u16string_view name) noexcept;
// Whether the bytes are UTF-8 that converts to UTF-16 and back unchanged.
[[nodiscard]] bool ConvertsUnchanged(std::string_view name) noexcept;

// The key of one part of a path (no separator in it): normalised, fully
// case-folded, trailing dots and spaces dropped. Text that does not convert
// unchanged is its own key.
[[nodiscard]] std::u16string PartKey(std::u16string_view part);
// The key of a path: its parts' keys joined with '/' ('\' separates as '/';
// empty parts, as of a leading '/', stay empty).
[[nodiscard]] std::u16string PathKey(std::u16string_view path);
// The same for a UTF-8 path of the file system (a folder of the run): the
// key's UTF-8 form; bytes that are not UTF-8 are their own key.
[[nodiscard]] std::string PathKey(std::string_view path);

// Whether a part of the name has a key that is empty ("...", " "): a file
// system that drops trailing dots and spaces names no file, or the folder
// above, by it.
[[nodiscard]] bool HasEmptyPartKey(std::u16string_view path);

// Whether two names are one by their keys.
[[nodiscard]] bool SameName(std::u16string_view a, std::u16string_view b);

} // namespace list_names
