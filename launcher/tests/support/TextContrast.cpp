/*
 * Checks text readability by comparing the palette colour each widget draws its text in with the
 * median-luminance colour of a window grab under that text, using the WCAG 2 luminance and
 * contrast formulas. TextAreas picks the text, role and area for each widget type.
 * MeasureTextContrast maps the areas into window coordinates and measures them, MeasureEveryPage
 * repeats this with each stacked page made current, and Unreadable lists the measures under a
 * threshold. ModalContrastWatcher polls every 10 ms for the active modal widget, measures each one
 * once and then hides it.
 */
#include "TextContrast.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTabBar>
#include <QTextEdit>
#include <QWebView>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

double Channel(int value)
{
    const double c = value / 255.0;
    // Linearises one sRGB channel: 0 gives 0 and 255 gives 1, while 128 gives c ≈ 0.502 and
    // ((0.502 + 0.055) / 1.055)^2.4 ≈ 0.216.
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& colour)
{
    // The weights sum to 1, so white has luminance 1 and black has 0.
    return 0.2126 * Channel(colour.red()) + 0.7152 * Channel(colour.green()) +
        0.0722 * Channel(colour.blue());
}

// The colour of median luminance in `area` (in the image's coordinates):
// the text takes less than half of its area, so this is the background,
// also where that is a gradient or has an outline.
QColor BackgroundColour(const QImage& image, const QRect& area)
{
    // Each pixel is paired with its luminance so the ordering uses luminance while the chosen
    // pixel keeps its exact colour.
    std::vector<std::pair<double, QRgb>> pixels;
    // The area is clipped to the image; an area entirely outside it gives an invalid QColor.
    const QRect inside = area.intersected(image.rect());
    pixels.reserve(static_cast<size_t>(inside.width()) * static_cast<size_t>(inside.height()));
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            pixels.emplace_back(Luminance(QColor::fromRgb(pixel)), pixel);
        }
    }
    if (pixels.empty())
        return QColor();
    // For an even count this is the upper middle; with 4 pixels it is index 2.
    const auto middle = pixels.begin() + static_cast<std::ptrdiff_t>(pixels.size() / 2);
    // nth_element places only the middle element, which is enough for a median and avoids a full
    // sort.
    std::nth_element(
        pixels.begin(), middle, pixels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return QColor::fromRgb(middle->second);
}

QColor TextColour(const QWidget& widget, QPalette::ColorRole role)
{
    // Reads the colour group the widget paints with, since an inactive window uses the Inactive
    // group.
    const QPalette::ColorGroup group = widget.isActiveWindow() ? QPalette::Active : QPalette::Inactive;
    return widget.palette().color(group, role);
}

// A widget's text, the role its text is drawn with and the area (in the
// widget's coordinates) the text lies on; no text: an empty text.
struct TextArea {
    QString text;
    QPalette::ColorRole role = QPalette::WindowText;
    QRect area;
};

std::vector<TextArea> TextAreas(QWidget& widget)
{
    std::vector<TextArea> areas;
    if (auto* label = qobject_cast<QLabel*>(&widget)) {
        // A label showing a pixmap has no drawn text, so it is skipped.
        if (label->pixmap(Qt::ReturnByValue).isNull())
            areas.push_back({label->text(), label->foregroundRole(), label->contentsRect()});
    } else if (auto* button = qobject_cast<QAbstractButton*>(&widget)) {
        areas.push_back({button->text(), button->foregroundRole(), button->rect()});
    } else if (auto* group = qobject_cast<QGroupBox*>(&widget)) {
        const QFontMetrics metrics(group->font());
        // The title's area is estimated from the font: the text width plus 24 px by its height
        // plus 4, from the box's top-left corner, rather than taken from the style.
        areas.push_back({group->title(), group->foregroundRole(),
            QRect(0, 0, metrics.horizontalAdvance(group->title()) + 24, metrics.height() + 4)});
    } else if (auto* tabs = qobject_cast<QTabBar*>(&widget)) {
        // Each tab is measured on its own rectangle.
        for (int i = 0; i < tabs->count(); ++i)
            areas.push_back({tabs->tabText(i), tabs->foregroundRole(), tabs->tabRect(i)});
    } else if (auto* edit = qobject_cast<QLineEdit*>(&widget)) {
        areas.push_back({edit->text(), edit->foregroundRole(), edit->rect()});
    } else if (auto* combo = qobject_cast<QComboBox*>(&widget)) {
        // An editable box's text is its line edit's.
        if (!combo->isEditable())
            areas.push_back({combo->currentText(), combo->foregroundRole(), combo->rect()});
    } else if (auto* text = qobject_cast<QTextEdit*>(&widget)) {
        // The viewport's geometry is in the text edit's own coordinates, which is what mapTo below
        // expects.
        areas.push_back({text->toPlainText(), QPalette::Text, text->viewport()->geometry()});
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(&widget)) {
        areas.push_back({plain->toPlainText(), QPalette::Text, plain->viewport()->geometry()});
    } else if (auto* header = qobject_cast<QHeaderView*>(&widget)) {
        // Only the first section's caption is measured, against the whole header.
        if (header->count() > 0 && header->model() != nullptr) {
            const QString first =
                header->model()->headerData(0, header->orientation(), Qt::DisplayRole).toString();
            areas.push_back({first, QPalette::ButtonText, header->rect()});
        }
    } else if (auto* view = qobject_cast<QAbstractItemView*>(&widget)) {
        // Only the first row's first cell stands for the view's text, measured against the whole
        // viewport.
        if (view->model() != nullptr && view->model()->rowCount() > 0) {
            const QString first = view->model()->index(0, 0).data(Qt::DisplayRole).toString();
            areas.push_back({first, QPalette::Text, view->viewport()->geometry()});
        }
    }
    return areas;
}

} // namespace

