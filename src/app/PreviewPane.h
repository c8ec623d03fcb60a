// A preview of the selected found file beside a file list: a picture Qt reads, scaled to fit;
// text in a monospace view; anything else as hex. The bytes are read on a thread of the
// pane's own, into memory only, and a new selection stops the read before it.
#pragma once

#include "scan/Preview.h"

#include <QImage>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSettings;
class QStackedWidget;

namespace velmora {

class PreviewPane : public QWidget {
    Q_OBJECT
  public:
    enum class Shown { Message, Picture, Text, Hex };

    // Reads the file's first `limit` bytes; runs on the pane's thread, `control` carries the
    // read's stop flag.
    using Reader = std::function<scan::PreviewBytes(uint64_t limit, const fs::RunControl& control)>;

    explicit PreviewPane(QWidget* parent = nullptr);
    ~PreviewPane() override;

    // Stops the read under way and starts reading `name` with `reader`.
    void preview(const QString& name, Reader reader);
    // Stops the read under way and shows a line of text instead of a file.
    void showMessage(const QString& text);
    // Stops the read under way and waits for it (before the page uses the parser itself).
    void cancel();

    // Shows or hides the pane as the page's toggle says, and keeps the choice in `settings`;
    // true when it has just been shown (the page then previews its current selection).
    bool applyShown(bool shown, QPushButton* toggle, QSettings& settings);

    bool reading() const { return thread_.joinable() && done_ && !done_->load(); }
    // Waits for the read under way and shows its result at once.
    void waitForPreview();

    Shown shown() const { return shown_; }
    QString caption() const;
    QString message() const;
    const QImage& picture() const { return image_; }
    QString text() const; // of the text or hex view

  signals:
    void previewShown();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Result;
    static Result build(const QString& name, const Reader& reader, const fs::RunControl& control);
    void showResult(const Result& result);
    void fitPicture();

    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<std::atomic<bool>> done_;
    uint64_t generation_ = 0;
    Shown shown_ = Shown::Message;
    QImage image_;

    QLabel* caption_;
    QStackedWidget* views_;
    QLabel* message_;
    QLabel* picture_;
    QPlainTextEdit* text_;
    QPlainTextEdit* hex_;
};

} // namespace velmora
