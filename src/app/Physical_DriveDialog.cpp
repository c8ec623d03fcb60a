/*
 * Builds the wizard's first page, where the user picks a drive, a disk image or a mounted volume
 * to recover from. initPage fills a tree with two branches, one for volumes and one for physical
 * drives. It keeps parallel vectors (driveList_ with driveItems_, volumeList_ with volumeItems_),
 * and each tree item's data is its entry's index, so a selection maps back to its entry. Entries
 * that cannot be read are disabled and given a tooltip with the reason. addDiskImage is the one
 * way images get listed, whether from the command line, the file dialog or the imaging page.
 * onNext puts a fresh reader for the chosen source into the session and hands over to the volume
 * or drive page.
 */
#include "app/Physical_DriveDialog.h"
#include "disk/PathText.h"

#include "app/AdminRights.h"
#include "app/AppResources.h"
#include "app/DriveParsingModes.h"
#include "app/ImageDriveDlg.h"
#include "app/VolumeOperations.h"
#include "disk/SourceReader.h"
#include "ui/CXHtmlTreeWidget.h"

#include <QFrame>
#include <QGroupBox>
#include <QStyle>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace velmora {

namespace {

// onNext compares the parent item's text after trimLeft, as "VOLUMES:" and "PHYSICAL DRIVES:".
// Changing either root label means changing those comparisons too.
constexpr const char* kVolumesRoot = "     VOLUMES:";
constexpr const char* kDrivesRoot = "     PHYSICAL DRIVES:";

// Returns an empty string when the text is all whitespace, so an empty or blank label never
// matches a root name.
std::string trimLeft(const std::string& s) {
    size_t i = s.find_first_not_of(" \t\r\n");
    return i == std::string::npos ? std::string() : s.substr(i);
}

// An empty reason falls back to a generic phrase. For example, the reason "permission denied"
// gives "Cannot be read: permission denied.".
std::string unreadableTip(const std::string& reason) {
    return "Cannot be read: " + (reason.empty() ? std::string("it could not be opened") : reason) + ".";
}

// An image's path, and the map it is read through when there is one.
std::string imageTip(const DriveEntry& e) {
    // A map named apart wins. Otherwise the one beside the image is looked for. The error_code
    // form keeps a missing map from throwing, so the tooltip names a map only when a regular file
    // is really there.
    std::string map = e.mapPath.empty() ? utf8Path(mapBesideImage(pathFromUtf8(e.devicePath))) : e.mapPath;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(pathFromUtf8(map), ec))
        return e.devicePath;
    return e.devicePath + "\nRead with its rescue map " + map + ": what the map does not call rescued is unreadable.";
}

} // namespace

