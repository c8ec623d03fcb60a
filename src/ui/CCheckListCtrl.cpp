/*
 * A check-box list built on QTreeWidget: top-level items are the rows, column 0 holds each row's
 * check state, and the header shows a style-drawn box as column 0's icon. Clicks and keys toggle a
 * row's box only through this class's handlers, which send checkBoxClicked before the toggle;
 * rowChanged then works out the header box again from all rows. The header records whether a press
 * landed on its box, and the sectionClicked handler uses that to choose between ticking every row
 * and sorting. Sorting goes through ListItem, which orders by numeric sort keys before text.
 */
#include "ui/CCheckListCtrl.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>

namespace velmora {

namespace {

// Separate roles for the row's 64-bit value and for per-column sort keys, kept apart from the
// display and check roles.
constexpr int kDataRole = Qt::UserRole + 1;
constexpr int kSortRole = Qt::UserRole + 2;

// A row that sorts by its sort keys where it has them, else by its text.
class ListItem final : public QTreeWidgetItem {
public:
    // Keys come first because text misorders numbers: "12000" sorts before "900" as text, while
    // keys 12000 and 900 order right. A row without a key goes before one with a key, and equal or
    // missing keys fall back to locale-aware text.
    bool operator<(const QTreeWidgetItem& other) const override {
        int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        QVariant a = data(column, kSortRole), b = other.data(column, kSortRole);
        if (a.isValid() || b.isValid()) {
            if (a.isValid() != b.isValid())
                return !a.isValid();
            if (a.toLongLong() != b.toLongLong())
                return a.toLongLong() < b.toLongLong();
        }
        return QString::localeAwareCompare(text(column), other.text(column)) < 0;
    }
};

// Only opens up initStyleOption, which checkBoxRect needs to build the same option the view paints
// with.
class Delegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    using QStyledItemDelegate::initStyleOption;
};

} // namespace

CCheckHeadCtrl::CCheckHeadCtrl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    setSectionsClickable(true);
    setHighlightSections(false);
    setSectionsMovable(false);
    setSectionResizeMode(QHeaderView::Interactive);
}

void CCheckHeadCtrl::mousePressEvent(QMouseEvent* event) {
    // The box is drawn as the first column's icon, at its left edge.
    int x = event->position().toPoint().x();
    int start = sectionViewportPosition(0);
    // The box area is the small icon size plus one header margin on each side, measured from where
    // section 0 starts in the viewport.
    int box = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this) + 2 * style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this);
    // Set before the base handler runs, so the flag is current when the list's sectionClicked
    // handler reads it.
    pressOnBox_ = logicalIndexAt(x) == 0 && x < start + box;
    QHeaderView::mousePressEvent(event);
}

CCheckListCtrl::CCheckListCtrl(QWidget* parent) : QTreeWidget(parent), header_(new CCheckHeadCtrl(this)) {
    setHeader(header_);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setItemDelegate(new Delegate(this));
    setColumnCount(0);
    header_->setSectionsClickable(true); // the tree view turns it off when taking the header
    // The sort indicator stays hidden until a title is clicked; sortClicked, reapplySort and
    // sortedBy take a shown indicator to mean the rows are sorted.
    header_->setSortIndicatorShown(false);
    // The first column's box ticks every row; a click on a title sorts by that column.
    connect(header_, &QHeaderView::sectionClicked, this, [this](int column) {
        // A click on column 0's title outside the box, or any click before initCheckHeader, sorts
        // instead.
        if (column == 0 && initialised_ && header_->lastPressOnBox())
            headerClicked(0);
        else
            sortClicked(column);
    });
}

void CCheckListCtrl::sortClicked(int column) {
    if (column < 0 || column >= columnCount())
        return;
    // Only a click on the column already sorted ascending turns it descending; any other click
    // sorts ascending, so repeated clicks on one column alternate.
    Qt::SortOrder order = Qt::AscendingOrder;
    if (header_->isSortIndicatorShown() && header_->sortIndicatorSection() == column &&
        header_->sortIndicatorOrder() == Qt::AscendingOrder)
        order = Qt::DescendingOrder;
    header_->setSortIndicatorShown(true);
    sortByColumn(column, order);
}

void CCheckListCtrl::reapplySort() {
    if (header_->isSortIndicatorShown())
        sortByColumn(header_->sortIndicatorSection(), header_->sortIndicatorOrder());
}

void CCheckListCtrl::setItemSortKey(int row, int column, qint64 key) {
    if (QTreeWidgetItem* item = topLevelItem(row); item && column >= 0 && column < columnCount())
        item->setData(column, kSortRole, key);
}

