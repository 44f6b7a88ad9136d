#pragma once
// How the launcher's widgets take a text. Qt reads a label's, a tooltip's, a
// message box's or a splash screen's text as markup when its first line
// holds something like a tag, and then loads what the markup names: a
// picture in a data: address, decoded on the GUI thread whatever its size, or
// a local file read whole at each layout. Texts from peers (a server's
// messages, the reason phrase in an error text, world, character and
// subscription names, a news item's title, the status a patch server reports)
// reach those widgets, so:
// - PlainLabels: every label under a window that is not explicitly
//   Qt::RichText is made Qt::PlainText. The few rich labels show the
//   launcher's own markup, with every piece from outside escaped in it.
// - PlainToolTip: the tooltip for a text from outside, shown as it is
//   (tooltips have no format of their own; this one is markup that only
//   holds the text, escaped).
// - Message boxes (Prompter) and the splash screen (CorvaneSplashScreen)
//   take their texts as plain text.
// - RichText: the one way the launcher's own markup reaches a text edit, in
//   a document that loads nothing its markup names.
// GUI thread only.

#include <QString>

class QTextEdit;
class QWidget;

namespace widget_text {

// Every QLabel under `root` (itself included) that is not Qt::RichText
// becomes Qt::PlainText.
void PlainLabels(QWidget* root);

// `text` as a tooltip that shows it as it is.
[[nodiscard]] QString PlainToolTip(const QString& text);

// Shows `html`, the launcher's own markup with every piece from outside
// escaped in it, in `edit`, whose document then loads no resource and draws
// no picture: nothing that markup could name (a text edit's document
// otherwise reads a local file or a data: address it names and decodes it
// on the GUI thread).
void RichText(QTextEdit* edit, const QString& html);

} // namespace widget_text
