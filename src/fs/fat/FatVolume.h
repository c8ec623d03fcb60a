// The FAT12/16/32 parser: walks the folder tree from the root, deleted entries included, and
// gives each file's content as runs of clusters. Fat32Class and Fat16Class are this parser
// with the texts of their own results page; either reads any of the three FAT types. The
// advanced scan (FatAdvanced.cpp) reads a volume whose boot sector, FAT or root is lost from
// a FAT copy found by a search and from directory entries found anywhere on it.
#pragma once

#include "disk/VolumeView.h"
#include "fs/common/VolumeParser.h"
#include "fs/fat/FatBootSector.h"
#include "fs/fat/FatEntry.h"
#include "fs/fat/FatTable.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::fat {

struct FatTexts {
    std::string notThisFs;   // the message when the volume is not FAT
    std::string walking;     // status while the folders are walked
    bool finalProgress = false;  // progress 0..100 set to 100 at the end
    bool fat32 = false;          // the FAT32 page's advanced search, texts and cluster sizes
};

class FatVolume : public fs::VolumeParser {
public:
    FatVolume(const VolumeView& view, FatTexts texts);

    fs::ScanOutcome scan(const fs::ScanRequest& request, const fs::RunControl& control) override;
    std::vector<fs::EntryRecord> fillRoot() override;
    std::vector<fs::EntryRecord> children(fs::EntryRef folder) override;
    fs::EntryDescription entryDetails(fs::EntryRef entry) override;
    std::optional<fs::ContentLayout> contentLayout(fs::EntryRef entry) override;
    std::optional<bool> rangeAllocated(uint64_t offset, uint64_t length) override;
    uint64_t allocationUnit() const override { return geometry_ ? geometry_->clusterBytes() : 0; }
    const VolumeView& view() const override { return view_; }
    // The advanced search: copies of the FAT anywhere on the volume, and cluster sizes to try.
    std::optional<fs::CandidateSearch> findCandidates(uint32_t maxCount, const fs::RunControl& control) override;

    // Whether the first sector holds a FAT boot sector this parser reads, and its type.
    static std::optional<FatType> probe(const VolumeView& view);

    // The walk, in its steps: root and (through walkDirectory) every folder below it; then the
    // first-child and next-sibling links. Record 0 stands for the root folder.
    void walkRoot(const fs::RunControl& control);
    void linkParents();

    const std::vector<FatEntry>& entries() const { return entries_; }
    const std::optional<FatGeometry>& geometry() const { return geometry_; }
    uint32_t fatCopyUsed() const { return fatCopy_; }
    const std::string& volumeLabel() const { return label_; }
    // "a/b/c" of an entry below the root.
    std::string fullPath(fs::EntryRef entry) const;

    static constexpr size_t kMaxRecords = 16u << 20;
    // Free clusters read in search of a deleted folder's next cluster.
    static constexpr int kContinuationWindow = 64;
    // Clusters looked at (first slot only) for the one that ends a long name a deleted
    // folder's cluster left unended.
    static constexpr uint64_t kContinuationSearch = 1u << 18;
    // Those looks in one whole scan: a damaged volume full of unended names costs seconds,
    // not one long search per folder.
    static constexpr uint64_t kContinuationSearchBudget = 1u << 19;
    // Slot positions an advanced scan keeps at most.
    static constexpr size_t kMaxFoundSlots = 8u << 20;
    // The advanced mode's folder for entries whose own folder's entry was not found.
    static constexpr int32_t kOrphanRecord = 1;

    // What the advanced search and the entry search found (volume byte offsets, ascending).
    const std::vector<uint64_t>& foundFatCopies() const { return foundFats_; }
    const std::vector<uint64_t>& foundSlots() const { return foundSlots_; }

private:
    struct PendingFolder {
        int32_t record = 0;
        uint32_t cluster = 0;
    };
    bool readGeometry();
    std::optional<FatGeometry> readBootSector() const;
    void pushRootRecord();
    void walkRootContent(const fs::RunControl& control);
    void drainFolders(const fs::RunControl& control);
    // Advanced mode.
    fs::ScanOutcome advancedScan(const fs::ScanRequest& request, const fs::RunControl& control);
    bool searchFatCopies(uint32_t maxCount, const fs::RunControl& control);
    bool fatCopyStartsAt(Bytes sector) const;
    FatType advancedType() const;
    uint64_t tableBytesAt(size_t foundCopy) const;
    std::vector<fs::ClusterChoice> clusterChoices() const;
    bool scanForEntries(uint64_t from, uint64_t clusterBytes, const fs::RunControl& control);
    std::optional<FatGeometry> placeAdvanced(std::optional<uint64_t> fat, uint64_t clusterBytes) const;
    void buildFoundTree(const fs::RunControl& control);
    void recoverUnnamedFolders(const fs::RunControl& control);
    bool slotClaimed(uint64_t position) const;
    void adopt(int32_t record, int32_t parent);
    // Walks one folder whose content is given as byte ranges read one cluster at a time.
    void walkDirectory(int32_t record, const fs::RunControl& control);
    void walkSlots(int32_t parent, Bytes bytes, uint64_t position, FatSlotDecoder& decoder, bool& ended);
    uint32_t clusterOf(const FatEntry& e) const;
    bool readsByChain(const FatEntry& e) const { return !e.deleted && !driveFormatted_; }
    bool valid(fs::EntryRef ref) const { return ref >= 0 && uint64_t(ref) < entries_.size(); }

    VolumeView view_;
    FatTexts texts_;
    std::optional<FatGeometry> geometry_;
    FatTable fat_;
    uint32_t fatCopy_ = 0;
    bool driveFormatted_ = false;
    std::string label_;
    std::vector<FatEntry> entries_;
    std::vector<PendingFolder> liveFolders_;     // still to walk, live ones first
    std::vector<PendingFolder> deletedFolders_;  // walked after every live folder
    std::unordered_map<uint32_t, int32_t> claimed_;  // folder cluster -> the record that walked it
    uint64_t nameSearchLeft_ = kContinuationSearchBudget;
    bool stopped_ = false;
    // One cluster of the folder being walked: made once for all folders (each cluster is read
    // into it before it is walked).
    std::vector<uint8_t> folderCluster_;
    // Clusters the search for an unended long name's next cluster reads at once.
    std::vector<uint8_t> nameWindow_;

    // Advanced mode.
    bool advanced_ = false;
    bool searched_ = false;                  // findCandidates ran on this parser
    std::optional<FatGeometry> boot_;        // the boot sector, when it is one
    std::vector<uint64_t> foundFats_;
    std::vector<uint64_t> foundSlots_;
    std::vector<uint64_t> dotSlots_;         // "." slots the entry search met
    std::unordered_map<uint64_t, uint32_t> dataVotes_;  // cluster 2's offset as "." slots place it
    std::optional<uint64_t> labelAt_;        // the first volume-label slot met
    std::optional<FatType> chosenType_;      // FAT12 or FAT16, as the chosen FAT copy begins
    std::unordered_map<uint64_t, int32_t> madeAt_;  // short slot position -> its record
};

} // namespace velmora::fat
