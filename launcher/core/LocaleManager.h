#pragma once
// The launcher's current locale and its list of supported locales, and where
// each locale's resource files lie: per-locale folders in the current folder
// (the program folder), named after the locale's BCP 47 name or, failing
// that, its language code. Every operation is static and works on the one
// instance, which the main window embeds; its constructor registers it and
// its destructor clears the registration. Without an instance the operations
// answer as for the system locale and an empty list, and change nothing.
//
// The token "{lang}" (exact) marks where a file-name template or a URL takes
// a locale's name. GUI thread only; CurrentLocaleChanged is emitted
// synchronously from SetCurrentLocale.

#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>

class LocaleManager : public QObject {
    Q_OBJECT
public:
    explicit LocaleManager(QObject* parent = nullptr);
    ~LocaleManager() override;

    // The registered instance (to connect to its signal); null without one.
    static LocaleManager* GetInstance();

    static QLocale GetCurrentLocale();
    static bool IsCurrentLocale(const QLocale& locale);
    // When `locale` differs from the current one: stores it, makes it Qt's
    // default locale and emits CurrentLocaleChanged; otherwise nothing.
    static void SetCurrentLocale(const QLocale& locale);
    static QLocale::Language GetCurrentLanguage();
    // The English name of the current language ("German").
    static QString GetCurrentLanguageName();
    static QString GetBcp47Name();
    // The locale's name (language "_" country) cut before its last "_"; ""
    // for a name without "_".
    static QString GetLanguageCode(const QLocale& locale);
    static QString GetCurrentLanguageCode();

    // output = input with every "{lang}" replaced; returns how many were.
    static int ReplaceLangToken(const QString& input, const QString& replacement, QString& output);
    // ReplaceLangToken with the current language code / BCP 47 name.
    static int Localize(const QString& input, QString& output);
    static int LocalizeBcp47(const QString& input, QString& output);

    // True for an empty list, or when it holds the locale's BCP 47 name or
    // its language code.
    static bool IsSupported(const QLocale& locale);
    // Adds a descriptor ("en", "de"...) whose locale parses and has a folder;
    // false (changing nothing) otherwise. A descriptor already in the list
    // is not added twice but still gives true.
    static bool AddSupportedLocale(const QString& descriptor);
    // The locale of the first supported descriptor; with an empty list the
    // system locale (English in place of the C locale).
    static QLocale GetFallbackLocale();
    // The initial locale of a run: the stored last locale when it is given
    // and supported, else `system` when it is supported, else the fallback.
    // The C locale (a system without LANG) never counts as supported here: it
    // would become current with an empty language code.
    static QLocale ChooseInitialLocale(const QString& lastLocale, const QLocale& system);
    // "<current folder>/<bcp47>" when that folder exists, else
    // "<current folder>/<code>", else a null text.
    static QString GetLocaleFolderPath(const QLocale& locale);
    // The file `name` in the locale's BCP 47 folder, else in its language-code
    // folder; null for a null name, an unsupported locale or no such file.
    // Only a regular file (or a link to one) counts: a folder, a FIFO or a
    // device of that name is no resource, and opening one could stall.
    static QString LocateLocalizedResource(const QLocale& locale, const QString& name);
    static QString LocateLocalizedResource(const QString& name);
    static const QStringList& GetSupportedLocales();

signals:
    void CurrentLocaleChanged();

private:
    // QLocale::system(), with English in place of the C locale.
    static QLocale SystemLocale();

    QLocale m_currentLocale;
    QStringList m_supportedLocales;
};
