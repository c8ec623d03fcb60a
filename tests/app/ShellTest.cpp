/*
 * Tests for the application shell, each run against a CKestrumApp built with ScriptedDialogs so
 * that messages, answers and opened links are recorded rather than shown. They cover refusing a
 * second instance through the single-instance lock, the drive page and its hand-over to a copy
 * with administrator rights, the environment passed to that copy, keys and the close question, the
 * help menu and about box, successor pages, and message boxes raised from worker threads.
 * test::qtApp() is called before any widget is made. Controls are looked up by their numeric
 * object names.
 */
#include "QtTestApp.h"

#include "app/AdminRights.h"
#include "app/AppResources.h"
#include "app/CKestrumApp.h"
#include "app/CSysInfoAboutDlg.h"
#include "app/Physical_DriveDialog.h"
#include "app/QtDialogs.h"
#include "app/WizardPage.h"
#include "ui/CXHtmlTreeWidget.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace velmora;

namespace {

// The process id keeps test processes running side by side from sharing a lock. Tests append a
// suffix when a second CKestrumApp in the same process needs its own name.
std::string lockName() { return "shell-test-" + std::to_string(getpid()); }

// A page with a Next button, like every wizard page.
class DemoPage : public WizardPage {
public:
    // initOk is what initPage() reports, so a test can build a successor page whose setup fails.
    DemoPage(int id, CKestrumApp& app, QWidget* parent, bool initOk = true)
        : WizardPage(id, app, parent), initOk_(initOk) {
        next = makeImageButton(1003, QStringLiteral("Next"), QStyle::SP_ArrowForward);
        // Counting clicks lets a test prove that Enter or Escape never activated Next, while Space
        // did.
        connect(next, &QPushButton::clicked, this, [this] { ++nextClicks; });
        // Spreads the help, close and Next buttons over the 300×100 page, so a mouse click at one
        // button's centre cannot land on another.
        helpButton()->move(0, 40);
        closeButton()->move(100, 40);
        resize(300, 100);
    }
    bool initPage() override { return initOk_; }
    QPushButton* next;
    int nextClicks = 0;

private:
    bool initOk_;
};

class Shell : public ::testing::Test {
protected:
    // Instead of ending the process, exitProcess records each exit code so tests can compare it.
    // The app is built last because it keeps a pointer to dialogs.
    Shell() {
        test::qtApp();
        AppOptions o;
        o.lockName = lockName();
        o.dialogs = &dialogs;
        o.exitProcess = [this](int code) { exitCodes.push_back(code); };
        app = std::make_unique<CKestrumApp>(std::move(o));
    }
    // Declaration order matters here: members are destroyed in reverse order, so app goes before
    // the dialogs and exitCodes its hooks refer to.
    ScriptedDialogs dialogs;
    std::vector<int> exitCodes;
    std::unique_ptr<CKestrumApp> app;
};

// Runs `check` on the modal dialog that `open` shows, then closes it.
template <typename Open, typename Check>
void withModal(Open open, Check check) {
    bool seen = false;
    // The zero-delay timer is queued before open() blocks in the modal's own event loop. That loop
    // then fires it while the dialog is the active modal widget.
    QTimer::singleShot(0, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        seen = modal != nullptr;
        if (modal) {
            check(modal);
            // check may already have closed the box. The cast assumes every modal shown here is a
            // QDialog.
            if (modal->isVisible())
                static_cast<QDialog*>(modal)->reject();
        }
    });
    open();
    EXPECT_TRUE(seen) << "no modal dialog was shown";
}

} // namespace

TEST(Startup, SecondInstanceIsRefusedWithoutAPage) {
    test::qtApp();
    // Taking the lock first makes this process look like an instance that is already running to
    // the app built with the same name.
    SingleInstanceLock running(lockName() + "-2nd");
    ScriptedDialogs dialogs;
    bool pageBuilt = false;
    AppOptions o;
    o.lockName = lockName() + "-2nd";
    o.dialogs = &dialogs;
    o.firstPage = [&](CKestrumApp&) -> WizardPage* {
        pageBuilt = true;
        return nullptr;
    };
    CKestrumApp second(std::move(o));
    EXPECT_TRUE(second.anotherInstanceRunning());
    // run() returns 0 without ever calling firstPage, and shows exactly one message.
    EXPECT_EQ(second.run(), 0);
    EXPECT_FALSE(pageBuilt);
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Another instance of application is already running"});
}

