// The exFAT parser: boot sector, root directory and every directory reachable from it, live
// and deleted entry sets, and file content as cluster runs. Its Advanced mode reads a volume
// whose boot sector, FAT or root were lost: a FAT and a heap start found by a search, and
// every entry set of the heap found by its checksum.
#pragma once

#include "fs/common/VolumeParser.h"
#include "fs/exfat/ExFatEntry.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora::fs {

class Fat64Class final : public VolumeParser {
  public:
    // File-system names a volume may carry for this parser: the partition scan's and the
    // mounted-volume name, compared ignoring case.
    static const std::vector<std::string>& fsNames();
    static constexpr const char* kNotExFat = "Selected Drive is not in exFat Format";
    static constexpr const char* kCantRead = "cant read file";
    static constexpr const char* kRootError = "error...";
    static constexpr const char* kProcessing = "processing file and directory entries...";
    static constexpr const char* kFinding = "Finding Fat64 File And Directory entries recursively....";
    static constexpr const char* kCreatingTree = "creating tree Structure...";
    static constexpr const char* kFillingEntry = "filling entry =%d in tree ";
    // The advanced search and scan.
    static constexpr const char* kFindingCopies = "Finding Fat64 entries....";
    static constexpr const char* kFoundFat = "found fat entry  %d ";
    static constexpr const char* kSearchDone =
        "Number of FAT64-ENTRY found = %d and Number of HeapOffset-ENTRY found =  %d  . Please select the "
        "choice from ( Entry and Heap ) Combobox and click Next button to proceed.";
    static constexpr const char* kParsingDone = "Parsing done.Click Next to continue.";
    static constexpr const char* kFoundEntry = "found Entry %d ";
    static constexpr const char* kMaintaining = "Maintaining TreeStructure for Tree Control";
    static constexpr const char* kOrphanName = "ORPHAN ENTRY";
    static constexpr const char* kNoHeap = "The chosen heap offset is not one the search found";
    static constexpr const char* kNoFatCopy = "The chosen FAT position is not one the search found";
    static constexpr const char* kBadClusterSize = "The chosen cluster size is not one an exFAT volume can have";

    // Whether the volume starts with an exFAT boot sector we would accept.
    static bool probe(const VolumeView& view);

    explicit Fat64Class(const VolumeView& view);

    ScanOutcome scan(const ScanRequest& request, const RunControl& control) override;
    std::vector<EntryRecord> fillRoot() override;
    std::vector<EntryRecord> children(EntryRef folder) override;
    EntryDescription entryDetails(EntryRef entry) override;
    std::optional<ContentLayout> contentLayout(EntryRef entry) override;
    // True when any cluster of the range is in use (the boot region and the FATs always are),
    // false when none is; nullopt without an allocation bitmap.
    std::optional<bool> rangeAllocated(uint64_t offset, uint64_t length) override;
    uint64_t allocationUnit() const override { return bootValid ? boot.clusterBytes : 0; }
    // FAT copies and cluster-heap starts anywhere on the volume, and the cluster sizes to
    // choose from; kept for the Advanced scan that follows.
    std::optional<CandidateSearch> findCandidates(uint32_t maxCount, const RunControl& control) override;
    const VolumeView& view() const override { return view_; }

    // The stages of a scan, in calling order (public for tests).
    void attach();
    // False when the boot sector is unreadable or not an acceptable exFAT one; the backup
    // boot sector (sector 12) stands in for a damaged main one.
    bool readBootSector(const RunControl& control);
    // Finds the root directory's clusters; false when its first cluster cannot be read.
    bool readRootDirectory();
    // Walks the root directory and, live folders first, every folder below it. False when
    // stopped.
    bool walkRoot(const RunControl& control);
    // Next cluster of a chain from the FAT; kEndOfChain for clusters outside the heap, for an
    // unreadable FAT and on a drive marked as formatted.
    uint32_t nextCluster(uint32_t cluster);
    void linkParents();

    // Advanced mode. Every 512-byte boundary that starts a FAT (0xFFFFFFF8, 0xFFFFFFFF) or
    // an allocation bitmap whose first clusters are used (eight 0xFF bytes), in one pass over
    // the volume, up to `maxCount` of each. False when stopped.
    bool findCopies(uint32_t maxCount, const RunControl& control, std::vector<uint64_t>& fats,
                    std::vector<uint64_t>& heaps);
    // Every entry set with a good set checksum from the heap start to the volume's end, with
    // the geometry the Advanced scan set up. False when stopped.
    bool scanForEntries(const RunControl& control, std::vector<exfat::ExFatEntry>& found);
    // Records for the sets found: each under the folder whose clusters hold it (the root's
    // when the boot sector names it), the rest under "ORPHAN ENTRY" (as FAT names it).
    void buildFoundTree(std::vector<exfat::ExFatEntry> found);

    // Record 0 is the root ("DUMMY ENTRY"); `index` equals the position.
    std::vector<exfat::ExFatEntry> entries;
    exfat::ExFatBootSector boot;
    bool bootValid = false;
    bool usedBackupBoot = false;
    uint64_t bitmapPosition = 0; // volume byte offset of the allocation bitmap; 0 none
    uint64_t lookupCounter = 0;

  private:
    ScanOutcome scanAdvanced(const ScanRequest& request, const RunControl& control);
    bool mediumLengthKnown() const;
    // The set at `position` that goes on in the next cluster of its folder's FAT chain, joined
    // into `out`; false unless its checksum then matches.
    bool joinAcrossClusters(uint64_t position, size_t bytes, std::vector<uint8_t>& out);

    struct Extent {
        uint32_t cluster = 0;
        uint64_t count = 0;
    };
    // Clusters of a file or folder holding `bytes` bytes, in file order; `missing` gets the
    // clusters that could not be placed.
    std::vector<Extent> clusterExtents(const exfat::ExFatEntry& e, uint64_t bytes, uint64_t& missing);
    std::vector<Extent> chainExtents(uint32_t first, uint64_t clusters, bool& complete);
    std::vector<Extent> contiguousExtents(uint32_t first, uint64_t clusters, bool skipInUse);
    bool clusterInUse(uint32_t cluster) const;
    void loadBitmap(const exfat::ExFatEntry& bitmapEntry);
    // Walks one folder's clusters, appending its sets as records with `parent`.
    bool walkDirectory(uint32_t parent, const std::vector<Extent>& extents, const RunControl& control);
    void addRecord(exfat::ExFatEntry e, uint32_t parent);
    std::vector<EntryRecord> topLevel(const RunControl* control);
    EntryRecord recordOf(const exfat::ExFatEntry& e) const;

    VolumeView view_;
    bool driveFormatted_ = false;
    std::vector<Extent> rootExtents_;
    std::unordered_set<uint32_t> walkedClusters_; // folder clusters already walked
    std::deque<uint32_t> liveFolders_, deletedFolders_;
    std::vector<uint8_t> bitmap_; // one bit per cluster from cluster 2; empty when unknown
    bool bitmapSeen_ = false;
    // FAT pieces read so far (bounded); guarded for calls from more than one thread.
    std::map<uint64_t, std::vector<uint8_t>> fatPages_;
    std::mutex fatMutex_;

    // Advanced mode: what findCandidates found, and whether the scan reads through it.
    bool searched_ = false;
    CandidateSearch search_;
    bool advanced_ = false;
    bool haveFat_ = false; // advanced: a FAT position was chosen; without one every file is contiguous
};

} // namespace velmora::fs
