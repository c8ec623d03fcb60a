/*
 * Implements the carve command. It parses its own options together with the shared volume-choice
 * options and fills a Carver with the built-in types, the loaded signature types, or both. The
 * scanned range is the resolved partition when a volume, advance or file system choice is given;
 * otherwise it is all of SOURCE, or the window set by --start-sector and --size-mb. The carve runs
 * with Ctrl-C and progress attached, and with --out every result is then saved, its path matched
 * to the result by index. After that come one line or JSON object per file and a summary. The exit
 * code is kIncomplete when either stage stopped or any save failed.
 */
#include "cli/Cli.h"
#include "cli/VolumeSelection.h"

#include "carve/Carver.h"
#include "carve/RawSave.h"
#include "disk/VolumeView.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

namespace velmora::cli {

namespace {

const char* kCarveHelp =
    "usage: velmora-cli carve SOURCE [VOLUME CHOICE] [--out DIR] [--signatures FILE]... [--no-default]\n"
    "                         [--min-size N] [--types jpg,png,...] [--json]\n"
    "Finds files by their signatures, without any file system: every 512-byte sector of the\n"
    "volume (without a choice, all of SOURCE, whatever it holds) is tested for the start of a\n"
    "known file type. For the built-in types (JPEG, PNG, GIF, BMP, TIFF, WebP, PSD, GIMP XCF,\n"
    "Netpbm, WAV, AVI, ZIP and office documents, PDF, RTF, MP4/MOV, MKV, MPEG, OGG, MP3, FLAC,\n"
    "SQLite, 7z, gzip, compound documents, scripts and text) the file's own structure gives its\n"
    "true length; other types end at their end signature, their size field or their approximate\n"
    "size. One line per file found (offset, length, extension,\n"
    "category, \"validated\" or \"-\", and with --out the path it was saved to), or one JSON\n"
    "object per file with --json, then a summary.\n"
    "  --out DIR            save the files below DIR/RAW RECOVERY/<category (n)>/, never\n"
    "                       replacing a file (\" (2)\"), each at its found length\n"
    "  --signatures FILE    also load the types of a signature file (171-byte records)\n"
    "  --no-default         leave out the built-in types\n"
    "  --min-size N         skip files shorter than N bytes (K, M and G suffixes allowed)\n"
    "  --types LIST         only files with these extensions (comma-separated); other\n"
    "                       types are not searched for at all\n"
    "SOURCE is only read. Exit code 1 when SOURCE cannot be read, 2 on bad arguments, 3 when a\n"
    "file could not be saved or the run was stopped (Ctrl-C), 0 otherwise.\n";

// Parses a decimal count with an optional suffix that shifts it left: "4K" gives 4 << 10 = 4096,
// and "2M" gives 2097152. Checking that the first character is a digit refuses empty text, a
// leading space and a sign; strtoull would otherwise accept "-1" and wrap it to a huge value.
bool parseSize(const std::string& text, uint64_t& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // errno becomes ERANGE when the digits exceed what unsigned long long holds.
    if (errno)
        return false;
    std::string unit = end;
    // Only K and k, M, or G are accepted as suffixes. Any other trailing text, such as "4KB" or
    // "m", gives -1 and is refused.
    int shift = unit.empty() ? 0 : unit == "K" || unit == "k" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
    // This refuses values whose high bits the shift would drop. For "17179869184G" the value 2^34
    // exceeds UINT64_MAX >> 30, which is 2^34 - 1.
    if (shift < 0 || v > (UINT64_MAX >> shift))
        return false;
    out = uint64_t(v) << shift;
    return true;
}

// Splits on commas, removes one leading dot from each piece and skips empty pieces, so
// ".jpg,,png," gives {"jpg", "png"}.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    // The <= takes the last piece, which has no comma after it. For "a,b": i=0 takes "a"; i=2
    // finds no comma, clamps to 3 and takes "b"; i=4 then ends the loop. Empty text gives an empty
    // list.
    while (i <= text.size()) {
        size_t comma = std::min(text.find(',', i), text.size());
        std::string piece = text.substr(i, comma - i);
        if (!piece.empty() && piece[0] == '.')
            piece.erase(0, 1);
        if (!piece.empty())
            out.push_back(piece);
        i = comma + 1;
    }
    return out;
}

} // namespace

