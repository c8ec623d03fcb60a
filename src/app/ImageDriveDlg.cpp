/*
 * Copies a source device into an image file with a rescue map, on a page of two stacked panes:
 * setup (image and map paths, retry count) and run (map drawn as blocks, legend, progress, state).
 * onStart checks paths and sizes, opens the source through the injectable opener or
 * makeSourceReader, grows the target, then gives reader, target, map keeper and map to a
 * PageWorker thread running imaging::runImage. The worker reaches the GUI only through queued
 * calls: block and legend updates from its observer, and showEnd once the run returns. Pause,
 * Resume and Stop act on the shared PauseGate and stop_ flag, and showRunState redraws the buttons
 * from pane, ended_, paused and stop_.
 */
#include "app/ImageDriveDlg.h"

#include "app/Physical_DriveDialog.h"
#include "app/PostedProgress.h"
#include "disk/PathText.h"
#include "disk/SourceReader.h"
#include "imaging/Placement.h"
#include "ui/MapBar.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>
#include <filesystem>

namespace velmora {

namespace {

// The number of blocks the map is reduced to for drawing, eight times MapBar's column count; the
// first draw in onStart and every observer update use it, so block indices stay comparable.
constexpr int kBlocks = MapBar::kColumns * 8;

// A function-local static, so the opener exists on first use whatever the order of static
// initialisation; while it is empty, onStart falls back to makeSourceReader.
ImageDriveDlg::SourceOpener& sourceOpener() {
    static ImageDriveDlg::SourceOpener opener;
    return opener;
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// One legend item in rich text: a filled square in MapBar's colour for the state, then the text
// HTML-escaped so byte counts cannot be taken for markup.
QString swatch(imaging::BlockState state, const QString& text) {
    return QStringLiteral("<span style=\"color:%1\">&#9632;</span> %2")
        .arg(MapBar::color(state).name(), text.toHtmlEscaped());
}

} // namespace

// The opener is one static shared by every page, and onStart consults it at each start, so setting
// it affects the next run of any page.
void ImageDriveDlg::setSourceOpener(SourceOpener opener) {
    sourceOpener() = std::move(opener);
}

// Index 0 of panes_ is the setup pane and index 1 the run pane; onProgressPane, onBack and onStart
// depend on that order. Widgets get object names so they can be looked up by name.
ImageDriveDlg::ImageDriveDlg(CKestrumApp& app, QWidget* parent, Source source)
    : WizardPage(kImageDrive, app, parent), source_(std::move(source)) {
    auto* layout = new QVBoxLayout(this);
    panes_ = new QStackedWidget(this);
    layout->addWidget(panes_, 1);

    // The choice of where the image and its map go.
    auto* setup = new QGroupBox(QStringLiteral("Image this drive"), panes_);
    auto* form = new QFormLayout(setup);
    sourceValue_ = new QLabel(setup);
    sourceValue_->setObjectName(QStringLiteral("imageSource"));
    sourceValue_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    sourceValue_->setWordWrap(true);
    form->addRow(QStringLiteral("Source:"), sourceValue_);
    // Makes an edit with a Browse button beside it and stores the edit in the referenced member;
    // the button is returned for connecting. Auto-default is off so the button is not made a
    // default button.
    auto fileRow = [&](QLineEdit*& edit, const char* name, const char* browseName) {
        auto* row = new QHBoxLayout;
        edit = new QLineEdit(setup);
        edit->setObjectName(QLatin1String(name));
        edit->setMinimumWidth(320);
        auto* browse = new QPushButton(QStringLiteral("Browse..."), setup);
        browse->setObjectName(QLatin1String(browseName));
        browse->setAutoDefault(false);
        row->addWidget(edit, 1);
        row->addWidget(browse);
        return std::pair{row, browse};
    };
    auto [imageRow, browseImage] = fileRow(imageEdit_, "imageFile", "browseImageFile");
    form->addRow(QStringLiteral("Image file:"), imageRow);
    auto [mapRow, browseMap] = fileRow(mapEdit_, "mapFile", "browseMapFile");
    form->addRow(QStringLiteral("Map file:"), mapRow);
    retries_ = new QSpinBox(setup);
    retries_->setObjectName(QStringLiteral("retryPasses"));
    // Read once per run, at start, into options.retries.
    retries_->setRange(0, 100);
    form->addRow(QStringLiteral("Retry passes over bad sectors:"), retries_);
    mapHint_ = new QLabel(setup);
    mapHint_->setObjectName(QStringLiteral("mapHint"));
    mapHint_->setWordWrap(true);
    form->addRow(mapHint_);
    auto* about = new QLabel(
        QStringLiteral(
            "The source is read once, good areas first; bad areas are skipped and come back at the end, a "
            "sector at a time. The map records what was rescued, so a run stopped in any way continues "
            "where it stopped. Write the image to another disk than the one being imaged."),
        setup);
    about->setWordWrap(true);
    form->addRow(about);
    panes_->addWidget(setup);

    // The run.
    auto* run = new QGroupBox(QStringLiteral("Imaging"), panes_);
    auto* runLayout = new QVBoxLayout(run);
    mapBar_ = new MapBar(run);
    mapBar_->setObjectName(QStringLiteral("mapBar"));
    runLayout->addWidget(mapBar_);
    legend_ = new QLabel(run);
    legend_->setObjectName(QStringLiteral("mapLegend"));
    legend_->setTextFormat(Qt::RichText);
    runLayout->addWidget(legend_);
    bar_ = new QProgressBar(run);
    bar_->setObjectName(QStringLiteral("imageProgress"));
    bar_->setTextVisible(false);
    runLayout->addWidget(bar_);
    state_ = new QLabel(run);
    state_->setObjectName(QStringLiteral("imageState"));
    state_->setWordWrap(true);
    QFont bold = state_->font();
    bold.setBold(true);
    state_->setFont(bold);
    runLayout->addWidget(state_);
    status_ = new QLabel(run);
    status_->setObjectName(QStringLiteral("imageStatus"));
    status_->setWordWrap(true);
    runLayout->addWidget(status_);
    runLayout->addStretch();
    panes_->addWidget(run);

    start_ = makeImageButton(0, QStringLiteral("Start"), QStyle::SP_MediaPlay);
    start_->setObjectName(QStringLiteral("startImaging"));
    pauseButton_ = makeImageButton(0, QStringLiteral("Pause"), QStyle::SP_MediaPause);
    pauseButton_->setObjectName(QStringLiteral("pauseImaging"));
    resumeButton_ = makeImageButton(0, QStringLiteral("Resume"), QStyle::SP_MediaPlay);
    resumeButton_->setObjectName(QStringLiteral("resumeImaging"));
    stopButton_ = makeImageButton(0, QStringLiteral("Stop"), QStyle::SP_MediaStop);
    stopButton_->setObjectName(QStringLiteral("stopImaging"));
    openImage_ = makeImageButton(0, QStringLiteral("Open the image"), QStyle::SP_DialogOpenButton);
    openImage_->setObjectName(QStringLiteral("openImage"));
    back_ = makeImageButton(0, QStringLiteral("Back"), QStyle::SP_ArrowBack);
    back_->setObjectName(QStringLiteral("imageBack"));
    // The run's own buttons under its map; the page's along the bottom.
    auto* runButtons = new QHBoxLayout;
    for (QPushButton* b : {pauseButton_, resumeButton_, stopButton_})
        runButtons->addWidget(b);
    runButtons->addStretch();
    runButtons->addWidget(openImage_);
    // Placed just after the status label, so the run's controls sit under the map, bar and texts
    // and above the trailing stretch.
    runLayout->insertLayout(runLayout->indexOf(status_) + 1, runButtons);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(helpButton());
    buttons->addStretch();
    buttons->addWidget(back_);
    buttons->addWidget(start_);
    buttons->addWidget(closeButton());
    layout->addLayout(buttons);

    // The bar is given as a getter and the status text as a setter; the worker receives this
    // object as control.progress, and showEnd calls finish on it.
    progress_ = std::make_unique<PostedProgress>(
        this, [this] { return bar_; }, [this](const QString& text) { status_->setText(text); });

    // textEdited fires only for the user's edits, not for setText, so setImageFile and setMapFile
    // writing to the edits do not loop back here.
    connect(imageEdit_, &QLineEdit::textEdited, this,
            [this](const QString& text) { setImageFile(text.toStdString()); });
    connect(mapEdit_, &QLineEdit::textEdited, this,
            [this](const QString& text) { setMapFile(text.toStdString()); });
    connect(browseImage, &QPushButton::clicked, this, [this] {
        // When nothing is chosen the fields stay as they are.
        if (auto chosen = dialogs().chooseSaveFile("Image File", "Disk images|*.img|All files|*"))
            setImageFile(chosen->string());
    });
    connect(browseMap, &QPushButton::clicked, this, [this] {
        if (auto chosen = dialogs().chooseSaveFile("Map File", "Maps|*.map|All files|*"))
            setMapFile(chosen->string());
    });
    connect(start_, &QPushButton::clicked, this, &ImageDriveDlg::onStart);
    connect(pauseButton_, &QPushButton::clicked, this, &ImageDriveDlg::onPause);
    connect(resumeButton_, &QPushButton::clicked, this, &ImageDriveDlg::onResume);
    connect(stopButton_, &QPushButton::clicked, this, &ImageDriveDlg::onStop);
    connect(openImage_, &QPushButton::clicked, this, &ImageDriveDlg::onOpenImage);
    connect(back_, &QPushButton::clicked, this, &ImageDriveDlg::onBack);
}

// stop_ is set and the gate released so a running or paused worker can end; the join must come
// before the reader, target, map and gate it uses are destroyed.
ImageDriveDlg::~ImageDriveDlg() {
    stop_ = true;
    pause_.release();
    worker_.join();
}

bool ImageDriveDlg::initPage() {
    // The source is named as "text (path)" unless the text is empty or equals the path. A volume
    // adds its start as offset / kSectorSize: an offset of 1048576 with a 512-byte kSectorSize
    // shows "from sector 2048", and a size adds its byte text. Each entry returns to the setup
    // pane.
    std::string text = source_.text.empty() || source_.text == source_.devicePath
                           ? source_.devicePath
                           : source_.text + " (" + source_.devicePath + ")";
    if (source_.offset > 0 || source_.size > 0)
        text += ", from sector " + std::to_string(source_.offset / kSectorSize) +
                (source_.size > 0 ? ", " + imaging::byteText(source_.size) : std::string());
    sourceValue_->setText(q(text));
    panes_->setCurrentIndex(0);
    showRunState();
    showMapHint();
    return true;
}

void ImageDriveDlg::setImageFile(const std::string& path) {
    // The edit is only rewritten when it differs, so a call from textEdited leaves the user's
    // typing and cursor alone.
    if (imageEdit_->text().toStdString() != path)
        imageEdit_->setText(q(path));
    // While no map was chosen apart, the map edit follows the image; an empty image path clears
    // it.
    if (!mapChosen_)
        mapEdit_->setText(path.empty() ? QString() : q(utf8Path(mapBesideImage(pathFromUtf8(path)))));
    showMapHint();
}

void ImageDriveDlg::setMapFile(const std::string& path) {
    if (mapEdit_->text().toStdString() != path)
        mapEdit_->setText(q(path));
    // An empty path sets the map back to following the image; any other path pins it, so later
    // image changes leave it alone.
    mapChosen_ = !path.empty();
    showMapHint();
}

std::string ImageDriveDlg::imageFile() const {
    // Surrounding whitespace is dropped from what the user typed.
    return imageEdit_->text().trimmed().toStdString();
}

std::string ImageDriveDlg::mapFile() const {
    std::string map = mapEdit_->text().trimmed().toStdString();
    // An empty map field falls back to the map beside the image, so a cleared map edit still gives
    // a path whenever an image is set; with both empty the result is empty.
    return map.empty() && !imageFile().empty() ? utf8Path(mapBesideImage(pathFromUtf8(imageFile()))) : map;
}

bool ImageDriveDlg::onProgressPane() const {
    return panes_->currentIndex() == 1;
}

// Says before the start whether the run begins afresh or continues an earlier one.
void ImageDriveDlg::showMapHint() {
    // No hint is shown when there is no map path. The error_code overload of exists keeps a
    // filesystem error from throwing and treats it as a missing map. An existing map is read in
    // full only to show how much it already counts as finished.
    std::string map = mapFile();
    Mapfile earlier;
    std::string why;
    std::error_code ec;
    if (map.empty() || !std::filesystem::exists(pathFromUtf8(map), ec))
        mapHint_->setText(
            map.empty() ? QString() : QStringLiteral("A new map is made; imaging starts at the beginning."));
    else if (!readMapfile(pathFromUtf8(map), earlier, why))
        mapHint_->setText(QStringLiteral("The map cannot be read: %1").arg(q(why)));
    else
        mapHint_->setText(
            QStringLiteral("The map of an earlier run is there (%1 rescued): imaging continues where it "
                           "stopped.")
                .arg(q(imaging::byteText(earlier.totals().of(MapStatus::Finished)))));
}

void ImageDriveDlg::onStart() {
    // A second start while a run is going is ignored. Every refusal below shows a message and
    // returns before any member is changed.
    if (worker_.running())
        return;
    const std::string image = imageFile(), map = mapFile();
    if (image.empty()) {
        dialogs().showMessage("Please choose the file the image is written to.");
        return;
    }
    // checkPlacement returns an empty string when the file may go there, or else the reason; image
    // and map are both checked against the source device.
    for (const auto& [path, what] : {std::pair{image, "The image file"}, std::pair{map, "The map file"}}) {
        std::string why = imaging::checkPlacement(pathFromUtf8(source_.devicePath), pathFromUtf8(path), what);
        if (!why.empty()) {
            dialogs().showMessage(why + ".", UserDialogs::Icon::Warning);
            return;
        }
    }
    const std::filesystem::path imagePath = pathFromUtf8(image), mapPath = pathFromUtf8(map);
    if (imaging::sameFile(imagePath, mapPath)) {
        dialogs().showMessage("The image and the map must be two files.", UserDialogs::Icon::Warning);
        return;
    }
    using Kind = imaging::TargetInfo::Kind;
    const imaging::TargetInfo is = imaging::describeTarget(imagePath);
    const bool imageExists = is.kind != Kind::Missing;
    std::error_code ec;
    const bool mapExists = std::filesystem::exists(mapPath, ec);
    // An existing path that is not a plain file, such as a directory or a device, is refused.
    if (imageExists && is.kind != Kind::File) {
        dialogs().showMessage(image + " is not a file. Choose a file to write the image to.",
                              UserDialogs::Icon::Warning);
        return;
    }
    // An existing map is read so the run continues from it. With no map, a non-empty image is only
    // overwritten once the user agrees; an empty or missing image needs no question.
    Mapfile map0;
    if (mapExists) {
        std::string why;
        if (!readMapfile(mapPath, map0, why)) {
            dialogs().showMessage("The map cannot be read: " + why, UserDialogs::Icon::Warning);
            return;
        }
    } else if (imageExists && is.size > 0 &&
               !dialogs().askYesNo(image + " exists and has no map beside it. Overwrite it with the image?",
                                   UserDialogs::Icon::Warning)) {
        return;
    }

    // An image that has a map of its own is read through it: what was never rescued stays bad.
    std::unique_ptr<readWriteInterface> reader =
        sourceOpener() ? sourceOpener()(source_.devicePath)
                       : makeSourceReader(source_.devicePath, nullptr, source_.mapPath).reader;
    // The message always has a reason: the reader's lastError, or EIO when there is no reader or
    // it gives no code.
    if (!reader || !reader->open(source_.devicePath)) {
        dialogs().showMessage("Cannot open " + source_.devicePath + ": " +
                                  std::strerror(reader && reader->lastError ? reader->lastError : EIO),
                              UserDialogs::Icon::Warning);
        return;
    }
    // Lengths above INT64_MAX are refused before the signed cast, as are empty sources and offsets
    // at or past the end: a length of 1000 with offset 1000 leaves nothing to image.
    if (reader->length > uint64_t(INT64_MAX) || int64_t(reader->length) <= source_.offset) {
        dialogs().showMessage(source_.devicePath + " has nothing to image (it is empty or of unknown size).",
                              UserDialogs::Icon::Warning);
        return;
    }
    int64_t rest = int64_t(reader->length) - source_.offset;
    // The requested size is clipped to what remains after the offset, and 0 means to the end.
    // Example: length 10 GB, offset 1 GB, size 20 GB gives 9 GB; size 2 GB gives 2 GB.
    size_ = source_.size > 0 && source_.size < rest ? source_.size : rest;
    // The room needed is judged against the earlier map as well as the full size.
    if (std::string why = imaging::checkDestinationRoom(imagePath, uint64_t(size_), map0); !why.empty()) {
        dialogs().showMessage(why + ".", UserDialogs::Icon::Warning);
        return;
    }
    auto target = std::make_unique<imaging::FileTarget>();
    // The image file is grown to the full size before the run starts; on failure the target's
    // lastError is shown.
    if (!target->open(imagePath) || !target->growTo(uint64_t(size_))) {
        dialogs().showMessage("Cannot write " + image + ": " + std::strerror(target->lastError),
                              UserDialogs::Icon::Warning);
        return;
    }

    // Only once every check has passed does the page take the reader, target, keeper and map. The
    // worker uses these members, so they must stay alive until it is joined.
    reader_ = std::move(reader);
    target_ = std::move(target);
    keeper_ = std::make_unique<imaging::FileMapKeeper>(
        mapPath, std::vector<std::string>{"Mapfile. Created by Velmora", "Source: " + source_.devicePath});
    map_ = std::move(map0);
    // Resetting stop_, the gate, ended_ and result_ lets the same page start again after a stop or
    // an end, the map carrying the run on.
    stop_ = false;
    pause_.resumeAll();
    ended_ = false;
    result_ = {};
    // The map as read is drawn before the first update, so a continued run shows what was already
    // rescued.
    mapBar_->setBlocks(imaging::mapBlocks(map_, size_, kBlocks));
    legend_->clear();
    status_->clear();
    panes_->setCurrentIndex(1);
    showRunState();

    imaging::ImageOptions options;
    options.retries = retries_->value();
    options.sourceOffset = source_.offset;
    // Only a FileReadSeek reports the device's sector size; any other reader, such as one from the
    // opener, leaves the option's default.
    if (auto* file = dynamic_cast<FileReadSeek*>(reader_.get()))
        options.sectorSize = file->deviceSectorSize();
    // size is copied into the lambdas so the observer never reads size_ from the worker thread;
    // self lets queued calls see that the page was deleted.
    const int64_t size = size_;
    QPointer<ImageDriveDlg> self(this);
    worker_.start(
        this,
        [this, options, size, self] {
            imaging::ImageControl control;
            control.stop = &stop_;
            control.pause = &pause_;
            control.progress = progress_.get();
            // The blocks are worked out here, not on the GUI thread: a ruined disk's map is long.
            control.observer = [self, size](const imaging::ImageStats& s, const Mapfile& now) {
                auto blocks = imaging::mapBlocks(now, size, kBlocks);
                // current is the block at the read position, or -1 in phase '+' or with no size.
                // The 128-bit product keeps position times block count from overflowing. Example:
                // currentPos 500, 1000 blocks, size 2000 gives block 250.
                int current = s.phase == '+' || size <= 0
                                  ? -1
                                  : int((__int128(now.currentPos) * int64_t(blocks.size())) / size);
                QString legend =
                    swatch(imaging::BlockState::Good,
                           QStringLiteral("Rescued %1").arg(q(imaging::byteText(s.rescued)))) +
                    QStringLiteral("&nbsp;&nbsp;&nbsp;") +
                    swatch(imaging::BlockState::Bad,
                           QStringLiteral("Bad %1").arg(q(imaging::byteText(s.bad)))) +
                    QStringLiteral("&nbsp;&nbsp;&nbsp;") +
                    swatch(imaging::BlockState::NotTried,
                           QStringLiteral("Not tried %1")
                               .arg(q(imaging::byteText(s.nonTried + s.nonTrimmed + s.nonScraped))));
                // The blocks and legend are posted to the page's thread; the queued lambda checks
                // self again, since the page may be deleted before it runs.
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, blocks = std::move(blocks), current, legend]() mutable {
                        if (!self)
                            return;
                        self->mapBar_->setBlocks(std::move(blocks), current);
                        self->legend_->setText(legend);
                    },
                    Qt::QueuedConnection);
            };
            // result_ is written on the worker thread and read in showEnd only after the join.
            result_ = imaging::runImage(*reader_, size, *target_, map_, keeper_.get(), options, control);
        },
        [this] { showEnd(); });
}

