#include "core/WidgetText.h"

#include <QLabel>
#include <QTextDocument>

namespace widget_text {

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

} // namespace widget_text
