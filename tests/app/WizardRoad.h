// The start of a road through the wizard as a user takes it, for the GUI road tests: the
// application on one image (as given on the command line) with scripted dialogs, the drive page
// without the machine's own drives, and Next to the recovery mode page.
#pragma once

#include "QtTestApp.h"
#include "Fixtures.h"

#include "app/CKestrumApp.h"
#include "app/DriveParsingModes.h"
#include "app/Physical_DriveDialog.h"
#include "app/WizardRoutes.h"

#include <QCoreApplication>
#include <QPushButton>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace velmora::test {

template <typename T> T* child(QWidget* page, const char* id) {
    T* w = page ? page->findChild<T*>(QLatin1String(id)) : nullptr;
    EXPECT_NE(w, nullptr) << "no control " << id;
    return w;
}

template <typename T> T* successorOf(WizardPage* page) {
    return page ? qobject_cast<T*>(page->successor()) : nullptr;
}

inline void press(QWidget* page, const char* id) {
    if (auto* b = child<QPushButton>(page, id))
        b->click();
}

inline void settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// `volume` as the one partition (starting at 1 MiB, of `type`) of a new MBR disk image `disk`.
inline std::filesystem::path inMbrDisk(const std::filesystem::path& volume, const std::filesystem::path& disk,
                                       const char* type = "83") {
    std::string size = std::to_string(std::filesystem::file_size(volume) / 1048576 + 2) + "M";
    EXPECT_EQ(run("truncate -s " + size + " '" + disk.string() + "' && echo 'start=2048, type=" + type +
                  "' | sfdisk -q '" + disk.string() + "' && dd if='" + volume.string() + "' of='" + disk.string() +
                  "' bs=1M seek=1 conv=notrunc,sparse status=none"),
              0);
    return disk;
}

class WizardRoad {
public:
    // `name` keeps the single-instance lock of this road apart from others in the process.
    WizardRoad(const std::filesystem::path& image, const std::string& name) {
        qtApp();
        AppOptions o;
        o.lockName = name + "-" + std::to_string(getpid());
        o.dialogs = &dialogs;
        o.exitProcess = [](int) {};
        app_ = std::make_unique<CKestrumApp>(std::move(o));
        installWizardRoutes();
        app_->setImageArguments({image.string()});
        drives_ = std::make_unique<Physical_DriveDialog>(*app_, nullptr);
        drives_->setSources({[] { return std::vector<PhysicalDrive>{}; }, [] { return std::vector<MountedVolume>{}; }});
    }
    ~WizardRoad() {
        drives_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        app_.reset();
    }

    // Next on the drive page: the page that chooses partition table or search (null when the
    // drive page did not start).
    DriveParsingModes* modesPage() {
        if (!drives_->initPage())
            return nullptr;
        press(drives_.get(), "1003");
        return successorOf<DriveParsingModes>(drives_.get());
    }

    CKestrumApp& app() { return *app_; }
    Physical_DriveDialog& drivePage() { return *drives_; }

    ScriptedDialogs dialogs;

private:
    std::unique_ptr<CKestrumApp> app_;
    std::unique_ptr<Physical_DriveDialog> drives_;
};

} // namespace velmora::test