void ImageDriveDlg::waitForWorker() {
    // After the join, events already posted to this page, the observer's updates and the worker's
    // finished call, are delivered before showEnd, so the final state shows at once; ended_ keeps
    // the end from being shown twice.
    worker_.join();
    QCoreApplication::sendPostedEvents(this);
    showEnd();
}

void ImageDriveDlg::showEnd() {
    // Shows each run's end once: ended_ covers both the posted finished call and waitForWorker,
    // and nothing happens while the worker runs or once the page is back on the setup pane.
    if (ended_ || worker_.running() || !onProgressPane())
        return;
    worker_.join();
    ended_ = true;
    pause_.resumeAll();
    progress_->finish();
    target_.reset(); // closed: the image is complete on disk before anyone reads it
    reader_.reset();
    using E = imaging::ImageResult::End;
    const imaging::ImageStats& s = result_.stats;
    QString text;
    // Only an early end also pops up a message. A finished run with bad sectors states their size
    // and area count, singular only when badAreas is 1.
    switch (result_.end) {
    case E::Finished:
        text = s.bad == 0
                   ? QStringLiteral("Imaging finished: every byte was rescued.")
                   : QStringLiteral("Imaging finished: %1 in %2 could not be read; the map marks them, and "
                                    "they read as unreadable from the image.")
                         .arg(q(imaging::byteText(s.bad)),
                              s.badAreas == 1 ? QStringLiteral("1 bad area")
                                              : QStringLiteral("%1 bad areas").arg(qlonglong(s.badAreas)));
        break;
    case E::Stopped:
        text =
            QStringLiteral("Imaging stopped. Start it again with the same map to continue where it stopped.");
        break;
    case E::WriteFailed:
    case E::MapFailed:
    case E::SourceLost:
        text = QStringLiteral("Imaging ended early: %1. The map is saved; start again to continue.")
                   .arg(q(result_.message));
        dialogs().showMessage("Imaging ended early: " + result_.message + ".", UserDialogs::Icon::Warning);
        break;
    }
    state_->setText(text);
    showRunState();
}