double ContrastRatio(const QColor& a, const QColor& b)
{
    const double la = Luminance(a);
    const double lb = Luminance(b);
    // For example, white on black gives (1 + 0.05) / (0 + 0.05) = 21, while a colour on itself
    // gives 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::vector<TextContrast> MeasureTextContrast(QWidget& window)
{
    std::vector<TextContrast> measures;
    // One grab serves every widget measured in this call.
    const QImage image = window.grab().toImage();
    QList<QWidget*> widgets = window.findChildren<QWidget*>();
    // The window itself is measured first, since findChildren gives only its descendants.
    widgets.prepend(&window);
    for (QWidget* widget : widgets) {
        // Widgets that belong to another top-level window are left to that window's own
        // measurement.
        if (!widget->isVisible() || !widget->isEnabled() || widget->window() != &window ||
            qobject_cast<QWebView*>(widget) != nullptr)
            continue;
        for (const TextArea& area : TextAreas(*widget)) {
            if (area.text.trimmed().isEmpty() || area.area.isEmpty())
                continue;
            // The area keeps its size and only its top-left corner is moved into the window's
            // coordinates, matching the grab.
            const QRect inWindow(widget->mapTo(&window, area.area.topLeft()), area.area.size());
            TextContrast measure;
            measure.where = window.windowTitle() + QStringLiteral(" / ") +
                (widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                                : widget->objectName()) +
                QStringLiteral(": ") + area.text.left(40);
            measure.text = TextColour(*widget, area.role);
            measure.background = BackgroundColour(image, inWindow);
            measure.ratio = ContrastRatio(measure.text, measure.background);
            measures.push_back(measure);
        }
    }
    return measures;
}

std::vector<TextContrast> MeasureEveryPage(QWidget& window)
{
    std::vector<TextContrast> measures = MeasureTextContrast(window);
    // A tab widget's pages are a stacked widget too.
    for (QStackedWidget* stack : window.findChildren<QStackedWidget*>()) {
        const int current = stack->currentIndex();
        for (int i = 0; i < stack->count(); ++i) {
            stack->setCurrentIndex(i);
            const std::vector<TextContrast> page = MeasureTextContrast(window);
            measures.insert(measures.end(), page.begin(), page.end());
        }
        // The page that was current before is restored.
        stack->setCurrentIndex(current);
    }
    return measures;
}

QString Unreadable(const std::vector<TextContrast>& measures, double minimum)
{
    QStringList lines;
    for (const TextContrast& measure : measures) {
        // The comparison is strict, so a ratio of exactly 4.5 passes the default minimum. The
        // ratio is printed with two decimals, for example 3.14:1.
        if (measure.ratio < minimum) {
            lines << QStringLiteral("%1 (%2 on %3: %4:1)")
                         .arg(measure.where, measure.text.name(), measure.background.name())
                         .arg(measure.ratio, 0, 'f', 2);
        }
    }
    return lines.join(QLatin1Char('\n'));
}

ModalContrastWatcher::ModalContrastWatcher(std::function<void(QWidget&)> onSeen) : m_onSeen(std::move(onSeen))
{
    // Modal exec() loops keep processing events, so this timer still fires while a dialog blocks
    // the test code.
    connect(&m_timer, &QTimer::timeout, this, &ModalContrastWatcher::Poll);
    m_timer.start(10);
}

QStringList ModalContrastWatcher::Titles() const
{
    QStringList titles;
    for (const Seen& seen : m_seen)
        titles << seen.title;
    return titles;
}

void ModalContrastWatcher::Poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible())
        return;
    // A QPointer turns null when its widget is deleted, so a new dialog at a reused address is
    // never mistaken for one already handled.
    for (const QPointer<QWidget>& handled : m_handled) {
        if (handled == modal)
            return;
    }
    // The dialog is recorded before it is measured and before `onSeen`, so a re-entrant Poll
    // during the callback skips it.
    m_handled.emplace_back(modal);
    Seen seen;
    seen.title = modal->windowTitle();
    seen.className = QString::fromLatin1(modal->metaObject()->className());
    seen.measures = MeasureEveryPage(*modal);
    m_seen.push_back(std::move(seen));
    if (m_onSeen)
        m_onSeen(*modal);
    // Hiding a window that runs exec() ends its loop: the box counts as
    // dismissed.
    modal->hide();
}
