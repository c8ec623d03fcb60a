/*
 * Shows the program's dialogs through Qt from any thread. onGuiThread runs each dialog on the GUI
 * thread, and a caller on another thread waits for its answer. owner() picks the parent widget for
 * each dialog. qtFilter turns '|'-separated filters into Qt's ";;" form for the file choosers.
 * openUrl hands links to the desktop, and showLocalPage is the fallback for a local file the
 * desktop cannot open.
 */
#include "app/QtDialogs.h"
#include "disk/PathText.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QTextBrowser>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include <functional>

namespace velmora {

namespace {

// Runs `f` on the GUI thread and waits for it.
template <typename F>
auto onGuiThread(F f) -> decltype(f()) {
    using R = decltype(f());
    // With no application object, or when already on the GUI thread, `f` runs right here; a
    // blocking queued call from the GUI thread to itself would wait on itself.
    if (!qApp || QThread::currentThread() == qApp->thread())
        return f();
    // R must be default-constructible, since the result is filled in by the lambda on the GUI
    // thread. The reference capture holds because BlockingQueuedConnection returns only after the
    // lambda has run.
    R result{};
    QMetaObject::invokeMethod(qApp, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
}

// Information is both the Information case and the fallback for any other value.
QMessageBox::Icon boxIcon(UserDialogs::Icon icon) {
    switch (icon) {
    case UserDialogs::Icon::Question: return QMessageBox::Question;
    case UserDialogs::Icon::Warning: return QMessageBox::Warning;
    case UserDialogs::Icon::Error: return QMessageBox::Critical;
    default: return QMessageBox::Information;
    }
}

// An empty string is what the Qt choosers return on cancel, so it becomes nullopt rather than an
// empty path.
std::optional<std::filesystem::path> toPath(const QString& s) {
    if (s.isEmpty())
        return std::nullopt;
    return pathFromUtf8(s.toStdString());
}

} // namespace

// owner_ is a QPointer and reads as null once its widget is destroyed. The fallback is the active
// modal widget, then the active window, and the result can still be null.
QWidget* QtUserDialogs::owner() const {
    if (owner_)
        return owner_;
    QWidget* w = QApplication::activeModalWidget();
    return w ? w : QApplication::activeWindow();
}

void QtUserDialogs::showMessage(const std::string& text, Icon icon) {
    onGuiThread([&] {
        QMessageBox box(boxIcon(icon), QStringLiteral("Velmora"), QString::fromStdString(text), QMessageBox::Ok,
                        owner());
        box.exec();
        return 0;
    });
}

bool QtUserDialogs::askYesNo(const std::string& text, Icon icon) {
    return onGuiThread([&] {
        QMessageBox box(boxIcon(icon), QStringLiteral("Velmora"), QString::fromStdString(text),
                        QMessageBox::Yes | QMessageBox::No, owner());
        // No is the default, so pressing Enter does not confirm.
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    });
}

std::optional<std::filesystem::path> QtUserDialogs::chooseFolder(const std::string& title) {
    return onGuiThread([&] {
        return toPath(QFileDialog::getExistingDirectory(owner(), QString::fromStdString(title)));
    });
}

// A filter with no '|' is taken as already in Qt form. For example "Images|*.png;*.jpg" gives
// "Images (*.png *.jpg)", while "Text files (*.txt)|*.txt|All files (*.*)|*.*||" keeps both
// descriptions and gives "Text files (*.txt);;All files (*.*)".
QString QtUserDialogs::qtFilter(const std::string& filter) {
    QString f = QString::fromStdString(filter);
    if (!f.contains(QLatin1Char('|')))
        return f;
    // Pairs of description and pattern list separated by '|'; the description already
    // names the patterns in the usual style, so keep it and append them when it does not.
    QStringList parts = f.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QStringList out;
    // A trailing description with no pattern after it fails i + 1 < size and is dropped.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString desc = parts[i].trimmed();
        QString patterns = parts[i + 1].trimmed().replace(QLatin1Char(';'), QLatin1Char(' '));
        out << (desc.contains(QLatin1Char('(')) ? desc : desc + QStringLiteral(" (") + patterns + QLatin1Char(')'));
    }
    return out.join(QStringLiteral(";;"));
}

std::optional<std::filesystem::path> QtUserDialogs::chooseOpenFile(const std::string& title,
                                                                   const std::string& filter) {
    return onGuiThread([&] {
        return toPath(QFileDialog::getOpenFileName(owner(), QString::fromStdString(title), QString(), qtFilter(filter)));
    });
}

std::optional<std::filesystem::path> QtUserDialogs::chooseSaveFile(const std::string& title,
                                                                   const std::string& filter) {
    return onGuiThread([&] {
        return toPath(QFileDialog::getSaveFileName(owner(), QString::fromStdString(title), QString(), qtFilter(filter)));
    });
}

// Where no browser is installed, a local page (the help) is shown in a window of our own.
QWidget* showLocalPage(const QUrl& page) {
    // The window has no parent, so it outlives the caller; WA_DeleteOnClose frees it when the user
    // closes it.
    auto* window = new QDialog(nullptr, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Velmora Help"));
    auto* browser = new QTextBrowser(window);
    browser->setObjectName(QStringLiteral("localPage"));
    // Links clicked inside the page stay in this browser.
    browser->setOpenExternalLinks(false);
    browser->setSource(page);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser);
    window->resize(760, 600);
    window->show();
    return window;
}

void QtUserDialogs::openUrl(const std::string& url) {
    onGuiThread([&] {
        QString u = QString::fromStdString(url);
        // A string starting with '/' is taken as a local path. Anything else is parsed as a URL,
        // so mail and web links pass through unchanged.
        QUrl target = u.startsWith(QLatin1Char('/')) ? QUrl::fromLocalFile(u) : QUrl(u);
        // The fallback window opens only for local files; a failed web or mail link shows nothing.
        if (!QDesktopServices::openUrl(target) && target.isLocalFile())
            showLocalPage(target);
        return 0;
    });
}

} // namespace velmora
