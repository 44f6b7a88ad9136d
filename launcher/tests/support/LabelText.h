#pragma once
// What a rich-text label shows, read back through Qt's own HTML reader:
// its link target and its plain text; and what a player reads of any text
// shown in a given format (a label's or a message box's).

#include <QString>
#include <Qt>

class QLabel;

// The href of the label's only anchor as the document holds it (character
// references in the attribute are kept as written); "" without an anchor,
// "many" with anchors to different targets.
QString LabelHref(const QLabel* label);
// The label's text without markup.
QString LabelPlainText(const QLabel* label);
// The words a player reads of `text` shown in `format`: the text itself
// when it is shown as plain text (Qt::PlainText, or Qt::AutoText that Qt
// does not take for markup), else the HTML reader's plain text.
QString ShownText(const QString& text, Qt::TextFormat format);
// ShownText of the label's text in the label's format.
QString LabelShownText(const QLabel* label);
