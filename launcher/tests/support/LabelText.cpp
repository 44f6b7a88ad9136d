/*
 * Reads text back through a QTextDocument parsed as HTML, so tests compare what Qt itself derives
 * from the markup rather than raw strings.
 */
#include "LabelText.h"

#include <QLabel>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>

QString LabelHref(const QLabel* label)
{
    QTextDocument document;
    document.setHtml(label->text());
    QStringList hrefs;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isAnchor() && !format.anchorHref().isEmpty() && !hrefs.contains(format.anchorHref()))
                hrefs << format.anchorHref();
        }
    }
    // Repeated anchors to one target were merged above, so they give that href; distinct targets
    // give "many".
    return hrefs.isEmpty() ? QString() : hrefs.size() == 1 ? hrefs.first() : QStringLiteral("many");
}

QString LabelPlainText(const QLabel* label)
{
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

QString ShownText(const QString& text, Qt::TextFormat format)
{
    // AutoText counts as markup only when Qt::mightBeRichText says so; plain text comes back
    // unchanged, entities included.
    const bool markup = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
    if (!markup)
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

QString LabelShownText(const QLabel* label)
{
    return ShownText(label->text(), label->textFormat());
}
