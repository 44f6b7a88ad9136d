/*
 * All list reading runs through ReadFileListEntries, one streaming pass over the XML that
 * remembers the last opened element and hands text runs and "File" ends to callbacks.
 * ReadFileListDocument adapts a callback that cannot stop into one that always continues. The
 * callback form of ReadRawDownloadList fills one shared entry and clears it after each "File" end,
 * and the collecting form builds its list through that callback.
 */
#include "patching/RawDownloadList.h"

#include "core/XmlReader.h"

#include <QStringList>

RawDownloadListResult ReadFileListDocument(const QByteArray& document,
    const std::function<void(const QString& element, const QString& text)>& onText,
    const std::function<void()>& onFileEnd)
{
    // Always true, so a result from this wrapper never has stopped set.
    return ReadFileListEntries(document, onText, [&onFileEnd] {
        onFileEnd();
        return true;
    });
}

RawDownloadListResult ReadFileListEntries(const QByteArray& document,
    const std::function<void(const QString& element, const QString& text)>& onText,
    const std::function<bool()>& onFileEnd)
{
    RawDownloadListResult result;
    // Never reset at an end tag: in "<A>x</A>y" the text "y" also goes to A.
    QString element;
    // Its text is bounded by its own size, which the list reply's bound holds.
    XmlReader reader(document, document.size());
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case XmlReader::StartElement: element = reader.name().toString(); break;
        case XmlReader::EndElement:
            // Returning here leaves the rest unparsed, so a later XML error is never reported.
            if (reader.name() == QLatin1String("File") && !onFileEnd()) {
                result.stopped = true;
                return result;
            }
            break;
        case XmlReader::Characters:
            if (!reader.isWhitespace())
                onText(element, reader.text().toString());
            break;
        default: break;
        }
    }
    // A document cut short is not a failure: entries whose "File" ended before the cut were
    // already delivered and stand.
    if (reader.hasError() && reader.error() != XmlReader::PrematureEndOfDocumentError) {
        result.failed = true;
        result.line = reader.lineNumber();
        result.error = reader.errorString();
    }
    return result;
}

RawDownloadListResult ReadRawDownloadList(const QByteArray& document)
{
    QList<RawDownloadEntry> entries;
    RawDownloadListResult result = ReadRawDownloadList(document, [&entries](const RawDownloadEntry& entry) {
        entries.append(entry);
        return true;
    });
    // The inner reader's result holds no entries; the collected ones are put in here.
    result.entries = entries;
    return result;
}

RawDownloadListResult ReadRawDownloadList(
    const QByteArray& document, const std::function<bool(const RawDownloadEntry& entry)>& onEntry)
{
    RawDownloadEntry entry;
    return ReadFileListEntries(
        document,
        [&entry](const QString& element, const QString& text) {
            // Each run assigns, so a field given twice keeps its last text, and unknown element
            // names are ignored.
            if (element == QLatin1String("Description"))
                entry.Description = text;
            else if (element == QLatin1String("FileName"))
                entry.FileName = text;
            else if (element == QLatin1String("DownloadUrl"))
                entry.DownloadUrl = QUrl(text);
            else if (element == QLatin1String("CommandArgs"))
                entry.CommandArgs = text;
            else if (element == QLatin1String("HelpUrl"))
                entry.HelpUrl = QUrl(text);
            else if (element == QLatin1String("Guid"))
                entry.Guid = text;
            else if (element == QLatin1String("SuccessCodes"))
                entry.SuccessCodes = text;
            else if (element == QLatin1String("RegKey"))
                entry.RegKey = text;
            else if (element == QLatin1String("DeleteAfterInstall"))
                entry.DeleteAfterInstall = text == QLatin1String("true");
            else if (element == QLatin1String("SHA256"))
                entry.SHA256 = text.trimmed();
        },
        [&] {
            const bool goOn = onEntry(entry);
            // Cleared after the callback, which sees the whole entry, so no field carries over
            // into the next "File".
            entry.Clear();
            return goOn;
        });
}

bool IsSuccessCode(const QString& successCodes, int exitCode)
{
    // For example, "0,3010" with exit code 3010 splits into "0" and "3010", and "3010" matches.
    return successCodes.split(QLatin1Char(','), Qt::SkipEmptyParts).contains(QString::number(exitCode));
}