TEST_F(Shell, FirstInstanceRunsTheDrivePageUntilItEnds) {
    QPointer<Physical_DriveDialog> shown;
    AppOptions o;
    o.lockName = lockName() + "-first";
    o.dialogs = &dialogs;
    o.firstPage = [&](CKestrumApp& a) -> WizardPage* {
        auto* page = new Physical_DriveDialog(a, nullptr);
        shown = page;
        // Ending the page on the first pass of the event loop lets run() return at once. QPointer
        // then shows the page was deleted.
        QTimer::singleShot(0, page, [page] { page->done(0); });
        return page;
    };
    CKestrumApp first(std::move(o));
    // These leftovers are set before run() so the checks below prove that run() resets the
    // session.
    first.session.driveFormatted = true;
    first.session.searchPattern = "left over";
    EXPECT_FALSE(first.anotherInstanceRunning());
    EXPECT_EQ(first.run(), 0);
    EXPECT_TRUE(shown.isNull()); // destroyed when it ended
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(first.session.rootLabel, "ROOT");
    EXPECT_FALSE(first.session.driveFormatted);
    EXPECT_TRUE(first.session.searchPattern.empty());
    EXPECT_EQ(first.settings().organizationName(), QStringLiteral("Rendlewick"));
}

TEST_F(Shell, DrivePageShowsItsControls) {
    Physical_DriveDialog page(*app, nullptr);
    ASSERT_TRUE(page.initPage());
    EXPECT_EQ(page.objectName(), QStringLiteral("130"));
    EXPECT_EQ(page.windowTitle(), QStringLiteral("Velmora"));
    auto* tree = page.findChild<CXHtmlTreeWidget*>(QStringLiteral("1022"));
    ASSERT_NE(tree, nullptr);
    // The tree model has exactly two root entries, the volumes heading and the physical drives
    // heading, both of which are also top-level widget items.
    auto roots = tree->tree().children(kTreeRoot);
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(tree->tree().itemText(roots[0]), "     VOLUMES:");
    EXPECT_EQ(tree->tree().itemText(roots[1]), "     PHYSICAL DRIVES:");
    EXPECT_EQ(tree->topLevelItemCount(), 2);
    for (const char* id : {"1326", "1003", "2"})
        EXPECT_NE(page.findChild<QPushButton*>(QLatin1String(id)), nullptr) << id;
}

// Without root the page says why the disks are missing and hands over to a copy with the
// rights, passing the images on; when the rights are refused it stays, still usable.
TEST_F(Shell, DrivePageOffersAdministratorRights) {
    struct Case {
        // A value of 0 means the copy with rights ran and exited with 0. nullopt means the rights
        // were refused, so no copy ran.
        std::optional<int> childExit;
    };
    for (Case c : {Case{0}, Case{std::nullopt}}) {
        dialogs.messages.clear();
        exitCodes.clear();
        // The forced answer is first "has rights", to check the notice stays hidden, then "no
        // rights". nullopt at the end returns to the real check.
        setAdministratorRightsForTest(true);
        {
            Physical_DriveDialog root(*app, nullptr);
            // Empty drive and volume listers keep the machine's own disks out of the test. The
            // empty third slot means no restart runner.
            root.setSources({[] { return std::vector<PhysicalDrive>{}; }, [] { return std::vector<MountedVolume>{}; }, {}});
            ASSERT_TRUE(root.initPage());
            EXPECT_TRUE(root.findChild<QWidget*>(QStringLiteral("administratorRights"))->isHidden());
        }
        setAdministratorRightsForTest(false);
        Physical_DriveDialog page(*app, nullptr);
        std::vector<std::string> passed;
        bool lockFreeDuringRun = false;
        std::string name = lockName();
        page.setSources({[] { return std::vector<PhysicalDrive>{}; }, [] { return std::vector<MountedVolume>{}; },
                         [&](const std::vector<std::string>& images) {
                             passed = images;
                             // The temporary lock is taken and dropped within this expression. It
                             // can only be held if the page released the app's lock before
                             // starting the copy.
                             lockFreeDuringRun = SingleInstanceLock(name).held();
                             return c.childExit;
                         }});
        ASSERT_TRUE(page.initPage());
        page.addDiskImage("/nonexistent/disk.img");
        page.show();
        EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("administratorRights"))->isHidden());
        page.findChild<QPushButton*>(QStringLiteral("restartWithRights"))->click();
        EXPECT_EQ(passed, std::vector<std::string>{"/nonexistent/disk.img"});
        EXPECT_TRUE(lockFreeDuringRun);
        // When a copy ran, its exit code goes to exitProcess with no message. When refused, the
        // page stays, retakes the lock and shows one explanation.
        if (c.childExit) {
            EXPECT_EQ(exitCodes, std::vector<int>{*c.childExit});
            EXPECT_TRUE(dialogs.messages.empty());
        } else {
            EXPECT_TRUE(exitCodes.empty());
            EXPECT_TRUE(page.isVisible());
            EXPECT_FALSE(SingleInstanceLock(name).held()) << "the lock is ours again";
            ASSERT_EQ(dialogs.messages.size(), 1u);
        }
        setAdministratorRightsForTest(std::nullopt);
    }
}

