// The rescue map of an imaging run drawn as rows of small blocks: rescued, bad, not tried.
#pragma once

#include "imaging/Imager.h"

#include <QWidget>

#include <vector>

namespace velmora {

class MapBar : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kColumns = 64;

    explicit MapBar(QWidget* parent = nullptr);

    // The blocks in order (row by row); `current` is the block being read, -1 for none.
    void setBlocks(std::vector<imaging::BlockState> blocks, int current = -1);
    const std::vector<imaging::BlockState>& blocks() const { return blocks_; }

    static QColor color(imaging::BlockState state);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<imaging::BlockState> blocks_;
    int current_ = -1;
};

} // namespace velmora
