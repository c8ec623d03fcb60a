/*
 * Entry point of the command-line tool. It prints the usage with the command table and the
 * parsers' help, answers --version, makes the invoking user the owner of saved output, and hands
 * the remaining arguments to the command named by the first one. It also defines the message
 * helpers the commands share: error, usageError, wantsHelp and jsonString.
 */
#include "cli/Cli.h"
#include "scan/Report.h"
#include "fs/common/OutputOwner.h"
#include "fs/registry/ParserRegistry.h"

#include <cstdio>
#include <iostream>

namespace velmora::cli {

int cmdList(const Args& args);
int cmdRecover(const Args& args);
int cmdSearch(const Args& args);
int cmdCandidates(const Args& args);
int cmdCarve(const Args& args);
int cmdSignatures(const Args& args);
int cmdImage(const Args& args);
int cmdReport(const Args& args);

// The table is a function-local static, built on the first call and shared by every later one.
const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"partitions", "list the partitions of a disk or disk image", cmdPartitions},
        {"drives", "list physical drives and mounted volumes", cmdDrives},
        {"list", "list the files and folders of a volume, deleted ones included", cmdList},
        {"recover", "save files and folders of a volume below a folder", cmdRecover},
        {"search", "list the files of a volume whose name matches a pattern", cmdSearch},
        {"report", "write every entry of a volume with its runs (and digests) as CSV, JSON or DFXML", cmdReport},
        {"candidates", "list what the advanced search finds on a volume, to choose from", cmdCandidates},
        {"carve", "find and save files by their signatures, without a file system", cmdCarve},
        {"image", "copy a failing disk once into an image, with a map of what was rescued", cmdImage},
        {"signatures", "list the file types of a signature file (the built-in ones without FILE)", cmdSignatures},
    };
    return table;
}

void error(const std::string& text) { std::cerr << "velmora-cli: " << text << "\n"; }

// Each usage error gets the --help hint and returns kUsageError, so a command can write `return
// usageError(...)`.
int usageError(const std::string& text) {
    error(text + " (see velmora-cli --help)");
    return kUsageError;
}

// --help or -h counts at any position, not only first.
bool wantsHelp(const Args& args) {
    for (const auto& a : args)
        if (a == "--help" || a == "-h")
            return true;
    return false;
}

std::string jsonString(const std::string& s) { return scan::jsonText(s); }

} // namespace velmora::cli

int main(int argc, char** argv) {
    using namespace velmora::cli;
    Args args = commandArguments(argc, argv);
    // With no arguments at all the usage is printed but the exit code is kUsageError; asking for
    // help exits with kOk.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::cout << "usage: velmora-cli COMMAND [ARGS] (every command takes --help)\n"
                     "       velmora-cli --version\n\n"
                     "Velmora reads disks, images and volumes strictly read-only.\n\ncommands:\n";
        for (const auto& c : commands())
            std::cout << "  " << c.name << std::string(12 - std::string(c.name).size(), ' ') << c.summary << "\n";
        std::cout << "\n" << velmora::fs::parserHelp();
        return args.empty() ? kUsageError : kOk;
    }
    if (args[0] == "--version") {
        std::cout << "velmora-cli " VELMORA_VERSION_TEXT "\n";
        return kOk;
    }
    // Run through sudo or pkexec, what is saved belongs to the user who asked for it.
    velmora::fs::setOutputOwner(velmora::fs::invokingUser());
    for (const auto& c : commands())
        if (args[0] == c.name)
            return c.run(Args(args.begin() + 1, args.end()));
    return usageError("unknown command '" + args[0] + "'");
}