// The rights notice is built hidden; initPage shows it only when hasAdministratorRights() is
// false.
Physical_DriveDialog::Physical_DriveDialog(CKestrumApp& app, QWidget* parent)
    : WizardPage(kDriveSelection, app, parent) {
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(QStringLiteral("Currently system contains:"), this);
    auto* groupLayout = new QVBoxLayout(group);
    tree_ = new CXHtmlTreeWidget(group);
    tree_->setObjectName(QStringLiteral("1022"));
    tree_->setMinimumSize(460, 280);
    // Drive and volume entries have no check boxes.
    tree_->setCheckBoxesVisible(false);
    tree_->setImageIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
    groupLayout->addWidget(tree_);
    layout->addWidget(group);

    auto* hint = new QLabel(QStringLiteral("Select volume or drive to continue the recovery process "), this);
    layout->addWidget(hint);

    // Without root the machine's disks cannot be opened; say so and offer the way to them.
    rightsNotice_ = new QFrame(this);
    rightsNotice_->setObjectName(QStringLiteral("administratorRights"));
    auto* noticeLayout = new QHBoxLayout(rightsNotice_);
    noticeLayout->setContentsMargins(0, 0, 0, 0);
    auto* noticeIcon = new QLabel(rightsNotice_);
    noticeIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(24, 24));
    noticeLayout->addWidget(noticeIcon);
    auto* noticeText = new QLabel(QStringLiteral("Listing and reading the disks of this computer needs administrator "
                                                 "rights. Disk images can be opened without them."),
                                  rightsNotice_);
    noticeText->setWordWrap(true);
    noticeLayout->addWidget(noticeText, 1);
    auto* restart = new QPushButton(QStringLiteral("Restart with Administrator Rights"), rightsNotice_);
    restart->setObjectName(QStringLiteral("restartWithRights"));
    restart->setAutoDefault(false);
    noticeLayout->addWidget(restart);
    layout->addWidget(rightsNotice_);
    // Shown or hidden on each initPage, depending on the rights the process has then.
    rightsNotice_->hide();
    connect(restart, &QPushButton::clicked, this, &Physical_DriveDialog::restartWithAdministratorRights);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(helpButton());
    addImage_ = makeImageButton(0, QStringLiteral("Add Disk Image..."), QStyle::SP_DialogOpenButton);
    addImage_->setObjectName(QStringLiteral("addDiskImage"));
    addImage_->setToolTip(QStringLiteral("Add a disk image file to the physical drives."));
    buttons->addWidget(addImage_);
    imageDrive_ = makeImageButton(0, QStringLiteral("Image this drive..."), QStyle::SP_DriveHDIcon);
    imageDrive_->setObjectName(QStringLiteral("imageDrive"));
    imageDrive_->setToolTip(QStringLiteral("Copy the selected drive once into an image file and recover from the "
                                           "copy: a failing disk is read as little as possible."));
    buttons->addWidget(imageDrive_);
    buttons->addStretch();
    next_ = makeImageButton(1003, QStringLiteral("Next"), QStyle::SP_ArrowForward);
    buttons->addWidget(next_);
    buttons->addWidget(closeButton());
    layout->addLayout(buttons);

    connect(next_, &QPushButton::clicked, this, &Physical_DriveDialog::onNext);
    connect(addImage_, &QPushButton::clicked, this, &Physical_DriveDialog::onAddDiskImage);
    connect(imageDrive_, &QPushButton::clicked, this, &Physical_DriveDialog::onImageDrive);
    // Keeps the imaging button's enabled state in step with whatever is selected, whether by click
    // or through selectItem.
    connect(tree_, &QTreeWidget::itemSelectionChanged, this, &Physical_DriveDialog::showImageChoice);
}

Physical_DriveDialog::~Physical_DriveDialog() {
    // The reader of the whole wizard ends with its first page.
    session().reader.reset();
}

// Rebuilds the page from nothing on each call: the tree, both entry lists and both item vectors
// are cleared before anything is inserted, so the indices stored as item data always match the new
// lists.
bool Physical_DriveDialog::initPage() {
    setWindowIcon(applicationIcon());
    CXHtmlTree& t = tree_->tree();
    t.clear();
    driveList_.clear();
    volumeList_.clear();
    driveItems_.clear();
    volumeItems_.clear();
    // These two root handles are what selectedDrive and selectedVolume compare a selected item's
    // parent with.
    volumes_ = t.insertItem(kVolumesRoot, 0, 0);
    drives_ = t.insertItem(kDrivesRoot, 0, 0);
    rightsNotice_->setVisible(!hasAdministratorRights());

    // An empty std::function tests false, so the machine's own lists are used unless setSources
    // supplied a callback.
    std::vector<PhysicalDrive> disks = sources_.drives ? sources_.drives() : listPhysicalDrives();
    for (const PhysicalDrive& d : disks)
        appendDrive({d.devicePath, d.displayName(), d.readable, d.reason, false});

    std::vector<MountedVolume> mounted = sources_.volumes ? sources_.volumes() : listMountedVolumes();
    for (const MountedVolume& m : mounted) {
        VolumeEntry e;
        e.info.fsName = m.fsName;
        e.info.volumeName = m.mountPoint;
        e.info.volumeId = m.devicePath;
        e.info.sizeText = m.sizeText();
        // The volume is addressed by its own device path, so its data starts at sector 0 of that
        // device.
        e.info.startSector = 0;
        e.readable = m.readable;
        e.reason = m.reason;
        volumeList_.push_back(std::move(e));
    }
    // Added from the last to the first, as the volume branch has always been ordered.
    volumeItems_.assign(volumeList_.size(), 0);
    // Counts down with i-- > 0 so index 0 is reached without wrapping. For three volumes it
    // inserts 2, 1, 0, and each item still carries its own list index as data.
    for (size_t i = volumeList_.size(); i-- > 0;) {
        TreeItem item = t.insertItem(volumeList_[i].info.volumeName, 0, 0, volumes_);
        t.setItemData(item, i);
        volumeItems_[i] = item;
    }

    t.expandItem(volumes_);
    t.expandItem(drives_);
    // Pushes the tree into the widget so widgetItem finds the items that the tooltip and disabling
    // steps below work on.
    tree_->syncNow();
    for (size_t i = 0; i < volumeList_.size(); ++i) {
        const VolumeEntry& v = volumeList_[i];
        if (!v.readable) {
            markUnreadable(volumeItems_[i], v.reason);
        } else if (QTreeWidgetItem* w = tree_->widgetItem(volumeItems_[i])) {
            // A readable volume's tooltip is its device path, file system and size, separated by
            // three spaces.
            w->setToolTip(0, QString::fromStdString(v.info.volumeId + "   " + v.info.fsName + "   " + v.info.sizeText));
        }
    }
    for (size_t i = 0; i < driveList_.size(); ++i)
        if (!driveList_[i].readable)
            markUnreadable(driveItems_[i], driveList_[i].reason);

    // Images named on the command line are offered at once, the first one selected.
    size_t first = SIZE_MAX;
    for (const std::string& image : app().imageArguments()) {
        size_t index = addDiskImage(image);
        if (first == SIZE_MAX)
            first = index;
    }
    // addDiskImage already selected each readable image in turn. This puts the selection back on
    // the first one, unless that one is unreadable.
    if (first != SIZE_MAX && driveList_[first].readable)
        selectItem(driveItems_[first]);
    // Run once here so the imaging button is right even when no selection change happened.
    showImageChoice();
    return true;
}