// Pause and Resume show the run's state: one of them is offered at a time.
void ImageDriveDlg::showRunState() {
    // Start shows only on the setup pane, the run's buttons only on the run pane. Once stop_ is
    // set, Pause, Resume and Stop are all disabled; Back stays disabled until the run has ended.
    // The state text is only set while active, so showEnd's text stays afterwards.
    const bool progress = onProgressPane();
    const bool active = progress && !ended_;
    const bool paused = pause_.paused();
    start_->setVisible(!progress);
    for (QPushButton* b : {pauseButton_, resumeButton_, stopButton_, openImage_})
        b->setVisible(progress);
    pauseButton_->setEnabled(active && !paused && !stop_);
    resumeButton_->setEnabled(active && paused && !stop_);
    stopButton_->setEnabled(active && !stop_);
    openImage_->setEnabled(progress && ended_);
    back_->setEnabled(!active);
    if (active)
        state_->setText(stop_    ? QStringLiteral("Stopping...")
                        : paused ? QStringLiteral("Paused. The map is saved; Resume goes on.")
                                 : QStringLiteral("Imaging..."));
}

void ImageDriveDlg::onPause() {
    // Only a run that is going and not already paused is paused.
    if (!running() || pause_.paused())
        return;
    pause_.pause();
    showRunState();
}

