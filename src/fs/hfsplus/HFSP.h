// The HFS+ (and HFSX) parser. Standard mode reads the live catalog: the leaf chain of the
// catalog B-tree, whose nodes are found through the catalog file's own extents (overflow
// extents included). Advanced and Deep modes also scan the volume for catalog leaf nodes,
// including the unused space inside nodes, and add the records that the live catalog no
// longer holds as deleted entries.
#pragma once

#include "fs/common/VolumeParser.h"
#include "fs/hfsplus/HfsEntry.h"
#include "fs/hfsplus/HfsFork.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::fs {

class HFSP final : public VolumeParser {
public:
    explicit HFSP(const VolumeView& view);

    // Whether the volume's header says HFS+ ("H+") or HFSX ("HX") and passes validation.
    static bool probe(const VolumeView& view);

    ScanOutcome scan(const ScanRequest& request, const RunControl& control) override;
    std::vector<EntryRecord> fillRoot() override;
    std::vector<EntryRecord> children(EntryRef folder) override;
    EntryDescription entryDetails(EntryRef entry) override;
    std::optional<ContentLayout> contentLayout(EntryRef entry) override;
    std::optional<bool> rangeAllocated(uint64_t offset, uint64_t length) override;
    uint64_t allocationUnit() const override { return header_ ? header_->blockSize : 0; }
    const VolumeView& view() const override { return view_; }

    // The entry table and what the scan learnt; for tests and reports.
    const std::vector<hfsplus::HfsEntry>& entries() const { return entries_; }
    std::optional<EntryRef> findCnid(uint32_t cnid) const;
    const std::optional<hfsplus::VolumeHeader>& volumeHeader() const { return header_; }
    bool liveCatalogRead() const { return liveCatalog_; }
    bool overflowRead() const { return overflowRead_; }
    int64_t orphanIndex() const { return orphan_; }
    size_t scannedNodes() const { return scannedNodes_; }

    // Texts the scan shows.
    static constexpr const char* kSelectedStatus = "HFS+ partition selected....";
    static constexpr const char* kWorkDone = "Work Done.";
    static constexpr const char* kWorkAborted = "Work Aborted....";
    static constexpr const char* kBadBlockSize = "BlockSize not valid .Aborting..";
    static constexpr const char* kLinking = "Maintaining Parent Child....";
    static constexpr const char* kOrphanName = "ORPHAN_ENTRY";

    // Caps against hostile volumes.
    static constexpr size_t kMaxEntries = 20'000'000;
    static constexpr size_t kMaxOverflowRecords = 1'000'000;

private:
    void reset();
    bool readHeader(std::string* why);
    void readExtentsTree(const RunControl& control);
    bool readCatalogNodes(const RunControl& control);
    void scanCatalogNodes(const RunControl& control);
    void linkParents(const RunControl& control);
    void resolveHardLinks();
    void rebuildFoldersFromThreads();

    // Adds the catalog records of a leaf node read at `nodeOffset`. Listed records are live
    // when `listedLive`; records in the node's unused space are always taken as deleted.
    void addLeafRecords(const std::vector<uint8_t>& node, uint64_t nodeOffset, bool listedLive, bool strict,
                        bool scanSlack);
    bool addRecord(const hfsplus::CatalogKey& key, const hfsplus::CatalogRecord& rec, uint64_t nodeOffset,
                   uint32_t recordOffset, bool deleted);
    std::optional<uint32_t> catalogNodeAt(uint64_t volumeOffset) const;
    std::vector<EntryRecord> records(const std::vector<int64_t>& refs) const;
    const hfsplus::HfsEntry* contentEntry(EntryRef ref) const;

    VolumeView view_;
    std::optional<hfsplus::VolumeHeader> header_;
    hfsplus::OverflowMap overflow_;
    std::optional<hfsplus::BTreeFile> catalog_;
    std::vector<hfsplus::HfsEntry> entries_;
    std::unordered_map<uint32_t, int64_t> byCnid_;
    std::vector<std::vector<int64_t>> kids_;
    std::vector<int64_t> top_;
    int64_t orphan_ = -1;
    uint32_t privateFolder_ = 0;
    uint32_t privateDirFolder_ = 0;
    struct Thread {
        uint32_t parentId = 0;
        std::vector<uint16_t> name;
        bool deleted = false;
    };
    std::unordered_map<uint32_t, Thread> threads_;  // folder threads by the folder's CNID
    bool liveCatalog_ = false;
    bool overflowRead_ = false;
    size_t scannedNodes_ = 0;
    std::optional<hfsplus::ForkReader> allocation_;
    // The allocation file in memory once asked (when small enough), so that asking about
    // every block of a file costs no read each.
    std::vector<uint8_t> allocationBits_;
    bool allocationLoaded_ = false;
    RecoveryMode mode_ = RecoveryMode::Standard;
};

} // namespace velmora::fs
