/*
 * Implements the candidates command. It reads SOURCE and the volume choice, refuses the choices
 * that only list, recover and search take, and opens the volume's parser with an Advanced request.
 * It then runs the file system's advanced search and prints the findings, either as tab-separated
 * tables or as one JSON object. The --max value reaches the search through searchCount, and
 * --formatted reaches the parser through the request. A stopped search still prints what it found
 * and then ends with kIncomplete.
 */
#include "cli/Cli.h"
#include "cli/VolumeSelection.h"

#include <iostream>

namespace velmora::cli {

namespace {

const char* kCandidatesHelp =
    "usage: velmora-cli candidates SOURCE [VOLUME CHOICE] [--max N] [--formatted] [--json]\n"
    "Runs the advanced search of the volume's file system, which looks for copies of its\n"
    "structures (MFT records for NTFS, FAT copies for FAT, FAT copies and cluster-heap starts for\n"
    "exFAT), and lists what it finds: the positions with their byte offsets in the volume, the\n"
    "heap starts, the cluster size choices (labelled as --sectors-per-cluster takes them, with\n"
    "the cluster size in bytes each stands for; the first is the volume's own where it has one)\n"
    "and the search's closing message. Each position says what the copy there holds (clusters in\n"
    "use, MFT records), so that a full copy can be told from a stale one. Choose from them with\n"
    "list, recover or search and --mode advanced --candidate I [--heap J]\n"
    "[--sectors-per-cluster N]. --max N searches for up to N positions (default 3). --json gives\n"
    "one object. A file system whose advanced scan needs\n"
    "no choice says so. Exit status 3 when the search was stopped (Ctrl-C); what it found is\n"
    "listed. SOURCE is opened read-only.\n";

// Prints one table whose first column is the row's index, which is the number --candidate or
// --heap takes for that row. The title names that column, as "POSITION" or "HEAP".
void printPositions(const char* title, const std::vector<fs::FoundPosition>& list) {
    std::cout << title << "\tLABEL\tVOLUME_OFFSET\tHOLDS\n";
    for (size_t i = 0; i < list.size(); ++i)
        std::cout << i << '\t' << list[i].label << '\t' << list[i].volumeOffset << '\t' << list[i].holds << '\n';
}

// Builds the same rows as a JSON array. Each object carries its index i, and a comma comes before
// every object except the first, so two positions give "[{...},{...}]".
std::string jsonPositions(const std::vector<fs::FoundPosition>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i)
        out += std::string(i ? "," : "") + "{\"index\":" + std::to_string(i) + ",\"label\":" +
               jsonString(list[i].label) + ",\"volumeOffset\":" + std::to_string(list[i].volumeOffset) +
               ",\"holds\":" + jsonString(list[i].holds) + "}";
    return out + "]";
}

} // namespace

int cmdCandidates(const Args& args) {
    if (wantsHelp(args)) {
        std::cout << kCandidatesHelp << "\n" << kSelectionHelp;
        return kOk;
    }
    std::string source;
    bool json = false;
    VolumeSelection selection;
    if (int rc = readSourceArguments("candidates", args, source, selection, json); rc != kOk)
        return rc;
    const AdvancedOptions& o = selection.advanced;
    // These three choose among a search's results, which this command only shows. --max and
    // --formatted stay allowed because they shape the search itself.
    if (o.candidate || o.heap || o.sectorsPerCluster)
        return usageError(
            "candidates: --candidate, --heap and --sectors-per-cluster choose for list, recover and search");

    ScannedVolume out;
    if (int rc = resolveVolume(source, selection, out.reader, out.volume); rc != kOk)
        return rc;
    fs::ScanRequest request;
    // The mode and driveFormatted are set before makeParser, because the parser is built from this
    // request.
    request.mode = fs::RecoveryMode::Advanced;
    request.driveFormatted = o.formatted;
    out.parser = makeParser(out.volume, out.reader, request, &out.kind);
    if (!out.parser)
        return usageError("candidates: the file system '" + out.volume.fsName + "' cannot be read yet");
    std::optional<fs::CandidateSearch> found = runCandidateSearch(out, searchCount(o));
    // Passing null to stopOnInterrupt detaches Ctrl-C from any stop flag once the search is over,
    // before the output is written.
    stopOnInterrupt(nullptr);
    // With no search, two cases are told apart. If the file system has no advanced scan either, it
    // is a usage error. If it has one, an informational message is printed and the exit code is 0.
    if (!found && !out.kind->scans(fs::RecoveryMode::Advanced))
        return usageError("candidates: " + out.kind->shownName + " volumes have no advanced scan yet");
    if (!found) {
        std::string text =
            out.kind->shownName + " volumes have no advanced search: --mode advanced reads them without a choice";
        if (json)
            std::cout << "{\"search\":false,\"message\":" << jsonString(text) << "}\n";
        else
            std::cout << text << "\n";
        return kOk;
    }
    if (json) {
        std::cout << "{\"search\":true,\"positions\":" << jsonPositions(found->positions)
                  << ",\"heaps\":" << jsonPositions(found->heaps) << ",\"clusterChoices\":[";
        for (size_t i = 0; i < found->clusterChoices.size(); ++i)
            std::cout << (i ? "," : "") << "{\"label\":" << jsonString(found->clusterChoices[i].label)
                      << ",\"clusterBytes\":" << found->clusterChoices[i].clusterBytes << "}";
        std::cout << "],\"message\":" << jsonString(found->message)
                  << ",\"stopped\":" << (found->stopped ? "true" : "false") << "}\n";
    } else {
        printPositions("POSITION", found->positions);
        // The heap table appears only when the search found heap starts, so for most file systems
        // it is left out.
        if (!found->heaps.empty()) {
            std::cout << "\n";
            printPositions("HEAP", found->heaps);
        }
        std::cout << "\nSECTORS_PER_CLUSTER\tCLUSTER_BYTES\n";
        for (const fs::ClusterChoice& c : found->clusterChoices)
            std::cout << c.label << '\t' << c.clusterBytes << '\n';
        if (!found->message.empty())
            std::cout << "\n" << found->message << "\n";
    }
    // This is checked after the output in either format, so the partial findings are already on
    // stdout before the error line goes to stderr.
    if (found->stopped) {
        error("candidates: the search was stopped; the list above is what it found until then");
        return kIncomplete;
    }
    return kOk;
}

} // namespace velmora::cli
