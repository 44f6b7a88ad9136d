#include "kvxfettle/DatFolders.h"

#include "corelib/CIniFile.h"
#include "corelib/CLog.h"
#include "corelib/ProfileReader.h"
#include "corelib/WildcardMatch.h"

#include <platform/Beneath.h>
#include <platform/FdIo.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvxfettle {

namespace {

constexpr const char16_t* kSettingsName = u"gamedata.ini";
constexpr const char16_t* kSection = u"datafiles";

bool IsRelative(const CoreWString& path)
{
    const std::u16string_view text = path.View();
    if (!text.empty() && (text.front() == u'\\' || text.front() == u'/'))
        return false;
    return text.find(u':') == std::u16string_view::npos;
}

// Stored paths use '/'; a settings file written on Windows may hold '\'.
CoreWString WithSlashes(const CoreWString& path)
{
    std::u16string text(path.View());
    for (char16_t& c : text) {
        if (c == u'\\')
            c = u'/';
    }
    return CoreWString(std::u16string_view(text));
}

// The value below the base folder when it differs from it and is relative.
CoreWString BelowBase(const CoreWString& base, const CoreWString& value)
{
    if (value.Compare(base, 0) != 0 && IsRelative(value))
        return JoinDatPath(base, WithSlashes(value).View());
    return WithSlashes(value);
}

// Why `folder`, which the settings name, may not be worked in; empty when
// it may. One below the base folder is reached through it (the caller's to
// decide). One that climbs out of it (".."), or one named by its full path,
// lies elsewhere: it must be a folder of this user's, root's or, for a run
// that acts as another user (an elevated run works as the installation's
// owner), of theirs, writable by no one else and reached by no link another
// user could have placed (platform::OpenOwnFolder). A missing one holds no
// dat and is made by no one here.
std::string Refusal(const CoreWString& value, const CoreWString& folder)
{
    if (IsRelative(value)) {
        int depth = 0;
        const std::u16string text(WithSlashes(value).View());
        for (size_t at = 0; at <= text.size();) {
            const size_t end = std::min(text.find(u'/', at), text.size());
            const std::u16string_view part = std::u16string_view(text).substr(at, end - at);
            depth += part == u".." ? -1 : (part.empty() || part == u"." ? 0 : 1);
            if (depth < 0)
                return "leads out of the installation";
            at = end + 1;
        }
        return {};
    }
    const CoreString path = CoreString::FromWide(folder.Data());
    const auto actingAs = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    std::string why;
    const platform::UniqueFd opened(platform::OpenOwnFolder(
        path.Data(), actingAs != geteuid() ? actingAs : static_cast<uid_t>(-1), false, 0, why));
    if (opened.Get() < 0 && errno != ENOENT)
        return why.empty() ? std::string("cannot be opened") : why;
    return {};
}

} // namespace

CoreWString JoinDatPath(const CoreWString& folder, std::u16string_view name)
{
    std::u16string path(folder.View());
    if (!path.empty() && path.back() != u'/')
        path += u'/';
    path += name;
    return CoreWString(std::u16string_view(path));
}

bool DatPathExists(const CoreWString& path)
{
    const CoreString narrow = CoreString::FromWide(path.Data());
    struct stat info { };
    if (narrow.IsEmpty())
        return false;
    // Only a name that is not there is absent: a look the system refuses is
    // no proof of it.
    return ::stat(narrow.Data(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

DatFolders ResolveDatFolders(const CoreWString& baseFolder)
{
    DatFolders folders{baseFolder, baseFolder, false, true};
    const CoreWString settings = JoinDatPath(baseFolder, kSettingsName);
    if (!DatPathExists(settings))
        return folders;
    // Read once, as the file stands: a file that is there and cannot be read
    // is not a file without settings (its overlay folder would be missed,
    // and the overlay with it).
    ProfileReader reader;
    if (!reader.Load(settings)) {
        folders.readable = false;
        return folders;
    }
    const CoreWString section(kSection);
    const auto value = [&](const char16_t* key, const CoreWString& def) {
        return ExpandEnvironmentVars(reader.GetString(section, CoreWString(key), def));
    };

    folders.datFolder = BelowBase(baseFolder, value(u"datfilePath", baseFolder));

    const CoreWString overlay = value(u"overlayPath", baseFolder);
    if (overlay.Compare(baseFolder, 0) != 0 && IsRelative(overlay)) {
        folders.overlayFolder = JoinDatPath(baseFolder, WithSlashes(overlay).View());
    } else {
        const CoreWString set = value(u"overlayPath", CoreWString());
        folders.overlayFolder = set.IsEmpty() ? folders.datFolder : WithSlashes(overlay);
    }
    folders.createOverlay = ParseIniBool(value(u"createOverlay", CoreWString()), false);
    // The overlay folder follows the dat folder unless it is set.
    const bool overlaySet = !value(u"overlayPath", CoreWString()).IsEmpty();
    for (const auto& [key, folder] : {std::pair{u"datfilePath", &folders.datFolder},
             std::pair{overlaySet ? u"overlayPath" : nullptr, &folders.overlayFolder}}) {
        if (!key || folder->Compare(baseFolder, 0) == 0)
            continue;
        const std::string why = Refusal(value(key, baseFolder), *folder);
        if (!why.empty()) {
            LogPrintf(kLogFailure, kDefaultChannel, "Refusing the dat folder <%ls> that %ls names: %s",
                folder->Data(), settings.Data(), why.c_str());
            folders.refused = true;
            folders.readable = false;
            return folders;
        }
    }
    return folders;
}

bool ListMatchingNames(const CoreWString& folder, const char* pattern, std::vector<std::string>& names)
{
    const CoreString path = CoreString::FromWide((folder.IsEmpty() ? CoreWString(u".") : folder).Data());
    struct Closer {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    const std::unique_ptr<DIR, Closer> dir(::opendir(path.Data()));
    if (!dir)
        return errno == ENOENT || errno == ENOTDIR;
    CoreString wanted(pattern);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry)
            return errno == 0; // the end, or a listing cut short
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        CoreString text(name);
        CStringCursor textCursor(text);
        CStringCursor patternCursor(wanted);
        if (matchWildcard(textCursor, patternCursor))
            names.emplace_back(name);
    }
}

} // namespace kvxfettle