// Imaging is offered for a readable drive, image or volume.
void Physical_DriveDialog::showImageChoice() {
    const DriveEntry* drive = selectedDrive();
    // A drive or image must be readable. A selected volume enables imaging whatever its readable
    // flag says.
    imageDrive_->setEnabled((drive && drive->readable) || selectedVolume());
}

// The item data is set to the size before the push, which is the new entry's index. Both vectors
// grow together, so driveItems_[i] stays the item of driveList_[i]. Returns the tree handle, not
// the index.
uint64_t Physical_DriveDialog::appendDrive(DriveEntry entry) {
    TreeItem item = tree_->tree().insertItem(entry.text, 0, 0, drives_);
    tree_->tree().setItemData(item, driveList_.size());
    driveList_.push_back(std::move(entry));
    driveItems_.push_back(item);
    return item;
}

// An item with no widget item is left as it is. Otherwise it is disabled, so it cannot be picked,
// and its tooltip gives the reason.
void Physical_DriveDialog::markUnreadable(uint64_t item, const std::string& reason) {
    QTreeWidgetItem* w = tree_->widgetItem(item);
    if (!w)
        return;
    w->setDisabled(true);
    w->setToolTip(0, QString::fromStdString(unreadableTip(reason)));
}

// Paths are made absolute and lexically normal so one file given two ways is listed once. For
// example, "./a/../disk.img" run from /data becomes "/data/disk.img". If absolute() fails, the
// path is kept as given.
size_t Physical_DriveDialog::addDiskImage(const std::string& path, const std::string& map) {
    std::error_code ec;
    std::filesystem::path p = pathFromUtf8(path);
    std::filesystem::path absolute = std::filesystem::absolute(p, ec);
    std::string device = ec ? path : utf8Path(absolute.lexically_normal());
    // Opened read-only just to learn whether it can be read; closed again at once.
    auto probe = [&device, &map](DriveEntry& e) {
        std::error_code dirError;
        e.mapPath = map;
        FileReadSeek reader;
        e.reason.clear();
        // A folder is checked first, since opening it would succeed and say nothing useful.
        if (std::filesystem::is_directory(pathFromUtf8(device), dirError)) {
            e.readable = false;  // opens fine, but holds no sectors
            e.reason = "it is a folder, not a disk image";
        } else {
            e.readable = reader.open(device);
            if (!e.readable)
                e.reason = reader.lastError == EACCES || reader.lastError == EPERM
                               ? "needs administrator rights (permission denied)"
                               : std::strerror(reader.lastError);
        }
    };
    // The match is on the normalised device path and also covers physical drives. A drive path
    // that matches is only selected, never probed, because only image entries are probed again.
    for (size_t i = 0; i < driveList_.size(); ++i) {
        if (driveList_[i].devicePath == device) {
            // Added again: the file may have appeared, gone or changed rights since.
            if (driveList_[i].image) {
                probe(driveList_[i]);
                if (QTreeWidgetItem* w = tree_->widgetItem(driveItems_[i])) {
                    w->setDisabled(!driveList_[i].readable);
                    // A readable image gets the image tooltip back, replacing the "Cannot be read"
                    // text it may have had before.
                    w->setToolTip(0, QString::fromStdString(driveList_[i].readable ? imageTip(driveList_[i])
                                                                                  : unreadableTip(driveList_[i].reason)));
                }
            }
            if (driveList_[i].readable)
                selectItem(driveItems_[i]);
            return i;
        }
    }
    DriveEntry e;
    e.devicePath = device;
    // The tree shows only the file name, for example "sdb.img" for "/data/sdb.img". When the path
    // has no file name part, the full path is shown instead.
    e.text = p.filename().empty() ? device : utf8Path(p.filename());
    e.image = true;
    probe(e);
    size_t index = driveList_.size();
    uint64_t item = appendDrive(std::move(e));
    // The drives branch is expanded and the tree synced before widgetItem is used, so the new item
    // has a widget item.
    tree_->tree().expandItem(drives_);
    tree_->syncNow();
    if (QTreeWidgetItem* w = tree_->widgetItem(item))
        w->setToolTip(0, QString::fromStdString(imageTip(driveList_[index])));
    // For an unreadable image, markUnreadable replaces the image tooltip just set with the reason.
    if (driveList_[index].readable)
        selectItem(item);
    else
        markUnreadable(item, driveList_[index].reason);
    return index;
}

