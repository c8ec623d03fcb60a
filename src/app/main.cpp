#include "app/AdminRights.h"
#include "app/CKestrumApp.h"
#include "app/WizardRoutes.h"
#include "fs/common/OutputOwner.h"

#include <QApplication>

#include <iostream>

namespace {

constexpr const char* kUsage =
    "usage: velmora [--administrator] [IMAGE...]\n"
    "       velmora --version\n\n"
    "Velmora recovers files from disks, disk images and volumes, reading them strictly read-only.\n"
    "IMAGE files named here are listed under the physical drives, the first one selected.\n\n"
    "  --administrator  start through pkexec, so the machine's disks can be read; without the\n"
    "                   rights (the request dismissed) the program starts as the user\n"
    "  --version        print the version and end\n"
    "  --help           print this help and end\n";

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Answered before the toolkit starts, so they work without a display.
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--version") {
            std::cout << "velmora " VELMORA_VERSION_TEXT "\n";
            return 0;
        }
    }
    velmora::applyUserEnvironmentArguments(args);
    bool administrator = false;
    std::erase_if(args, [&](const std::string& a) { return a == "--administrator" && (administrator = true); });
    if (administrator && !velmora::hasAdministratorRights()) {
        // The desktop entry asks for the rights first; without them the program runs as the
        // user and its drive page offers the restart again.
        if (auto code = velmora::runWithAdministratorRights(velmora::ownExecutablePath(), args))
            return *code;
    }
    velmora::fs::setOutputOwner(velmora::fs::invokingUser());

    // The instance lock is taken before the toolkit is set up.
    velmora::CKestrumApp app;
    QApplication qt(argc, argv);
    std::vector<std::string> images;
    QStringList qtArgs = QCoreApplication::arguments(); // without the toolkit's own options
    for (int i = 1; i < qtArgs.size(); ++i) {
        std::string a = qtArgs[i].toStdString();
        if (a != "--administrator" && a.rfind("--user-env=", 0) != 0)
            images.push_back(a);
    }
    app.setImageArguments(std::move(images));
    velmora::installWizardRoutes();
    return app.run();
}
