// The carving engine: finds files in a volume by their signatures, without any file system.
#pragma once

#include "carve/Signature.h"
#include "disk/VolumeView.h"
#include "fs/common/VolumeParser.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::carve {

struct CarvedFile {
    uint64_t volumeOffset = 0;   // first byte within the volume
    uint64_t length = 0;         // bytes
    int typeId = 0;              // the type's position in the carver's list
    std::string extension;       // may be more precise than the type's ("docx" for a zip)
    std::string category;
    bool validated = false;      // its length comes from walking the format's own structure
    uint64_t matchOffset = 0;    // where the deciding signature was found (names the file)

    // The name the result list shows and the saved file gets: "<matchOffset> .<extension>".
    std::string name() const;
};

struct CarveOptions {
    uint64_t minimumSize = 0;              // files shorter than this are not reported
    // Only types with these extensions (any case) are searched for, and only files with them
    // kept (a zip is searched for when "docx" is asked for); empty: all.
    std::vector<std::string> extensions;
    size_t chunkBytes = 128u << 10;        // bytes read at once
};

struct CarveSummary {
    uint64_t bytesScanned = 0;
    uint64_t unreadableBytes = 0;          // read as zeros
    uint64_t bytesRead = 0;                // read from the volume in all, walkers included
    size_t files = 0;
    bool stopped = false;
    bool resultsFull = false;              // kMaxResults were found; later finds were dropped
};

// Found files kept at most (memory stays bounded on a volume full of signatures).
constexpr size_t kMaxResults = 20'000'000;

class Carver {
public:
    Carver();
    explicit Carver(std::vector<SignatureType> types);
    ~Carver();
    Carver(const Carver&) = delete;
    Carver& operator=(const Carver&) = delete;

    // Types are matched in list order; the first matching one wins. Adding renumbers the new
    // types after those already there.
    void clearTypes();
    void addTypes(const std::vector<SignatureType>& types);
    const std::vector<SignatureType>& types() const { return types_; }

    void setOptions(const CarveOptions& options) { options_ = options; }
    const CarveOptions& options() const { return options_; }

    // Called on the carving thread for each file as it is found, with its index in results().
    using FoundCallback = std::function<void(const CarvedFile& file, size_t index)>;
    void setFoundCallback(FoundCallback callback) { onFound_ = std::move(callback); }

    // Scans the whole view. Results of an earlier run are cleared first. Progress is reported
    // in chunks (range 0..chunks); `control.stop` (or stopRequested) ends the run early and
    // what was found so far is kept.
    CarveSummary carve(const VolumeView& view, const fs::RunControl& control);

    const std::vector<CarvedFile>& results() const { return results_; }
    // Categories in the order of the type list (each once), with the number of files found.
    std::vector<std::pair<std::string, uint64_t>> categories() const;
    uint64_t categoryCount(const std::string& category) const;
    void clearResults();

    std::atomic<bool> stopRequested{false};

private:
    struct Engine;
    void record(CarvedFile file);
    bool searched(const SignatureType& type) const;

    std::vector<SignatureType> types_;
    CarveOptions options_;
    FoundCallback onFound_;
    std::vector<CarvedFile> results_;
    std::vector<std::pair<std::string, uint64_t>> counts_;
};

} // namespace velmora::carve