void ImageDriveDlg::onResume() {
    // Ignored when not paused.
    if (!pause_.paused())
        return;
    pause_.resume();
    showRunState();
}

void ImageDriveDlg::onStop() {
    // Besides setting stop_, the gate is woken so a paused run is reached too; the run's end then
    // comes through showEnd.
    if (!running())
        return;
    stop_ = true;
    pause_.wake();
    showRunState();
}

void ImageDriveDlg::onBack() {
    // Nothing goes back while a run is going.
    if (running())
        return;
    if (onProgressPane()) {
        // Back to the choice of files: the same map continues the run.
        panes_->setCurrentIndex(0);
        // ended_ is cleared so the next run's end is shown again; the run pane is left until
        // Start.
        ended_ = false;
        showRunState();
        showMapHint();
        return;
    }
    goBack();
}

void ImageDriveDlg::onOpenImage() {
    // Only an ended run's image is opened.
    if (running() || !ended_)
        return;
    Physical_DriveDialog* drives = nullptr;
    // The nearest Physical_DriveDialog among the ancestors takes the image; without one nothing
    // happens.
    for (QWidget* w = parentWidget(); w && !drives; w = w->parentWidget())
        drives = qobject_cast<Physical_DriveDialog*>(w);
    if (!drives)
        return;
    // Later: this page is among those the drive page replaces.
    QPointer<Physical_DriveDialog> target(drives);
    QPointer<QWidget> from(this);
    std::string image = imageFile(), map = mapFile();
    // Handed over on the next event loop pass of the dialog, so this slot returns first. The paths
    // are copied now; target drops the call if the dialog is gone, and from tells it whether this
    // page still exists.
    QTimer::singleShot(0, drives, [target, from, image, map] {
        if (target)
            target->continueWithImage(image, map, from);
    });
}

} // namespace velmora