// Cancelling the file dialog leaves the page unchanged. An unreadable choice is still listed,
// disabled, and the message gives the reason at once.
void Physical_DriveDialog::onAddDiskImage() {
    auto chosen = dialogs().chooseOpenFile("Add Disk Image",
                                          "Disk images|*.img;*.dd;*.raw;*.bin;*.iso;*.hfs|All files|*");
    if (!chosen)
        return;
    size_t index = addDiskImage(chosen->string());
    if (!driveList_[index].readable)
        dialogs().showMessage(chosen->string() + ": " + unreadableTip(driveList_[index].reason));
}

// 0 is the "no item" value, also returned for any index past the end.
uint64_t Physical_DriveDialog::driveItem(size_t index) const {
    return index < driveItems_.size() ? driveItems_[index] : 0;
}

uint64_t Physical_DriveDialog::volumeItem(size_t index) const {
    return index < volumeItems_.size() ? volumeItems_[index] : 0;
}

// Syncs first so that an item inserted just before has a widget item. A handle with no widget item
// clears the selection instead of leaving an earlier entry chosen.
void Physical_DriveDialog::selectItem(uint64_t item) {
    tree_->syncNow();
    if (QTreeWidgetItem* w = tree_->widgetItem(item)) {
        tree_->setCurrentItem(w);
        w->setSelected(true);
        tree_->scrollToItem(w);
    } else {
        tree_->clearSelection();
    }
}

// Only the first selected item counts. Returns 0 when nothing is selected.
uint64_t Physical_DriveDialog::selectedTreeItem() const {
    QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    if (selected.isEmpty())
        return 0;
    return tree_->treeItem(selected.front());
}

// The parent must be the drives root, so a volume item, either root item or nothing selected gives
// null. The stored index is also checked against the list.
const DriveEntry* Physical_DriveDialog::selectedDrive() const {
    TreeItem item = selectedTreeItem();
    const CXHtmlTree& t = tree_->tree();
    if (!item || t.parentItem(item) != drives_)
        return nullptr;
    uint64_t index = t.itemData(item);
    return index < driveList_.size() ? &driveList_[index] : nullptr;
}

const VolumeInfo* Physical_DriveDialog::selectedVolume() const {
    TreeItem item = selectedTreeItem();
    const CXHtmlTree& t = tree_->tree();
    if (!item || t.parentItem(item) != volumes_)
        return nullptr;
    uint64_t index = t.itemData(item);
    return index < volumeList_.size() ? &volumeList_[index].info : nullptr;
}

