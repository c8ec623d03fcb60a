/*
 * Shows a selected file in one of four stacked views: a message, a picture, text or a hex dump.
 * preview starts a thread that reads through the given Reader and builds a Result away from the
 * GUI thread, then posts it back. cancel raises the stop flag, joins the thread and bumps a
 * generation counter, so a result posted for an earlier preview is dropped when it arrives.
 * showMessage and preview both cancel first and then show through showResult. A picture is
 * rescaled to its label on each resize, from the decoded image kept in the pane.
 */
#include "app/PreviewPane.h"

#include "fs/common/DisplayFormats.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QVBoxLayout>

namespace velmora {

namespace {

// These values are the stack indices, because the constructor inserts the views in this same
// order.
enum Page { kMessagePage, kPicturePage, kTextPage, kHexPage };

// Pictures larger than this are decoded scaled down: the pane never shows more, and a small
// file may claim an enormous picture.
constexpr int kLargestSide = 4096;

QString sizeText(uint64_t bytes) {
    return QString::fromStdString(display::sizeText(bytes));
}

// NotText gives an empty name. build calls this only for a detected text encoding.
QString encodingName(scan::TextEncoding e) {
    switch (e) {
    case scan::TextEncoding::Utf8:
        return QStringLiteral("UTF-8");
    case scan::TextEncoding::Utf16LE:
        return QStringLiteral("UTF-16LE");
    case scan::TextEncoding::Utf16BE:
        return QStringLiteral("UTF-16BE");
    case scan::TextEncoding::Latin1:
        return QStringLiteral("Latin-1");
    case scan::TextEncoding::NotText:
        break;
    }
    return {};
}

// Utf8, NotText and any other value all fall back to UTF-8.
QStringDecoder::Encoding decoderFor(scan::TextEncoding e) {
    switch (e) {
    case scan::TextEncoding::Utf16LE:
        return QStringDecoder::Utf16LE;
    case scan::TextEncoding::Utf16BE:
        return QStringDecoder::Utf16BE;
    case scan::TextEncoding::Latin1:
        return QStringDecoder::Latin1;
    default:
        break;
    }
    return QStringDecoder::Utf8;
}

// "first 64.00 KB of 100.00 KB", or nothing when the whole file was read.
QString partText(size_t shown, uint64_t size) {
    return shown < size ? QStringLiteral(", first %1 of %2").arg(sizeText(shown), sizeText(size)) : QString();
}

} // namespace

// Built on the worker thread and copied into the queued call. Its defaults (Message, empty texts,
// null image) show a blank message view.
struct PreviewPane::Result {
    Shown shown = Shown::Message;
    QString caption;
    QString message;
    QImage image;
    QString text;
};

PreviewPane::PreviewPane(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("previewPane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    caption_ = new QLabel(this);
    caption_->setObjectName(QStringLiteral("previewCaption"));
    caption_->setWordWrap(true);
    caption_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(caption_);
    views_ = new QStackedWidget(this);
    message_ = new QLabel(views_);
    message_->setObjectName(QStringLiteral("previewMessage"));
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    picture_ = new QLabel(views_);
    picture_->setObjectName(QStringLiteral("previewPicture"));
    picture_->setAlignment(Qt::AlignCenter);
    // The 1×1 minimum and the Ignored policy keep the pixmap from forcing the label larger. The
    // label takes the room the layout gives it, and the event filter refits the picture when that
    // room changes.
    picture_->setMinimumSize(1, 1);
    picture_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    picture_->installEventFilter(this);
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    text_ = new QPlainTextEdit(views_);
    text_->setObjectName(QStringLiteral("previewText"));
    hex_ = new QPlainTextEdit(views_);
    hex_->setObjectName(QStringLiteral("previewHex"));
    hex_->setLineWrapMode(QPlainTextEdit::NoWrap);
    for (QPlainTextEdit* e : {text_, hex_}) {
        e->setReadOnly(true);
        e->setFont(fixed);
    }
    views_->insertWidget(kMessagePage, message_);
    views_->insertWidget(kPicturePage, picture_);
    views_->insertWidget(kTextPage, text_);
    views_->insertWidget(kHexPage, hex_);
    layout->addWidget(views_, 1);
    setMinimumWidth(200);
    // The cancel inside showMessage does nothing here: no thread has been started and there is no
    // stop flag yet.
    showMessage(QStringLiteral("Select a file to see it here."));
}

// The thread must be joined before the pane goes away. Destroying a joinable std::thread
// terminates the program, and the worker posts to this pane.
PreviewPane::~PreviewPane() {
    cancel();
}

// The stop flag is raised first so the reader can return early instead of the join waiting for a
// full read.
void PreviewPane::cancel() {
    if (stop_)
        stop_->store(true);
    if (thread_.joinable())
        thread_.join();
    ++generation_; // a result already posted is stale now
}

void PreviewPane::showMessage(const QString& text) {
    cancel();
    Result r;
    r.message = text;
    showResult(r);
}

void PreviewPane::preview(const QString& name, Reader reader) {
    cancel();
    Result reading;
    reading.caption = name;
    reading.message = QStringLiteral("Reading...");
    showResult(reading);
    // Each preview gets fresh flags. The worker captures its own shared copies, so they stay valid
    // after a later preview replaces the members.
    stop_ = std::make_shared<std::atomic<bool>>(false);
    done_ = std::make_shared<std::atomic<bool>>(false);
    // Taken after cancel's increment, so it identifies this preview alone.
    const uint64_t generation = generation_;
    QPointer<PreviewPane> self(this);
    thread_ = std::thread([self, generation, name, reader = std::move(reader), stop = stop_, done = done_] {
        fs::RunControl control;
        control.stop = stop.get();
        Result result = build(name, reader, control);
        done->store(true);
        // A stopped worker posts nothing. Even if it did, the generation check would discard the
        // result.
        if (stop->load())
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation, result] {
                // If another preview or message has replaced this one by the time the event runs,
                // the generation differs and the result is dropped.
                if (self && self->generation_ == generation)
                    self->showResult(result);
            },
            Qt::QueuedConnection);
    });
}

