#include "core/WidgetText.h"

#include <QAbstractTextDocumentLayout>
#include <QLabel>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextObjectInterface>

namespace widget_text {

namespace {

// A document whose markup loads nothing: every resource it names is empty.
class ResourcelessDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int, const QUrl&) override { return QVariant(); }
};

// The document's handler of pictures, in place of Qt's (which, given no
// resource, reads the picture's file itself): it takes no room and draws
// nothing.
class NoPicture : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    using QObject::QObject;
    QSizeF intrinsicSize(QTextDocument*, int, const QTextFormat&) override { return QSizeF(); }
    void drawObject(QPainter*, const QRectF&, QTextDocument*, int, const QTextFormat&) override { }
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
    if (dynamic_cast<ResourcelessDocument*>(edit->document()) == nullptr) {
        auto* document = new ResourcelessDocument(edit);
        edit->setDocument(document);
        document->documentLayout()->registerHandler(QTextFormat::ImageObject, new NoPicture(document));
    }
    edit->setHtml(html);
}

} // namespace widget_text

#include "WidgetText.moc"
