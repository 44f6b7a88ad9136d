#include "kvxfettle/DatFolders.h"

#include "corelib/CIniFile.h"
#include "corelib/ProfileReader.h"
#include "corelib/WildcardMatch.h"

#include <cerrno>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>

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