// Only the display and look variables cross over to the program run as root.
TEST(AdministratorRights, UserEnvironmentTravelsAsArgumentsOfKnownNamesOnly) {
    // Each known variable becomes one argument, "--user-env=NAME=VALUE", for the copy run as root.
    setenv("DISPLAY", ":7", 1);
    setenv("QT_STYLE_OVERRIDE", "fusion", 1);
    auto args = userEnvironmentArguments();
    EXPECT_NE(std::find(args.begin(), args.end(), "--user-env=DISPLAY=:7"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "--user-env=QT_STYLE_OVERRIDE=fusion"), args.end());
    unsetenv("DISPLAY");
    unsetenv("QT_STYLE_OVERRIDE");
    unsetenv("LD_PRELOAD");
    // Image arguments are mixed with environment ones. Applying removes every --user-env argument
    // but sets only known names. The value is split at the first '=', so "a=b" survives whole.
    std::vector<std::string> given = {"a.img", "--user-env=DISPLAY=:9", "--user-env=LD_PRELOAD=/tmp/x.so",
                                      "--user-env=QT_STYLE_OVERRIDE=a=b", "b.img"};
    applyUserEnvironmentArguments(given);
    EXPECT_EQ(given, (std::vector<std::string>{"a.img", "b.img"}));
    EXPECT_STREQ(getenv("DISPLAY"), ":9");
    EXPECT_STREQ(getenv("QT_STYLE_OVERRIDE"), "a=b");
    // LD_PRELOAD was unset above, so null here proves its argument was dropped rather than
    // applied.
    EXPECT_EQ(getenv("LD_PRELOAD"), nullptr);
    unsetenv("DISPLAY");
    unsetenv("QT_STYLE_OVERRIDE");
}

