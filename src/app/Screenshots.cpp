// Renders the pages that exist to PNG files:
//   velmora-screenshots OUTPUT_FOLDER [DISK_IMAGE [PREVIEW_VOLUME]]
// With a disk image, the wizard is walked on it from the drive list to the recovery mode. With
// a FAT volume image holding photo.jpg, utf8.txt and data.bin, the results page previews them.
#include "app/AdvanceOptions.h"
#include "app/CKestrumApp.h"
#include "app/CSysInfoAboutDlg.h"
#include "app/DriveParsingModes.h"
#include "app/ImageDriveDlg.h"
#include "app/ParceModeNtfsDlg.h"
#include "app/Physical_DriveDialog.h"
#include "app/PopulateDriveDlg.h"
#include "app/PreviewPane.h"
#include "app/RawRecoveryDialog.h"
#include "app/VolumeOperations.h"
#include "app/VolumeScanDlg.h"
#include "app/WizardRoutes.h"
#include "disk/readWriteInterface.h"
#include "partition/Partition.h"
#include "ui/CCheckListCtrl.h"
#include "ui/CXHtmlTreeWidget.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSplitter>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cstdio>
#include <filesystem>
#include <functional>

using namespace velmora;

namespace {

bool save(QWidget* w, const QString& dir, const char* name) {
    if (!w->testAttribute(Qt::WA_Resized))
        w->adjustSize();
    w->show();
    QCoreApplication::processEvents();
    QString path = dir + QLatin1Char('/') + QLatin1String(name);
    bool ok = w->grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

// Next on the drive page with the image selected, then on through the pages of a drive,
// one picture each; and the page of a mounted volume.
void settle(const std::function<void()>& wait) {
    wait();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
}

bool wizardPages(CKestrumApp& app, ScriptedDialogs& dialogs, Physical_DriveDialog& drives, const QString& dir,
                 const std::string& image) {
    bool ok = true;
    // Saves made for the pictures go to a folder of their own, removed at the end.
    QTemporaryDir saved;
    const std::filesystem::path out = saved.path().toStdString();
    auto press = [](QWidget* page, const char* id) {
        if (auto* b = page->findChild<QPushButton*>(QLatin1String(id)))
            b->click();
    };
    press(&drives, "1003");
    auto* modes = qobject_cast<DriveParsingModes*>(drives.successor());
    if (!modes)
        return false;
    ok &= save(modes, dir, "drive-parsing-modes.png");
    press(modes, "1229");
    auto* list = qobject_cast<PopulateDriveDlg*>(modes->successor());
    if (!list)
        return false;
    list->clickRow(0);
    ok &= save(list, dir, "partition-list.png");
    press(list, "1046");
    auto* mode = qobject_cast<ParceModeNtfsDlg*>(list->successor());
    if (!mode)
        return false;
    if (auto* advanced = mode->findChild<QRadioButton*>(QStringLiteral("1048")))
        advanced->click();
    ok &= save(mode, dir, "recovery-mode.png");

    // Standard scan of the chosen volume, one folder opened.
    if (auto* standard = mode->findChild<QRadioButton*>(QStringLiteral("1047")))
        standard->click();
    installWizardRoutes();
    press(mode, "1053");
    if (auto* results = qobject_cast<VolumeScanDlg*>(mode->successor())) {
        results->waitForWorker();
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
        CXHtmlTree& tree = results->resultTree();
        for (TreeItem item : tree.children(results->browser()->root()))
            if (tree.itemText(item) == "Documents") {
                results->browser()->fillChildren(item);
                results->labelClicked(item);
                if (auto* w = results->treeWidget()->widgetItem(item))
                    w->setExpanded(true);
            }
        results->treeWidget()->syncNow();
        ok &= save(results, dir, "scan-results.png");

        // A save that skips the deleted files, and its summary.
        for (TreeItem item : tree.children(results->browser()->root()))
            if (tree.itemText(item) == "Documents" || tree.itemText(item) == "Old Projects")
                tree.setCheck(item, true);
        dialogs.folder = out;
        dialogs.answers = {false};
        results->savePressed();
        settle([&] { results->waitForWorker(); });
        ok &= save(results, dir, "save-summary.png");

        // Search results over the whole volume.
        if (auto* pattern = results->findChild<QLineEdit*>(QStringLiteral("1319")))
            pattern->setText(QStringLiteral("txt|csv"));
        results->searchPressed();
        settle([&] { results->waitForWorker(); });
        ok &= save(results, dir, "search-results.png");
    } else {
        ok = false;
    }

    // The advance options page after its search.
    if (auto* advanced = mode->findChild<QRadioButton*>(QStringLiteral("1048")))
        advanced->click();
    press(mode, "1053");
    if (auto* options = qobject_cast<advanceOptions*>(mode->successor())) {
        settle([&] { options->waitForWorker(); });
        ok &= save(options, dir, "advance-options.png");
    } else {
        ok = false;
    }

    // The raw recovery page: the volume's row treated as RAW, parsed and one category saved.
    list->clickRow(0);
    if (auto* custom = list->findChild<QCheckBox*>(QStringLiteral("1131")))
        custom->setChecked(true);
    if (auto* treatAs = list->findChild<QComboBox*>(QStringLiteral("1152")))
        treatAs->setCurrentIndex(treatAs->findText(QStringLiteral("RAW")));
    press(list, "1046");
    if (auto* raw = qobject_cast<RawRecoveryDialog*>(list->successor())) {
        press(raw, "1238");
        settle([&] { raw->waitForWorker(); });
        CXHtmlTree& tree = raw->resultTree();
        TreeItem shown = kTreeRoot;
        for (TreeItem category : tree.children(raw->rootItem()))
            if (tree.itemHasChildren(category) && shown == kTreeRoot)
                shown = category;
        if (shown != kTreeRoot) {
            tree.setCheck(shown, true);
            dialogs.folder = out;
            press(raw, "1252");
            settle([&] { raw->waitForWorker(); });
            raw->labelClicked(shown);
        }
        ok &= save(raw, dir, "raw-recovery.png");
    } else {
        ok = false;
    }

    // The volume information page, on the sample's first volume as if it were mounted.
    FileReadSeek reader;
    if (!reader.open(image))
        return false;
    auto volumes = Partition::listVolumes(reader, false);
    if (volumes.empty())
        return false;
    VolumeInfo volume = volumes.front();
    volume.volumeName = image;
    volume.volumeId = image;
    auto* info = new VolumeOperations(app, &drives);
    info->setPreviousPageId(130);
    info->setVolume(volume, QString::fromStdString(image));
    info->initPage();
    ok &= save(info, dir, "volume-information.png");
    delete info;

    // "Image this drive..." on the drive page: the files chosen, then the finished run. Last,
    // as the imaging page replaces the pages opened above.
    press(&drives, "imageDrive");
    if (auto* imaging = qobject_cast<ImageDriveDlg*>(drives.successor())) {
        imaging->setImageFile((out / "sample-disk-copy.img").string());
        ok &= save(imaging, dir, "image-drive.png");
        press(imaging, "startImaging");
        settle([&] { imaging->waitForWorker(); });
        ok &= save(imaging, dir, "imaging.png");
    } else {
        ok = false;
    }
    return ok;
}

// The results page on a volume of pictures, texts and binary files, one preview each.
bool previewPages(CKestrumApp& app, const QString& dir, const std::string& image) {
    auto reader = std::make_unique<FileReadSeek>();
    if (!reader->open(image))
        return false;
    VolumeInfo volume;
    volume.fsName = "FAT16";
    volume.volumeId = "0";
    volume.volumeName = std::filesystem::path(image).filename().string();
    volume.sizeBytes = reader->length;
    volume.sizeText = std::to_string(reader->length >> 20);
    app.session.reader = std::move(reader);
    app.session.isVolume = false;
    VolumeScanDlg page(app, nullptr, volume, 1);
    page.setPreviewShown(true);
    if (!page.initPage())
        return false;
    settle([&] { page.waitForWorker(); });
    if (!page.browser())
        return false;
    page.labelClicked(page.browser()->root());
    bool ok = true;
    CCheckListCtrl* list = page.fileList();
    for (auto [file, picture] : {std::pair{"photo.jpg", "preview-picture.png"}, std::pair{"utf8.txt", "preview-text.png"},
                                 std::pair{"data.bin", "preview-hex.png"}}) {
        int row = -1;
        for (int r = 0; r < list->itemCount(); ++r)
            if (list->itemText(r, 0) == QLatin1String(file))
                row = r;
        if (row < 0)
            return false;
        list->setCurrentItem(list->topLevelItem(row));
        page.previewPane()->waitForPreview();
        settle([] {});
        ok &= save(&page, dir, picture);
    }

    // The raw recovery page on the same volume: the pictures found by their signatures.
    RawRecoveryDialog raw(app, nullptr, volume);
    raw.setPreviewShown(true);
    raw.initPage();
    if (auto* parse = raw.findChild<QPushButton*>(QStringLiteral("1238")))
        parse->click();
    settle([&] { raw.waitForWorker(); });
    CXHtmlTree& tree = raw.resultTree();
    for (TreeItem category : tree.children(raw.rootItem()))
        if (tree.itemText(category).rfind("Images", 0) == 0) {
            raw.labelClicked(category);
            raw.fileList()->setCurrentCell(0, 0);
            raw.previewPane()->waitForPreview();
            settle([] {});
            return save(&raw, dir, "raw-preview.png") && ok;
        }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    ScriptedDialogs dialogs;
    AppOptions options;
    options.lockName = "velmora-screenshots";
    options.dialogs = &dialogs;
    options.exitProcess = [](int) {};
    CKestrumApp app(std::move(options));
    QApplication qt(argc, argv);
    // The pictures show the pages as a first start does, whatever this machine's profile says.
    QTemporaryDir profile;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, profile.path());
    ensureIconTheme();
    QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
    QDir().mkpath(dir);
    bool ok = true;

    CSysInfoAboutDlg about(app);
    ok &= save(&about, dir, "about.png");

    if (argc > 2)
        app.setImageArguments({argv[2]});
    Physical_DriveDialog drives(app, nullptr);
    drives.initPage();
    ok &= save(&drives, dir, "drive-selection.png");

    // The Help menu, dropped down over the page.
    {
        auto* help = drives.findChild<QPushButton*>(QStringLiteral("1326"));
        QMenu* menu = help->menu();
        QPoint at = help->mapTo(&drives, QPoint(0, help->height()));
        menu->popup(help->mapToGlobal(QPoint(0, help->height())));
        QCoreApplication::processEvents();
        QPixmap page = drives.grab();
        QPixmap dropped = menu->grab();
        QPixmap canvas(page.width(), std::max(page.height(), at.y() + dropped.height()));
        canvas.fill(drives.palette().window().color());
        QPainter p(&canvas);
        p.drawPixmap(0, 0, page);
        p.drawPixmap(at.x(), std::min(at.y(), canvas.height() - dropped.height()), dropped);
        p.end();
        menu->hide();
        QString path = dir + QStringLiteral("/help-menu.png");
        bool saved = canvas.save(path);
        std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
        ok &= saved;
    }

    if (argc > 2)
        ok &= wizardPages(app, dialogs, drives, dir, argv[2]);
    if (argc > 3)
        ok &= previewPages(app, dir, argv[3]);
    return ok ? 0 : 1;
}