int cmdCarve(const Args& args) {
    if (wantsHelp(args)) {
        std::cout << kCarveHelp << "\n" << kSelectionHelp;
        return kOk;
    }
    std::string source, out;
    VolumeSelection selection;
    std::vector<std::string> signatureFiles;
    bool useDefault = true, json = false;
    carve::CarveOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string err;
        const std::string& a = args[i];
        // The shared volume-choice options are tried first. When takeSelectionOption returns true
        // with err set, the option was recognised but its value was refused.
        if (takeSelectionOption(args, i, selection, err)) {
            if (!err.empty())
                return usageError("carve: " + err);
        } else if (a == "--out" || a == "--signatures" || a == "--min-size" || a == "--types") {
            if (i + 1 >= args.size())
                return usageError("carve: " + a + " needs a value");
            const std::string& v = args[++i];
            if (a == "--out")
                out = v;
            else if (a == "--signatures")
                signatureFiles.push_back(v);
            else if (a == "--types")
                options.extensions = splitList(v);
            else if (!parseSize(v, options.minimumSize))
                return usageError("carve: bad --min-size '" + v + "'");
        } else if (a == "--no-default") {
            useDefault = false;
        } else if (a == "--json") {
            json = true;
        } else if (!a.empty() && a[0] == '-') {
            return usageError("carve: unknown option '" + a + "'");
        } else if (source.empty()) {
            source = a;
        } else {
            return usageError("carve: more than one SOURCE given");
        }
    }
    if (source.empty())
        return usageError("carve: SOURCE is missing");

    carve::Carver carver;
    if (useDefault)
        carver.addTypes(carve::defaultSignatures());
    for (const auto& f : signatureFiles) {
        // A signature file that cannot be loaded stops the command with kUsageError. Records
        // listed in problems are only reported and skipped, and the file's other types are still
        // added.
        carve::LoadedSignatures loaded = carve::loadSignatureFile(pathFromUtf8(f));
        if (!loaded.ok()) {
            error(f + ": " + loaded.error);
            return kUsageError;
        }
        for (const auto& p : loaded.problems)
            error(f + ": " + p + " (skipped)");
        carver.addTypes(loaded.types);
    }
    // This happens with --no-default when no types were loaded from signature files.
    if (carver.types().empty())
        return usageError("carve: no signatures to look for");
    carver.setOptions(options);

    // The output folder is opened before any scanning, so a bad --out fails at once instead of
    // after a long carve.
    std::optional<fs::OutputFolder> root;
    if (!out.empty()) {
        std::string why;
        root = fs::OutputFolder::openRoot(pathFromUtf8(out), &why);
        if (!root) {
            error(why);
            return kUsageError;
        }
    }

    // The volume: a partition, one given by hand (no file system needed), or all of SOURCE.
    MappedReadSeek reader;
    uint64_t start = 0, length = 0;
    // Any choice naming a partition, an advance or a file system goes through resolveVolume. The
    // start is then the partition's first sector times kSectorSize.
    if (selection.volumeId || selection.advance || !selection.fsName.empty()) {
        VolumeInfo volume;
        if (int rc = resolveVolume(source, selection, reader, volume); rc != kOk)
            return rc;
        start = uint64_t(volume.startSector) * kSectorSize;
        length = volume.sizeBytes;
    } else {
        if (int rc = openSource(source, selection.mapPath, reader); rc != kOk)
            return rc;
        if (selection.startSector) {
            // The bound INT64_MAX / kSectorSize keeps the multiplication below from overflowing.
            if (*selection.startSector < 0 || *selection.startSector > INT64_MAX / kSectorSize)
                return usageError("carve: --start-sector is out of range");
            start = uint64_t(*selection.startSector) * kSectorSize;
        }
        if (selection.sizeMb) {
            // The size in MiB is turned into bytes by << 20, so it must not exceed UINT64_MAX >>
            // 20.
            if (*selection.sizeMb <= 0 || uint64_t(*selection.sizeMb) > (UINT64_MAX >> 20))
                return usageError("carve: --size-mb is out of range");
            length = uint64_t(*selection.sizeMb) << 20;
        }
    }
    // length stays 0 when no size was chosen. The view's own length is what gets checked next.
    VolumeView view(reader, start, length);
    // Refused when the view is empty or longer than INT64_MAX, which the message calls an unknown
    // size.
    if (view.length() == 0 || view.length() > (UINT64_MAX >> 1)) {
        error(source + ": nothing to carve (empty or of unknown size)");
        return kSourceError;
    }

    std::atomic<bool> stop{false};
    stopOnInterrupt(&stop);
    TerminalProgress progress;
    StderrDialogs dialogs;
    // The run control gets the stop flag, the progress line and the stderr dialogs, and its second
    // slot is left null.
    fs::RunControl control{&stop, nullptr, &progress, &dialogs};
    progress.setStatus("carving");
    carve::CarveSummary found = carver.carve(view, control);

    carve::RawSaveSummary saved;
    std::vector<std::string> savedPath(carver.results().size());
    // Nothing is saved after a stopped carve. The found files are still listed, without a saved
    // path.
    if (root && !carver.results().empty() && !found.stopped) {
        // Saved one by one so every line can name the file written.
        std::vector<size_t> all(carver.results().size());
        for (size_t i = 0; i < all.size(); ++i)
            all[i] = i;
        saved = carve::saveCarved(view, carver.results(), all, pathFromUtf8(out), control);
        for (size_t i = 0; i < savedPath.size(); ++i)
            savedPath[i] = utf8Path(saved.savedAs[i]);
    }
    // The progress line is cleared before the result lines go to stdout and the save errors go to
    // stderr.
    progress.finish();
    stopOnInterrupt(nullptr);
    for (const auto& e : saved.errors)
        error(e);

    size_t validated = 0;
    for (size_t i = 0; i < carver.results().size(); ++i) {
        const carve::CarvedFile& f = carver.results()[i];
        // validated is a bool, so each validated file adds 1 here.
        validated += f.validated;
        if (json) {
            std::cout << "{\"offset\":" << f.volumeOffset << ",\"length\":" << f.length
                      << ",\"extension\":" << jsonString(f.extension) << ",\"category\":" << jsonString(f.category)
                      << ",\"validated\":" << (f.validated ? "true" : "false") << ",\"name\":" << jsonString(f.name());
            if (!savedPath[i].empty())
                std::cout << ",\"saved\":" << jsonString(savedPath[i]);
            std::cout << "}\n";
        } else {
            std::cout << f.volumeOffset << '\t' << f.length << '\t' << f.extension << '\t' << f.category << '\t'
                      << (f.validated ? "validated" : "-");
            if (!savedPath[i].empty())
                std::cout << '\t' << savedPath[i];
            std::cout << '\n';
        }
    }
    // The run counts as stopped if either the carve or the saving stopped. The saving can stop
    // only after a carve that finished.
    bool stopped = found.stopped || saved.stopped;
    std::ostringstream sum;
    sum << "carved " << carver.results().size() << " files (" << validated << " validated) in " << found.bytesScanned
        << " bytes";
    if (found.unreadableBytes)
        sum << ", " << found.unreadableBytes << " unreadable bytes read as zeros";
    // The carver keeps no more than kMaxResults files, and this note says the list was cut.
    if (found.resultsFull)
        sum << ", only the first " << carve::kMaxResults << " files kept";
    if (root)
        sum << "; saved " << saved.saved << " files, " << saved.bytesWritten << " bytes, " << saved.failed
            << " failures";
    if (stopped)
        sum << " (stopped)";
    if (json)
        std::cout << "{\"summary\":{\"files\":" << carver.results().size() << ",\"validated\":" << validated
                  << ",\"bytesScanned\":" << found.bytesScanned << ",\"bytesRead\":" << found.bytesRead
                  << ",\"unreadableBytes\":" << found.unreadableBytes
                  << ",\"saved\":" << saved.saved << ",\"failures\":" << saved.failed
                  << ",\"stopped\":" << (stopped ? "true" : "false") << "}}\n";
    else
        std::cout << sum.str() << "\n";
    // Any failed save, like any stop, gives 3, so a partial recovery is never reported as success.
    return stopped || saved.failed ? kIncomplete : kOk;
}

} // namespace velmora::cli