TEST_F(Shell, EnterAndEscapeChangeNothing) {
    DemoPage page(130, *app, nullptr);
    page.show();
    page.activateWindow();
    // Each key goes both to the focused Next button and to the page itself.
    for (QWidget* focus : {static_cast<QWidget*>(page.next), static_cast<QWidget*>(&page)}) {
        focus->setFocus();
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
            QTest::keyClick(focus, key);
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(page.isVisible());
    EXPECT_EQ(page.nextClicks, 0);
    // A result of 0 means the dialog was neither accepted nor rejected by the keys.
    EXPECT_EQ(page.result(), 0);
    EXPECT_TRUE(dialogs.messages.empty()); // not even the close question
    // Other keys still reach the controls.
    page.next->setFocus();
    QTest::keyClick(page.next, Qt::Key_Space);
    EXPECT_EQ(page.nextClicks, 1);
}

TEST_F(Shell, CloseAsksAndNoLeavesThePage) {
    DemoPage page(134, *app, nullptr);
    page.show();
    auto* close = page.findChild<QPushButton*>(QStringLiteral("2"));
    ASSERT_NE(close, nullptr);
    // ScriptedDialogs takes answers from this list in order. false answers No to the close
    // question.
    dialogs.answers = {false};
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Do you want to Close Application ?"});
    EXPECT_TRUE(page.isVisible());
    EXPECT_TRUE(exitCodes.empty());
    EXPECT_TRUE(dialogs.urls.empty());

    // The title bar's close button asks the same question.
    dialogs.answers = {false};
    // close() goes through the page's close event, which asks the same question.
    page.close();
    EXPECT_EQ(dialogs.messages.size(), 2u);
    EXPECT_TRUE(page.isVisible());

    dialogs.answers = {true};
    QTest::mouseClick(close, Qt::LeftButton);
    // Yes ends with exit code 0 and opens the product page.
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(dialogs.urls, std::vector<std::string>{productPageUrl()});
}

TEST_F(Shell, HelpMenuOpensLocalPagesAndTheAboutBox) {
    DemoPage page(136, *app, nullptr);
    page.show();
    auto* help = page.findChild<QPushButton*>(QStringLiteral("1326"));
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->text(), QStringLiteral("Help"));
    ASSERT_NE(help->menu(), nullptr);
    QStringList texts;
    for (QAction* a : help->menu()->actions())
        texts << a->text() + QLatin1Char('=') + a->objectName();
    // Each entry is text=objectName in menu order: Help, About, then Software Webpage.
    EXPECT_EQ(texts, (QStringList{"Help=32771", "About=32775", "Software Webpage=32774"}));

    help->menu()->findChild<QAction*>(QStringLiteral("32771"))->trigger();
    help->menu()->findChild<QAction*>(QStringLiteral("32774"))->trigger();
    ASSERT_EQ(dialogs.urls.size(), 2u);
    // Both are pages shipped with the program, nothing remote.
    for (const std::string& u : dialogs.urls) {
        QUrl url(QString::fromStdString(u));
        EXPECT_TRUE(url.isLocalFile()) << u;
        EXPECT_TRUE(QFileInfo::exists(url.toLocalFile())) << u;
    }
    EXPECT_TRUE(QString::fromStdString(dialogs.urls[0]).endsWith("help.html"));
    EXPECT_TRUE(QString::fromStdString(dialogs.urls[1]).endsWith("product.html"));

    // About is modal, so the check runs from inside the box's own event loop.
    withModal([&] { help->menu()->findChild<QAction*>(QStringLiteral("32775"))->trigger(); },
              [&](QWidget* box) {
                  EXPECT_NE(qobject_cast<CSysInfoAboutDlg*>(box), nullptr);
                  EXPECT_EQ(box->objectName(), QStringLiteral("100"));
                  EXPECT_EQ(box->windowTitle(), QStringLiteral("Velmora"));
                  auto* title = box->findChild<QLabel*>(QStringLiteral("1027"));
                  ASSERT_NE(title, nullptr);
                  EXPECT_EQ(title->text(), QStringLiteral("Velmora"));
                  EXPECT_TRUE(title->font().bold());
                  EXPECT_FALSE(box->findChild<QLabel*>(QStringLiteral("1026"))->text().isEmpty());
                  struct Link {
                      const char* id;
                      const char* tip;
                  } links[] = {{"1229", "Company website"},
                               {"1003", "Support email address"},
                               {"1010", "Sales email address"}};
                  for (auto& l : links) {
                      auto* b = box->findChild<QPushButton*>(QLatin1String(l.id));
                      ASSERT_NE(b, nullptr) << l.id;
                      EXPECT_EQ(b->toolTip(), QLatin1String(l.tip));
                      // Each link click appends one URL to dialogs.urls. This gives indices 2 to 4
                      // below, after the help and product pages opened earlier.
                      QTest::mouseClick(b, Qt::LeftButton);
                  }
                  // Enter and Escape leave the box open; OK closes it.
                  QTest::keyClick(box, Qt::Key_Escape);
                  QTest::keyClick(box, Qt::Key_Return);
                  EXPECT_TRUE(box->isVisible());
                  QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("1")), Qt::LeftButton);
                  EXPECT_FALSE(box->isVisible());
              });
    ASSERT_EQ(dialogs.urls.size(), 5u);
    EXPECT_EQ(dialogs.urls[2], productPageUrl());
    EXPECT_EQ(dialogs.urls[3], supportMailUrl());
    EXPECT_EQ(dialogs.urls[4], salesMailUrl());
    EXPECT_TRUE(page.isVisible());
}

