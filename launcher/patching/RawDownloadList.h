#pragma once
// The one reader of the download list ("DownloadFilesList.xml") and of the
// prerequisite list ("ReqSoftware.xml"): XML read as a stream, where only
// element names count (exactly, case-sensitively). Character data that is
// not only white space goes to the field named by the most recently opened
// element (the last such run wins); the end of any "File" element, at any
// depth, appends the entry and clears it. A document that ends early keeps
// the entries completed before the end. Read through XmlReader: a document
// type declaration or nesting past its bound is an XML error.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>

// One file of a list. The prerequisite fields stay empty for raw files.
struct RawDownloadEntry {
    QString FileName; // relative to the launcher folder, '/' or '\' separators
    QString Description; // shown to the player
    QUrl DownloadUrl;
    QString CommandArgs; // the installer's arguments, split as on a command line
    QUrl HelpUrl; // opened when the installer fails
    QString Guid; // product code without braces; when given, it alone decides
    QString SuccessCodes; // comma-separated decimal exit codes
    QString RegKey; // a machine key whose presence means installed
    bool DeleteAfterInstall = false; // exactly "true"
    QString SHA256; // hexadecimal digest of the installer, any case

    void Clear() { *this = RawDownloadEntry(); }
};

struct RawDownloadListResult {
    QList<RawDownloadEntry> entries;
    // The reader stopped before the end (its caller asked it to).
    bool stopped = false;
    // A reader error other than an early end of the document.
    bool failed = false;
    qint64 line = 0; // the reader's line at the error
    QString error; // the reader's error text
};

[[nodiscard]] RawDownloadListResult ReadRawDownloadList(const QByteArray& document);
// The same handing each entry to `onEntry` as it ends (not kept in the
// result): reading stops when it returns false, before the rest of the
// document is parsed.
[[nodiscard]] RawDownloadListResult ReadRawDownloadList(
    const QByteArray& document, const std::function<bool(const RawDownloadEntry& entry)>& onEntry);

// The stream rule above for any list of "File" entries (the raw lists and the
// full-client list): `onText` gets each run of character data that is not
// only white space with the name of the most recently opened element, and
// `onFileEnd` the end of each "File" element. The result holds no entries.
[[nodiscard]] RawDownloadListResult ReadFileListDocument(const QByteArray& document,
    const std::function<void(const QString& element, const QString& text)>& onText,
    const std::function<void()>& onFileEnd);
// The same where `onFileEnd` says whether to read on: false stops the
// reading at that entry's end (the result says it stopped).
[[nodiscard]] RawDownloadListResult ReadFileListEntries(const QByteArray& document,
    const std::function<void(const QString& element, const QString& text)>& onText,
    const std::function<bool()>& onFileEnd);

// Whether `exitCode`, written in decimal, equals one of the comma-separated
// parts of `successCodes` exactly (empty parts dropped, parts not trimmed, so
// "0, 3010" accepts only 0; an empty text accepts nothing).
[[nodiscard]] bool IsSuccessCode(const QString& successCodes, int exitCode);
