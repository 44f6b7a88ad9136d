/*
 * Paints column 2 of the patch page's task list as a progress bar drawn by the style. paint looks
 * up the provider's record by the item's row and passes it to BuildProgressOption, which turns the
 * record's failed flag, current count and total into the bar's range, value and text. Rows with no
 * record are drawn by QItemDelegate.
 */
#include "patching/ProgressBarDelegate.h"

#include "patching/DownloadInfoProvider.h"
#include "patching/DownloadMetaData.h"

#include <QApplication>
#include <QPainter>

namespace {

constexpr int kProgressColumn = 2;

} // namespace

ProgressBarDelegate::ProgressBarDelegate(QObject* parent) : QItemDelegate(parent)
{
}

QStyleOptionProgressBar ProgressBarDelegate::BuildProgressOption(
    const QStyleOptionViewItem& option, const DownloadMetaData& record)
{
    QStyleOptionProgressBar bar;
    bar.state = QStyle::State_Enabled;
    bar.direction = QApplication::layoutDirection();
    bar.rect = option.rect;
    bar.fontMetrics = QApplication::fontMetrics();
    bar.minimum = 0;
    bar.maximum = 100;
    bar.textAlignment = Qt::AlignCenter;
    bar.textVisible = true;
    bar.palette.setBrush(QPalette::Active, QPalette::HighlightedText, QBrush(Qt::black));

    const qint64 current = record.GetCurrent();
    const qint64 total = record.GetTotal();
    // A total of 0 is divided as if it were 1 so the division cannot fault. For example, current 3
    // of total 9 gives 3 * 100 / 9 = 33.
    const qint64 progress = current * 100 / (total != 0 ? total : 1);
    // The failed flag is tested first. The "Overall" record after AdmitFailure (current -1) shows
    // "Failed ", not a percentage.
    if (record.IsFailed()) {
        bar.text = tr("Failed ");
        bar.progress = 0;
    } else if (current >= total) {
        bar.maximum = 1;
        bar.progress = 1;
        bar.text = tr("done");
    } else {
        bar.text = QString::number(progress) + QStringLiteral("%");
        bar.progress = static_cast<int>(progress);
    }
    return bar;
}

void ProgressBarDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const DownloadMetaData* record =
        index.column() == kProgressColumn ? DownloadInfoProvider::GetInfo(index.row()) : nullptr;
    // A row without a record (the task list and the records out of step) is
    // drawn like any other column rather than read through a null record.
    if (record == nullptr) {
        QItemDelegate::paint(painter, option, index);
        return;
    }
    const QStyleOptionProgressBar bar = BuildProgressOption(option, *record);
    painter->setPen(Qt::black);
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter, nullptr);
}
