/*
 * Draws the rescue map as a grid kColumns cells wide, with each cell coloured by its block's state
 * and the block at index current_ outlined. setBlocks replaces the whole list and schedules a
 * repaint. paintEvent scales the cells to the widget's current size, so the grid always fills the
 * widget.
 */
#include "ui/MapBar.h"

#include <QPainter>

namespace velmora {

using imaging::BlockState;

MapBar::MapBar(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void MapBar::setBlocks(std::vector<BlockState> blocks, int current) {
    blocks_ = std::move(blocks);
    current_ = current;
    update();
}

QColor MapBar::color(BlockState state) {
    switch (state) {
    case BlockState::Good:
        return QColor(60, 170, 70);
    case BlockState::Bad:
        return QColor(215, 40, 40);
    case BlockState::NotTried:
        break;
    }
    return QColor(190, 190, 190);
}

QSize MapBar::sizeHint() const {
    return {kColumns * 9, 8 * 9};
}

QSize MapBar::minimumSizeHint() const {
    return {kColumns * 4, 8 * 9};
}

void MapBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    if (blocks_.empty())
        return;
    // Rows round up, so 130 blocks give (130 + 63) / 64 = 3 rows, the last holding 2 blocks.
    const int rows = int((blocks_.size() + kColumns - 1) / kColumns);
    const double w = double(width()) / kColumns, h = double(height()) / std::max(rows, 1);
    for (size_t i = 0; i < blocks_.size(); ++i) {
        int col = int(i % kColumns), row = int(i / kColumns);
        // Each cell is inset by 1 pixel on every side to leave a gap. Its size is kept at least 1
        // pixel so it stays visible in a small widget.
        QRectF cell(col * w + 1, row * h + 1, std::max(w - 2, 1.0), std::max(h - 2, 1.0));
        p.fillRect(cell, color(blocks_[i]));
        if (int(i) == current_) {
            p.setPen(QPen(palette().text().color(), 1.5));
            p.drawRect(cell.adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }
}

} // namespace velmora