void CCheckListCtrl::setItemSortKey(QTreeWidgetItem* item, int column, qint64 key) {
    if (item && item->treeWidget() && column >= 0 && column < item->treeWidget()->columnCount())
        item->setData(column, kSortRole, key);
}

bool CCheckListCtrl::sortedBy(int column) const {
    return header_->isSortIndicatorShown() && header_->sortIndicatorSection() == column;
}

void CCheckListCtrl::setItemTextColor(int row, const QColor& color) {
    if (QTreeWidgetItem* item = topLevelItem(row))
        for (int c = 0; c < columnCount(); ++c)
            item->setForeground(c, color);
}

QColor CCheckListCtrl::itemTextColor(int row) const {
    QTreeWidgetItem* item = topLevelItem(row);
    // Reads column 0 only, while setItemTextColor colours every column; a missing row gives an
    // invalid QColor.
    return item ? item->foreground(0).color() : QColor();
}

void CCheckListCtrl::widenColumnsToContents() {
    for (int c = 0; c < columnCount(); ++c) {
        int before = columnWidth(c);
        resizeColumnToContents(c);
        // Width never shrinks: a 120-pixel column whose contents need 80 stays at 120.
        if (columnWidth(c) < before)
            setColumnWidth(c, before);
    }
}

QIcon CCheckListCtrl::boxIcon(bool checked) const {
    // The style's own check box, drawn into the header's icon.
    int size = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this);
    if (size <= 0)
        size = 13;
    qreal dpr = devicePixelRatioF();
    // The pixmap is made in device pixels and tagged with the ratio, so the box stays sharp on
    // high-density screens.
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    QStyleOptionButton opt;
    opt.initFrom(this);
    opt.rect = QRect(0, 0, size, size);
    opt.state = QStyle::State_Enabled | (checked ? QStyle::State_On : QStyle::State_Off);
    style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &opt, &p, this);
    p.end();
    return QIcon(pm);
}

void CCheckListCtrl::initCheckHeader() {
    if (initialised_)
        return;
    // The flag is set first, and headerImage_ starts at 0, so setHeaderImage's same-value check
    // cannot skip this first icon.
    initialised_ = true;
    setHeaderImage(kUnchecked);
}

void CCheckListCtrl::setHeaderImage(int image) {
    if (headerImage_ == image)
        return;
    headerImage_ = image;
    // With no columns yet the image is only remembered; insertColumn puts the icon on when a
    // column appears.
    if (columnCount() > 0)
        headerItem()->setIcon(0, boxIcon(image == kChecked));
}

void CCheckListCtrl::headerClicked(int column) {
    if (!initialised_ || column != 0)
        return;
    setHeaderImage(headerImage_ == kChecked ? kUnchecked : kChecked);
    bool on = headerImage_ == kChecked;
    // Rows are set directly rather than through setCheck, so the header is not worked out again
    // for each row; it already holds the new state.
    for (int i = 0; i < topLevelItemCount(); ++i)
        topLevelItem(i)->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
    // Every row now agrees with the header; nothing to look up.
    for (int i = 0; i < topLevelItemCount(); ++i)
        emit rowStateChanged(i);
}

void CCheckListCtrl::rowChanged(int row) {
    if (initialised_) {
        // The header is ticked only while every row is ticked; one unticked row clears it.
        int image = kChecked;
        for (int i = 0; i < topLevelItemCount(); ++i) {
            if (topLevelItem(i)->checkState(0) != Qt::Checked) {
                image = kUnchecked;
                break;
            }
        }
        setHeaderImage(image);
    }
    emit rowStateChanged(row);
}

int CCheckListCtrl::insertColumn(int column, const QString& title, int width) {
    int count = columnCount();
    // Out-of-range positions are clamped: -5 becomes 0, and 99 with three columns appends at 3.
    column = std::clamp(column, 0, count);
    QStringList labels;
    for (int i = 0; i < count; ++i)
        labels << headerItem()->text(i);
    labels.insert(column, title);
    QIcon firstIcon = count > 0 ? headerItem()->icon(0) : QIcon();
    setColumnCount(count + 1);
    setHeaderLabels(labels);
    // The box icon is put back on column 0 after the labels are reset. Before initCheckHeader, an
    // earlier first-column icon is restored only when the new column is not inserted at 0.
    if (initialised_)
        headerItem()->setIcon(0, boxIcon(headerImage_ == kChecked));
    else if (!firstIcon.isNull() && column != 0)
        headerItem()->setIcon(0, firstIcon);
    setColumnWidth(column, width);
    return column;
}

