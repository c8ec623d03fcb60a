/*
 * Implements the application object: a global pointer to the live instance, a dialog service taken
 * from the options or owned here, the exit path, the settings object, and run(). run() resets the
 * session, refuses to continue when another instance holds the lock, builds the first page and
 * blocks in a local event loop until that page finishes.
 */
#include "app/CKestrumApp.h"

#include "app/Physical_DriveDialog.h"
#include "app/QtDialogs.h"
#include "app/WizardPage.h"

#include <QApplication>
#include <QEventLoop>

#include <cstdio>
#include <cstdlib>

namespace velmora {

namespace {
// Set by the constructor and cleared by the destructor only while it still points at that object.
CKestrumApp* g_app = nullptr;
}

// lock_ is declared after options_, so options_.lockName has already been moved in when the lock
// is made from it.
CKestrumApp::CKestrumApp(AppOptions options) : options_(std::move(options)), lock_(options_.lockName) {
    if (options_.dialogs) {
        dialogs_ = options_.dialogs;
    } else {
        ownDialogs_ = std::make_unique<QtUserDialogs>();
        dialogs_ = ownDialogs_.get();
    }
    g_app = this;
}

CKestrumApp::~CKestrumApp() {
    if (g_app == this)
        g_app = nullptr;
}

CKestrumApp* CKestrumApp::instance() { return g_app; }

void CKestrumApp::exitProcess(int code) {
    // A supplied exit hook replaces the real exit completely; the process keeps running after it
    // returns.
    if (options_.exitProcess) {
        options_.exitProcess(code);
        return;
    }
    // At once, as the user asked: no teardown of pages or workers that may be mid-way.
    std::fflush(nullptr);
    std::_Exit(code);
}

QSettings& CKestrumApp::settings() {
    // Made lazily, with the same profile run() uses.
    if (!settings_)
        settings_ = std::make_unique<QSettings>(QStringLiteral("Rendlewick"), QStringLiteral("Velmora"));
    return *settings_;
}

int CKestrumApp::run() {
    session.rootLabel = "ROOT";
    session.isVolume = false;
    session.totalSectors = 0;
    QCoreApplication::setOrganizationName(QStringLiteral("Rendlewick"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
    // Replaces any settings object that settings() made earlier.
    settings_ = std::make_unique<QSettings>(QStringLiteral("Rendlewick"), QStringLiteral("Velmora"));

    if (lock_.alreadyExists()) {
        dialogs_->showMessage("Another instance of application is already running",
                              UserDialogs::Icon::Information);
        return 0;
    }

    WizardPage* page = options_.firstPage ? options_.firstPage(*this) : new Physical_DriveDialog(*this, nullptr);
    if (!page)
        return 0;
    session.driveFormatted = false;
    session.searchPattern.clear();
    // Hidden pages must not end the program; only the first page's end does.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        app->setQuitOnLastWindowClosed(false);
    int result = 0;
    // When initPage fails, the page is deleted without ever being shown.
    if (page->initPage()) {
        QEventLoop loop;
        QObject::connect(page, &QDialog::finished, &loop, [&](int r) {
            result = r;
            loop.quit();
        });
        page->show();
        // Blocks until the page emits finished, which quits this loop.
        loop.exec();
    }
    delete page;
    (void)result;
    return 0;
}

} // namespace velmora
