#include "corelib/FileWalk.h"

#include "corelib/StringSearch.h"
#include "corelib/WildcardMatch.h"

#include <dirent.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {

struct DirCloser {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};

// The folder part as the system takes it: '\' separates too.
std::string SystemPath(std::string_view path)
{
    std::string result(path);
    for (char& c : result) {
        if (c == '\\')
            c = '/';
    }
    return result;
}

// A real folder, never a link to one.
bool IsRealFolder(const dirent& entry, const std::string& path) noexcept
{
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat st;
    return lstat(SystemPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool findMatchingFiles(
    const CoreString& pathPattern, CoreStringList& matches, CoreStringList* folders, bool recurse)
{
    const std::string_view whole = pathPattern.View();
    const int32_t separator = FindFirstOfA(whole, "\\/", true);
    const std::string_view folderPart = whole.substr(0, static_cast<size_t>(separator + 1));
    CoreString namePattern(whole.substr(folderPart.size()));

    const std::unique_ptr<DIR, DirCloser> dir(
        opendir(folderPart.empty() ? "." : SystemPath(folderPart).c_str()));
    if (!dir)
        return true;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        std::string path(folderPart);
        path += name;
        CoreString entryName(name);
        CStringCursor text(entryName);
        CStringCursor pattern(namePattern);
        if (matchWildcard(text, pattern))
            // Out of memory only: the lists are best effort (always true, see FileWalk.h)
            (void)matches.Append(CoreString(std::string_view(path)));
        if ((folders || recurse) && IsRealFolder(*entry, path)) {
            if (folders)
                // Out of memory only: the lists are best effort (always true, see FileWalk.h)
                (void)folders->Append(CoreString(std::string_view(path)));
            if (recurse) {
                std::string deeper = path + "/";
                deeper += namePattern.View();
                findMatchingFiles(CoreString(std::string_view(deeper)), matches, folders, recurse);
            }
        }
    }
    return true;
}
