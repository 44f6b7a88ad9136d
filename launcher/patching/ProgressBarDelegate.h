#pragma once
// Draws the progress column (column 2) of the patch page's task list as a
// progress bar fed by the download progress record of the item's row; the
// other columns are drawn as QItemDelegate draws them. Texts are translated in
// the context "ProgressBarDelegate".

#include <QItemDelegate>
#include <QStyleOptionProgressBar>

class DownloadMetaData;

class ProgressBarDelegate : public QItemDelegate {
    Q_OBJECT
public:
    explicit ProgressBarDelegate(QObject* parent = nullptr);

    void paint(
        QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The bar for one record in the item rectangle of `option`: a failed
    // record is an empty bar "Failed "; a record whose current count reached
    // its total a full bar "done"; otherwise current * 100 / total percent.
    static QStyleOptionProgressBar BuildProgressOption(
        const QStyleOptionViewItem& option, const DownloadMetaData& record);
};