// After the join, any result is already queued. sendPostedEvents delivers this pane's queued calls
// on the calling thread, so the result is shown before this returns.
void PreviewPane::waitForPreview() {
    if (thread_.joinable())
        thread_.join();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

PreviewPane::Result PreviewPane::build(const QString& name, const Reader& reader,
                                       const fs::RunControl& control) {
    Result r;
    r.caption = name;
    // This first read is bounded by kPreviewTextBytes. It serves both for recognising a picture
    // format and for the text or hex view.
    scan::PreviewBytes bytes = reader(scan::kPreviewTextBytes, control);
    if (bytes.stopped)
        return r;
    // An error with no data ends in a message. An error after partial data goes on, and
    // noteUnreadable puts the error in the caption.
    if (!bytes.error.empty() && bytes.data.empty()) {
        r.message = QStringLiteral("It cannot be read: %1.").arg(QString::fromStdString(bytes.error));
        return r;
    }
    if (bytes.fileSize == 0) {
        r.message = QStringLiteral("The file is empty.");
        return r;
    }
    QString unreadable;
    // Reads whichever bytes record is current when called. The picture path calls it after
    // swapping in the whole read, so it reports that larger read.
    auto noteUnreadable = [&] {
        if (bytes.unreadableBytes)
            unreadable = QStringLiteral("; %1 could not be read and show as zeros")
                             .arg(sizeText(bytes.unreadableBytes));
        if (!bytes.error.empty())
            unreadable += QStringLiteral("; reading failed: %1").arg(QString::fromStdString(bytes.error));
    };

    // A picture is known by its first bytes, then read whole (up to its bound) and decoded.
    QByteArray head(reinterpret_cast<const char*>(bytes.data.data()), qsizetype(bytes.data.size()));
    QByteArray format;
    {
        QBuffer buffer(&head);
        buffer.open(QIODevice::ReadOnly);
        // QImageReader recognises the format from the content of the first bytes. An empty result
        // means no known picture format.
        format = QImageReader(&buffer).format();
    }
    if (!format.isEmpty()) {
        scan::PreviewBytes whole = bytes;
        // A second, larger read happens only when the file is longer than the first read.
        if (bytes.fileSize > bytes.data.size()) {
            whole = reader(scan::kPreviewPictureBytes, control);
            if (whole.stopped)
                return r;
        }
        QByteArray all(reinterpret_cast<const char*>(whole.data.data()), qsizetype(whole.data.size()));
        QBuffer buffer(&all);
        buffer.open(QIODevice::ReadOnly);
        QImageReader decoder(&buffer, format);
        // Caps the decoded image at 256 MB. An image over the cap reads as null and falls through
        // to text or hex.
        decoder.setAllocationLimit(256);
        const QSize full = decoder.size();
        // For example, an 8000 × 6000 picture is decoded at 4096 × 3072.
        if (full.isValid() && (full.width() > kLargestSide || full.height() > kLargestSide))
            decoder.setScaledSize(full.scaled(kLargestSide, kLargestSide, Qt::KeepAspectRatio));
        QImage image = decoder.read();
        // A null image, whether corrupt or over the cap, falls through to text guessing on the
        // first read's bytes, not the whole read.
        if (!image.isNull()) {
            bytes = std::move(whole);
            noteUnreadable();
            r.shown = Shown::Picture;
            r.image = std::move(image);
            // The caption gives the picture's own dimensions, not the scaled-down ones.
            QSize size = full.isValid() ? full : r.image.size();
            r.caption = QStringLiteral("%1\n%2 picture, %3 × %4%5%6")
                            .arg(name, QString::fromLatin1(format).toUpper())
                            .arg(size.width())
                            .arg(size.height())
                            .arg(partText(bytes.data.size(), bytes.fileSize), unreadable);
            return r;
        }
    }

    noteUnreadable();
    scan::TextGuess guess = scan::guessText(bytes.data.data(), bytes.data.size());
    if (guess.encoding != scan::TextEncoding::NotText) {
        QStringDecoder decoder(decoderFor(guess.encoding));
        r.shown = Shown::Text;
        // The byte order mark is skipped, so the decoded text does not start with it.
        r.text = decoder(QByteArrayView(reinterpret_cast<const char*>(bytes.data.data()) + guess.bomBytes,
                                        qsizetype(bytes.data.size() - guess.bomBytes)));
        r.caption = QStringLiteral("%1\nText, %2%3%4")
                        .arg(name, encodingName(guess.encoding), partText(bytes.data.size(), bytes.fileSize),
                             unreadable);
        return r;
    }
    // The hex dump may cover fewer bytes than were read, and the caption counts only those shown.
    const size_t shown = std::min<size_t>(bytes.data.size(), scan::kPreviewHexBytes);
    r.shown = Shown::Hex;
    r.text = QString::fromStdString(scan::hexDump(bytes.data.data(), shown));
    r.caption = QStringLiteral("%1\nHex%2%3").arg(name, partText(shown, bytes.fileSize), unreadable);
    return r;
}

void PreviewPane::showResult(const Result& result) {
    shown_ = result.shown;
    caption_->setText(result.caption);
    caption_->setVisible(!result.caption.isEmpty());
    // The full image is kept so that later resizes can refit it. Views other than the picture
    // clear the label's pixmap.
    image_ = result.image;
    switch (result.shown) {
    case Shown::Message:
        message_->setText(result.message);
        views_->setCurrentIndex(kMessagePage);
        break;
    case Shown::Picture:
        views_->setCurrentIndex(kPicturePage);
        fitPicture();
        break;
    case Shown::Text:
        text_->setPlainText(result.text);
        views_->setCurrentIndex(kTextPage);
        break;
    case Shown::Hex:
        hex_->setPlainText(result.text);
        views_->setCurrentIndex(kHexPage);
        break;
    }
    if (result.shown != Shown::Picture)
        picture_->clear();
    emit previewShown();
}

// Scaled down to the room there is, never up.
void PreviewPane::fitPicture() {
    if (image_.isNull())
        return;
    // expandedTo keeps the room at least 1 × 1 before the first layout, since scaling to an empty
    // size would give a null image.
    QSize room = picture_->size().expandedTo(QSize(1, 1));
    // For example, 4096 × 3072 in an 800 × 600 label is shown at 800 × 600, while a 300 × 200
    // picture stays at its natural size.
    QImage shown = image_.width() > room.width() || image_.height() > room.height()
                       ? image_.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                       : image_;
    picture_->setPixmap(QPixmap::fromImage(shown));
}

bool PreviewPane::eventFilter(QObject* watched, QEvent* event) {
    // The base filter's result is returned, so the label still handles its own resize.
    if (watched == picture_ && event->type() == QEvent::Resize && shown_ == Shown::Picture)
        fitPicture();
    return QWidget::eventFilter(watched, event);
}

QString PreviewPane::caption() const {
    return caption_->text();
}
QString PreviewPane::message() const {
    return message_->text();
}

QString PreviewPane::text() const {
    // Gives an empty string while a message or a picture is shown.
    return shown_ == Shown::Text  ? text_->toPlainText()
           : shown_ == Shown::Hex ? hex_->toPlainText()
                                  : QString();
}

bool PreviewPane::applyShown(bool shown, QPushButton* toggle, QSettings& settings) {
    if (toggle->isChecked() != shown)
        toggle->setChecked(shown);  // comes back here through the toggle's signal
    // Returns false when visibility already matches. It saves the setting and returns true only
    // when the pane is newly shown.
    if (isHidden() != shown)
        return false;
    settings.setValue(QStringLiteral("Preview/Shown"), shown);
    setVisible(shown);
    // Hiding cancels any running preview through showMessage and leaves the views blank.
    if (!shown)
        showMessage(QString());
    return shown;
}

} // namespace velmora
