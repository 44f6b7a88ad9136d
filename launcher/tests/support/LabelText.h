#pragma once
// What a rich-text label shows, read back through Qt's own HTML reader:
// its link target and its plain text.

#include <QString>

class QLabel;

// The href of the label's only anchor as the document holds it (character
// references in the attribute are kept as written); "" without an anchor,
// "many" with anchors to different targets.
QString LabelHref(const QLabel* label);
// The label's text without markup.
QString LabelPlainText(const QLabel* label);