TEST_F(Shell, NextBuildsASuccessorAndBackDestroysIt) {
    DemoPage first(130, *app, nullptr);
    first.show();
    QPointer<DemoPage> second = new DemoPage(152, *app, &first);
    // The successor is a separate window even though the creator is its parent. It is shown while
    // the creator hides, and it records the creator's id 130 as its previous page.
    ASSERT_TRUE(first.showSuccessor(second));
    EXPECT_TRUE(second->isVisible());
    EXPECT_FALSE(first.isVisible());
    EXPECT_EQ(second->parentWidget(), &first);
    EXPECT_TRUE(second->isWindow());
    EXPECT_EQ(second->previousPageId(), 130);
    EXPECT_EQ(second->windowTitle(), QStringLiteral("Velmora"));
    EXPECT_EQ(first.successor(), second.data());

    second->goBack();
    // goBack deletes the successor later, so deferred deletes are run here before the QPointer is
    // checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(second.isNull());
    EXPECT_TRUE(first.isVisible());

    // Next again: a new page, nothing kept from the old one.
    QPointer<DemoPage> again = new DemoPage(152, *app, &first);
    ASSERT_TRUE(first.showSuccessor(again));
    EXPECT_EQ(again->nextClicks, 0);
    again->goBack();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A successor that cannot be set up is dropped and the creator stays.
    QPointer<DemoPage> broken = new DemoPage(134, *app, &first, false);
    // With initOk false, showSuccessor returns false, deletes the successor and leaves the creator
    // shown.
    EXPECT_FALSE(first.showSuccessor(broken));
    EXPECT_TRUE(broken.isNull());
    EXPECT_TRUE(first.isVisible());
}

TEST(QtDialogs, AWorkerWaitsForTheAnswerGivenOnTheGuiThread) {
    test::qtApp();
    QtUserDialogs dialogs;
    std::atomic<bool> done{false};
    bool answer = false;
    QThread* boxThread = nullptr;
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Answers the box as soon as it is up.
    QTimer poll;
    // Every 5 ms the timer looks for the active message box. It records the box's thread, title,
    // text and icon, then answers Yes.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        boxThread = box->thread();
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        box->button(QMessageBox::Yes)->click();
    });
    poll.start(5);
    // askYesNo blocks the worker until the box, made on the GUI thread, is answered. done is
    // atomic because the main thread polls it.
    std::thread worker([&] {
        answer = dialogs.askYesNo("Save deleted files too?", UserDialogs::Icon::Question);
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    // The 10-second cap keeps the test from hanging if no box ever appears. The main thread must
    // pump events here or the box would never be shown.
    while (!done && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    worker.join();
    EXPECT_TRUE(answer);
    // The box's thread is the application's thread, not the worker's.
    EXPECT_EQ(boxThread, QApplication::instance()->thread());
    EXPECT_EQ(title, QStringLiteral("Velmora"));
    EXPECT_EQ(text, QStringLiteral("Save deleted files too?"));
    EXPECT_EQ(icon, QMessageBox::Question);
}

TEST(QtDialogs, WindowsStyleFiltersBecomeQtFilters) {
    // Filter parts come in description|pattern pairs, ended by an empty part. A description that
    // already lists its patterns is kept as is. Otherwise the patterns are appended with ';'
    // turned into spaces, so "Settings|*.txt;*.cfg|" gives "Settings (*.txt *.cfg)". Text without
    // '|' passes unchanged.
    EXPECT_EQ(QtUserDialogs::qtFilter("Text Files (*.txt)|*.txt|All Files (*.*)|*.*||"),
              QStringLiteral("Text Files (*.txt);;All Files (*.*)"));
    EXPECT_EQ(QtUserDialogs::qtFilter("Settings|*.txt;*.cfg|"), QStringLiteral("Settings (*.txt *.cfg)"));
    EXPECT_EQ(QtUserDialogs::qtFilter("Images (*.png *.jpg)"), QStringLiteral("Images (*.png *.jpg)"));
}
