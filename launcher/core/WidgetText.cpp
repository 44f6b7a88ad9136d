#include "core/WidgetText.h"

#include <QLabel>
#include <QTextDocument>
#include <QTextEdit>

namespace widget_text {

namespace {

// A document whose markup loads nothing: every resource it names is empty.
class ResourcelessDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int, const QUrl&) override { return QVariant(); }
};

} // namespace

void PlainLabels(QWidget* root)
{
    QList<QLabel*> labels = root->findChildren<QLabel*>();
    if (auto* label = qobject_cast<QLabel*>(root))
        labels.append(label);
    for (QLabel* label : labels)
        if (label->textFormat() != Qt::RichText)
            label->setTextFormat(Qt::PlainText);
}

QString PlainToolTip(const QString& text)
{
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

void RichText(QTextEdit* edit, const QString& html)
{
    if (dynamic_cast<ResourcelessDocument*>(edit->document()) == nullptr)
        edit->setDocument(new ResourcelessDocument(edit));
    edit->setHtml(html);
}

} // namespace widget_text
