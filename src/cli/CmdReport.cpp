/*
 * Implements the report command: it parses the arguments, resolves the format name, creates the
 * output file if one is named, then scans the volume and has scan::writeReport write the report as
 * it walks. Filter options go straight into the report options, and --hash adds SHA-256 digests. A
 * summary goes to stderr so that stdout carries only the report when no FILE is given. A failed
 * write or a stop gives kIncomplete.
 */
#include "cli/Cli.h"
#include "cli/EntryRows.h"
#include "cli/VolumeSelection.h"

#include "scan/Report.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace velmora::cli {

namespace {

const char* kReportHelp =
    "usage: velmora-cli report SOURCE [VOLUME CHOICE] --format csv|json|dfxml [--hash sha256]\n"
    "                          [--out FILE] [FILTERS]\n"
    "Writes every entry of a volume that is reachable from ROOT, deleted ones included, in tree\n"
    "order: path, file or folder, deleted or not, recoverability, size, creation, access and\n"
    "modification time (ISO 8601 UTC), attributes, the runs of its content on the volume\n"
    "(file offset, volume offset, length) where the file system stores it as runs, and the time\n"
    "its metadata last changed (NTFS record, ext inode, HFS+ attributes; none on FAT and exFAT).\n"
    "csv has a header line, runs as \"FILE_OFFSET:VOLUME_OFFSET+LENGTH\" separated by spaces and\n"
    "the metadata change time (\"changed\") as its last column; json gives one object per line;\n"
    "dfxml gives a <fileobject> per entry (filename, filesize, alloc or unalloc, mtime, ctime,\n"
    "atime, crtime, byte_runs with fs_offset and img_offset, hashdigest). --hash sha256 reads\n"
    "each file through the parser and adds its digest. The report is written as the volume is\n"
    "walked, to FILE (which must not exist yet) or to standard output. SOURCE is opened\n"
    "read-only.\n";

} // namespace

int cmdReport(const Args& args) {
    if (wantsHelp(args)) {
        std::cout << kReportHelp << "\n" << kFilterHelp << "\n" << kSelectionHelp;
        return kOk;
    }
    std::string source, outPath, formatName;
    VolumeSelection selection;
    scan::ReportOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string err;
        const std::string& a = args[i];
        // Filter options fill options.filter directly, so writeReport applies them.
        if (takeSelectionOption(args, i, selection, err) || takeFilterOption(args, i, options.filter, err)) {
            if (!err.empty())
                return usageError("report: " + err);
        } else if (a == "--format" || a == "--hash" || a == "--out") {
            if (i + 1 >= args.size())
                return usageError("report: " + a + " needs a value");
            const std::string& v = args[++i];
            if (a == "--format") {
                formatName = v;
            } else if (a == "--out") {
                outPath = v;
            } else if (v == "sha256") {
                options.sha256 = true;
            } else {
                return usageError("report: unknown --hash '" + v + "' (sha256)");
            }
        } else if (!a.empty() && a[0] == '-') {
            return usageError("report: unknown option '" + a + "'");
        } else if (source.empty()) {
            source = a;
        } else {
            return usageError("report: more than one SOURCE given");
        }
    }
    if (source.empty())
        return usageError("report: SOURCE is missing");
    if (formatName.empty())
        return usageError("report: --format csv|json|dfxml is missing");
    // Returns an empty optional for a name it does not know.
    auto format = scan::reportFormatFromName(formatName);
    if (!format)
        return usageError("report: unknown --format '" + formatName + "' (csv, json or dfxml)");
    options.format = *format;
    options.sourceName = source;
    options.programVersion = VELMORA_VERSION_TEXT;

    // The output file first, made new (never one that exists): a name that cannot be used is
    // known before a long scan.
    std::ofstream file;
    if (!outPath.empty()) {
        // A link in its place counts as taken too, even one that leads nowhere.
        std::error_code ec;
        // symlink_status, unlike status, does not follow a link, so a link that leads nowhere is
        // still seen as an existing name; the error_code form keeps a failed check from throwing.
        if (std::filesystem::exists(std::filesystem::symlink_status(pathFromUtf8(outPath), ec))) {
            error("cannot create " + outPath + ": File exists");
            return kUsageError;
        }
        // Opened in binary mode, so the report's bytes are written as they are.
        file.open(pathFromUtf8(outPath), std::ios::binary | std::ios::trunc);
        if (!file) {
            error("cannot write " + outPath);
            return kUsageError;
        }
    }
    ScannedVolume scanned;
    if (int rc = openAndScan("report", source, selection, scanned); rc != kOk)
        return rc;
    // Without --out the report goes to stdout; file stays unopened and unused.
    std::ostream& out = outPath.empty() ? std::cout : file;
    scanned.progress.setStatus("writing the report");
    fs::RunControl control;
    // writeReport reads the parser's stop flag, so a stop request ends the report at the entry
    // where it is seen.
    control.stop = &scanned.parser->stopRequested;
    scan::ReportSummary sum = scan::writeReport(*scanned.parser, out, options, control);
    scanned.progress.finish();
    stopOnInterrupt(nullptr);
    // The summary goes to stderr so it never mixes with a report written to stdout.
    std::cerr << "reported " << sum.entries << " entries";
    if (options.sha256)
        std::cerr << ", " << sum.hashed << " files hashed";
    if (sum.unreadableBytes)
        std::cerr << ", " << sum.unreadableBytes << " unreadable bytes hashed as zeros";
    if (sum.stopped)
        std::cerr << " (stopped)";
    std::cerr << "\n";
    // A write failure is reported and checked before the stop flag; both give kIncomplete.
    if (sum.writeFailed) {
        error("writing the report failed");
        return kIncomplete;
    }
    return sum.stopped ? kIncomplete : kOk;
}

} // namespace velmora::cli