// Only image entries are passed on, by path, so the elevated copy can list them again; physical
// drives are found again by the copy itself.
void Physical_DriveDialog::restartWithAdministratorRights() {
    std::vector<std::string> images;
    for (const DriveEntry& d : driveList_)
        if (d.image)
            images.push_back(d.devicePath);
    // The new copy must be able to take the instance lock.
    app().releaseInstanceLock();
    // The page stays hidden while the elevated copy runs. If the copy ran, its exit code ends this
    // process. If it did not (nullopt), the lock is retaken and the page shown again.
    hide();
    std::optional<int> code = sources_.runElevated
                                  ? sources_.runElevated(images)
                                  : runWithAdministratorRights(ownExecutablePath(), images);
    if (code) {
        app().exitProcess(*code);
        return;
    }
    app().retakeInstanceLock();
    show();
    dialogs().showMessage("Velmora did not get administrator rights, so the disks of this computer stay closed. "
                          "Disk images can still be opened.",
                          UserDialogs::Icon::Warning);
}

// The choice is made from the trimmed text of the parent item. A root item, whose parent is
// kTreeRoot, or a stale handle rejected by exists() leaves parentText empty and ends in the
// closing message.
void Physical_DriveDialog::onNext() {
    TreeItem item = selectedTreeItem();
    CXHtmlTree& t = tree_->tree();
    std::string parentText;
    if (item && t.exists(item) && t.parentItem(item) != kTreeRoot)
        parentText = trimLeft(t.itemText(t.parentItem(item)));

    // Whatever was chosen, the next path starts with a fresh reader.
    session().reader = std::make_unique<FileReadSeek>(&dialogs());
    session().previousPageId = kDriveSelection;

    if (parentText == "VOLUMES:") {
        const VolumeInfo* volume = selectedVolume();
        if (volume) {
            // A volume is read through its own device path with no rescue map.
            session().reader = makeSourceReader(volume->volumeId, &dialogs()).reader;
            session().isVolume = true;
            auto* page = new VolumeOperations(app(), this);
            page->setVolume(*volume, QString::fromStdString(t.itemText(item)));
            showSuccessor(page);
            return;
        }
    } else if (parentText == "PHYSICAL DRIVES:") {
        const DriveEntry* drive = selectedDrive();
        if (drive) {
            // The map chosen apart is passed on. When mapPath is empty, makeSourceReader is given
            // that empty map.
            SourceReader source = makeSourceReader(drive->devicePath, &dialogs(), drive->mapPath);
            // Without its map the image's unrescued sectors would read as zeros, as if sound.
            if (!source.mapError.empty())
                dialogs().showMessage("The rescue map of " + drive->devicePath + " cannot be used (" + source.mapError +
                                          "). The image is read without it: sectors that were not rescued read as "
                                          "zeros.",
                                      UserDialogs::Icon::Warning);
            session().reader = std::move(source.reader);
            session().isVolume = false;
            auto* page = new DriveParsingModes(app(), this);
            page->setDrive(drive->devicePath, drive->text, drive->mapPath);
            showSuccessor(page);
            return;
        }
    }
    dialogs().showMessage("Please select a volume or a drive..", UserDialogs::Icon::Information);
}

// When a drive is selected but unreadable, selectedVolume gives null for that same item, so the
// user gets the message.
void Physical_DriveDialog::onImageDrive() {
    ImageDriveDlg::Source source;
    if (const DriveEntry* drive = selectedDrive(); drive && drive->readable) {
        source.devicePath = drive->devicePath;
        source.text = drive->text;
    } else if (const VolumeInfo* volume = selectedVolume()) {
        source.devicePath = volume->volumeId;
        source.text = volume->volumeName;
    } else {
        dialogs().showMessage("Please select a volume or a drive..", UserDialogs::Icon::Information);
        return;
    }
    showSuccessor(new ImageDriveDlg(app(), this, source));
}

// addDiskImage lists and selects the image, so the onNext below goes on with it. When another page
// was showing, this page takes over its window before that page is hidden.
void Physical_DriveDialog::continueWithImage(const std::string& image, const std::string& map, QWidget* from) {
    size_t index = addDiskImage(image, map);
    if (from && from != this) {
        takeOverWindow(this, from);
        show();
        from->hide();
    } else {
        show();
    }
    if (index < driveList_.size() && driveList_[index].readable)
        onNext();
    else
        dialogs().showMessage(image + ": " + unreadableTip(index < driveList_.size() ? driveList_[index].reason : ""));
}

} // namespace velmora
