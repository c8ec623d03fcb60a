/*
 * Copies chosen carved files out of a volume into an output tree: a raw folder under the output
 * root, then one subfolder per category. Each file is read from its volume offset in 1 MiB pieces,
 * and a failed piece is retried sector by sector. Progress, status and stop requests go through
 * the run control. The summary gives saved paths by position in the chosen list, failures with
 * their messages, and byte counts.
 */
#include "carve/RawSave.h"

#include "fs/common/OutputFiles.h"
#include "fs/common/OutputNames.h"
#include "disk/PathText.h"

#include <map>
#include <optional>
#include <unistd.h>

namespace velmora::carve {

namespace {
constexpr size_t kPiece = 1u << 20;
constexpr size_t kSector = 512;
}

// Trimming after the count is appended covers an empty category: "" with 12 gives " (12)", which
// becomes "(12)".
std::string categoryFolderName(const std::string& category, uint64_t count) {
    return fs::safeName(fs::trimWhitespace(fs::trimWhitespace(category) + " (" + std::to_string(count) + ")"));
}

RawSaveSummary saveCarved(const VolumeView& view, const std::vector<CarvedFile>& all,
                          const std::vector<size_t>& chosen, const std::filesystem::path& outDir,
                          const fs::RunControl& control) {
    RawSaveSummary summary;
    // Indexed by position in `chosen`; entries of files that were not saved keep an empty path.
    summary.savedAs.resize(chosen.size());
    control.range(0, int64_t(chosen.size()));
    std::string why;
    auto root = fs::OutputFolder::openRoot(outDir, &why);
    std::optional<fs::OutputFolder> raw;
    if (root)
        raw = root->subFolder(kRawFolderName, &why);
    // Without the root or raw folder nothing can be written, so every chosen file counts as
    // failed.
    if (!raw) {
        summary.failed = chosen.size();
        summary.errors.push_back(utf8Path(outDir) + ": " + why);
        return summary;
    }
    // Counted over all carved files, not just the chosen ones, so a folder name does not depend on
    // which subset is saved.
    std::map<std::string, uint64_t> counts;
    for (const auto& f : all)
        ++counts[f.category];
    std::map<std::string, fs::OutputFolder> folders;
    std::vector<uint8_t> buffer;

    size_t done = 0;
    for (size_t index : chosen) {
        if (control.stopped()) {
            summary.stopped = true;
            break;
        }
        // The slot is taken before `done` advances, and an index past `all` still moves progress
        // on.
        size_t slot = done;
        control.position(int64_t(done++));
        if (index >= all.size())
            continue;
        const CarvedFile& f = all[index];
        std::string name = fs::safeName(f.name());
        control.status("Saving File: " + name);
        auto fail = [&](const std::string& text) {
            ++summary.failed;
            summary.errors.push_back(name + ": " + text);
        };
        if (f.length == 0) {
            fail("File could not be opened..");
            continue;
        }
        std::string folderName = categoryFolderName(f.category, counts[f.category]);
        // Each category folder is opened once and then reused for later files of that category.
        auto it = folders.find(folderName);
        if (it == folders.end()) {
            auto sub = raw->subFolder(folderName, &why);
            if (!sub) {
                fail(why);
                continue;
            }
            it = folders.emplace(folderName, std::move(*sub)).first;
        }
        std::string used;
        int fd = it->second.createNewFile(name, &used, &why);
        if (fd < 0) {
            fail("File could not be opened.. " + why);
            continue;
        }
        buffer.resize(kPiece);
        bool ok = true, stopped = false;
        for (uint64_t at = 0; at < f.length && ok;) {
            if (control.stopped()) {
                stopped = true;
                break;
            }
            // The last piece is shorter: a 2.5 MiB file is read as 1 MiB, 1 MiB and 0.5 MiB.
            size_t n = size_t(std::min<uint64_t>(kPiece, f.length - at));
            if (!view.read(f.volumeOffset + at, buffer.data(), n)) {
                // Sector by sector: what can be read is kept, the rest is zeros.
                for (size_t off = 0; off < n; off += kSector) {
                    // The last sector may be partial when `n` is not a multiple of 512.
                    size_t m = std::min(kSector, n - off);
                    if (!view.read(f.volumeOffset + at + off, buffer.data() + off, m)) {
                        std::fill_n(buffer.data() + off, m, uint8_t(0));
                        summary.unreadableBytes += m;
                    }
                }
            }
            ok = fs::writeAllAt(fd, buffer.data(), n, at);
            at += n;
            summary.bytesWritten += ok ? n : 0;
        }
        // The descriptor is closed even after a failed write, and a failed close also marks the
        // file failed.
        ok = ::close(fd) == 0 && ok;
        if (stopped) {
            // A file cut short by a stop would pass for the whole one.
            it->second.removeFile(used);
            summary.stopped = true;
            break;
        }
        if (!ok) {
            fail("write failed");
            continue;
        }
        ++summary.saved;
        summary.paths.push_back(it->second.path() / used);
        summary.savedAs[slot] = summary.paths.back();
    }
    control.position(int64_t(done));
    return summary;
}

// Saves every carved file in order.
RawSaveSummary saveCarved(const VolumeView& view, const std::vector<CarvedFile>& all,
                          const std::filesystem::path& outDir, const fs::RunControl& control) {
    std::vector<size_t> chosen(all.size());
    for (size_t i = 0; i < all.size(); ++i)
        chosen[i] = i;
    return saveCarved(view, all, chosen, outDir, control);
}

} // namespace velmora::carve