int CCheckListCtrl::insertItem(int row, const QString& text) {
    row = std::clamp(row, 0, topLevelItemCount());
    auto* item = new ListItem;
    // Not user-checkable, so the view never toggles the box itself; clicks and Space toggle it
    // only through mousePressEvent and keyPressEvent, which keep the header in step.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setText(0, text);
    // A name cut off by a narrow column shows whole when pointed at.
    item->setToolTip(0, text);
    item->setCheckState(0, Qt::Unchecked);
    insertTopLevelItem(row, item);
    rowChanged(row);
    return row;
}

void CCheckListCtrl::setItemText(int row, int column, const QString& text) {
    if (QTreeWidgetItem* item = topLevelItem(row); item && column >= 0 && column < columnCount())
        item->setText(column, text);
}

QString CCheckListCtrl::itemText(int row, int column) const {
    QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->text(column) : QString();
}

void CCheckListCtrl::setItemData(int row, quint64 data) {
    if (QTreeWidgetItem* item = topLevelItem(row))
        item->setData(0, kDataRole, QVariant::fromValue<qulonglong>(data));
}

quint64 CCheckListCtrl::itemData(int row) const {
    QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->data(0, kDataRole).toULongLong() : 0;
}

int CCheckListCtrl::itemCount() const { return topLevelItemCount(); }

void CCheckListCtrl::deleteItem(int row) { delete takeTopLevelItem(row); }

void CCheckListCtrl::deleteAllItems() { clear(); }

void CCheckListCtrl::setCheck(int row, bool checked) {
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item)
        return;
    Qt::CheckState state = checked ? Qt::Checked : Qt::Unchecked;
    // Setting a row to the state it already has neither updates the header nor emits
    // rowStateChanged.
    if (item->checkState(0) == state)
        return;
    item->setCheckState(0, state);
    rowChanged(row);
}

bool CCheckListCtrl::getCheck(int row) const { return stateImage(row) == kChecked; }

int CCheckListCtrl::stateImage(int row) const {
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item)
        return 0;
    return item->checkState(0) == Qt::Checked ? kChecked : kUnchecked;
}

QRect CCheckListCtrl::checkBoxRect(int row) const {
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item)
        return {};
    QModelIndex index = indexFromItem(item, 0);
    QStyleOptionViewItem opt;
    // The option is built as the delegate would paint this cell, so the style returns the box
    // where it is actually drawn.
    initViewItemOption(&opt);
    opt.rect = visualRect(index);
    static_cast<Delegate*>(itemDelegate())->initStyleOption(&opt, index);
    return style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, this);
}

void CCheckListCtrl::mousePressEvent(QMouseEvent* event) {
    QPoint pos = event->position().toPoint();
    QTreeWidgetItem* item = itemAt(pos);
    int row = item ? indexOfTopLevelItem(item) : -1;
    if (item && event->button() == Qt::LeftButton && checkBoxRect(row).contains(pos)) {
        int before = stateImage(row);
        emit checkBoxClicked(row, before);
        // The handler may have changed or refilled the list.
        if (topLevelItem(row) == item) {
            item->setCheckState(0, before == kChecked ? Qt::Unchecked : Qt::Checked);
            rowChanged(row);
        }
        // A box click returns without calling the base handler, so it leaves the selection alone;
        // rowClicked is still sent, even when the toggle was dropped.
        emit rowClicked(row);
        return;
    }
    QTreeWidget::mousePressEvent(event);
    if (item && event->button() == Qt::LeftButton)
        emit rowClicked(row);
}

void CCheckListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    QPoint pos = event->position().toPoint();
    QTreeWidgetItem* item = itemAt(pos);
    int row = item ? indexOfTopLevelItem(item) : -1;
    // A double click on the box counts as one more box press, so two quick clicks toggle twice; no
    // rowDoubleClicked is sent.
    if (item && checkBoxRect(row).contains(pos)) {
        mousePressEvent(event);
        return;
    }
    QTreeWidget::mouseDoubleClickEvent(event);
    if (item)
        emit rowDoubleClicked(row);
}

void CCheckListCtrl::keyPressEvent(QKeyEvent* event) {
    // Space toggles the current row the same way, sending checkBoxClicked first; with no current
    // item the key goes to the base handler.
    if (event->key() == Qt::Key_Space && currentItem()) {
        int row = indexOfTopLevelItem(currentItem());
        int before = stateImage(row);
        emit checkBoxClicked(row, before);
        setCheck(row, before != kChecked);
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

} // namespace velmora
