#include "kvxfettle/DatFolders.h"

#include "corelib/CIniFile.h"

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
    return !narrow.IsEmpty() && ::stat(narrow.Data(), &info) == 0;
}

DatFolders ResolveDatFolders(const CoreWString& baseFolder)
{
    DatFolders folders{baseFolder, baseFolder, false};
    const CoreWString settings = JoinDatPath(baseFolder, kSettingsName);
    if (!DatPathExists(settings))
        return folders;
    CIniFile ini;
    ini.Set(CoreWString(kSection), CoreWString(), settings);

    CoreWString value;
    ini.GetString(value, CoreWString(u"datfilePath"), baseFolder);
    folders.datFolder = BelowBase(baseFolder, value);

    ini.GetString(value, CoreWString(u"overlayPath"), baseFolder);
    if (value.Compare(baseFolder, 0) != 0 && IsRelative(value)) {
        folders.overlayFolder = JoinDatPath(baseFolder, WithSlashes(value).View());
    } else {
        CoreWString set;
        ini.GetString(set, CoreWString(u"overlayPath"), CoreWString());
        folders.overlayFolder = set.IsEmpty() ? folders.datFolder : WithSlashes(value);
    }
    folders.createOverlay = ini.GetBool(CoreWString(u"createOverlay"), false);
    return folders;
}

} // namespace kvxfettle
