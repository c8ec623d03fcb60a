// The NTFS parser: finds the MFT, keeps one entry per MFT record slot (deleted records
// included), links the entries into a folder tree and writes file contents.
#pragma once

#include "disk/Bytes.h"
#include "disk/readWriteInterface.h"
#include "fs/common/PieceScan.h"
#include "fs/common/VolumeParser.h"
#include "fs/ntfs/NtfsAttributes.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "host/Host.h"
#include "partition/VolumeInfo.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora {

// One MFT record slot. The position in the entry table equals the MFT record number.
struct NtfsEntry {
    char signature[4] = {0, 0, 0, 0};  // "FILE" for a used or formerly used record
    uint64_t recordOffset = 0;         // from the start of the volume
    std::string name;                  // UTF-8; empty when the record gave no name
    int64_t parentIndex = 0;
    uint64_t allocatedSize = 0;        // of the file name attribute
    uint16_t recordFlags = 0;          // bit 0 in use, bit 1 directory
    char kind = 0;                     // 'D' for a directory
    int64_t selfIndex = 0;
    uint8_t orphan = 0;                // the parent reference is unusable
    int64_t firstChild = 0;            // 0 (or below) means none
    int64_t nextSibling = 0;           // 0 (or below) ends the chain
    uint16_t sequence = 0;             // the record's sequence number
    uint16_t parentSequence = 0;       // sequence number in the parent reference
    bool isExtension = false;          // holds attributes of another record
    uint32_t nameFlags = 0;            // flags of the file name attribute that named it
    bool shortName = false;            // named by a DOS 8.3 name (a long one is better)
    int64_t linkOf = -1;               // another name (hard link) of the file in record linkOf
    // Read once while the MFT is parsed, so listing needs no second read of the record.
    uint64_t creation = 0, access = 0, modification = 0;  // FILETIME, 0 unknown
    uint64_t change = 0;               // the record's own change time
    uint64_t dataSize = 0;
    uint16_t residentAt = 0;           // the unnamed data is held in the base record here (dataSize bytes); 0 not
    bool detailsKnown = false;         // times from the base record's standard information
    bool sizeKnown = false;            // the whole unnamed data stream was in the base record
    bool parsed = false;               // parsed while the MFT was walked

    bool isFile() const { return signature[0] == 'F' && signature[1] == 'I' && signature[2] == 'L' && signature[3] == 'E'; }
    bool inUse() const { return recordFlags & ntfsfmt::kRecordInUse; }
};

// Layout of a record's data attribute.
struct NtfsDataInfo {
    uint32_t dataStart = 0;   // resident: content offset in the record; non-resident: run-list offset
    uint32_t dataLength = 0;
    uint16_t unitShift = 0;
    uint64_t firstVcn = 0, lastVcn = 0;
    char residency = 0;       // 'R', 'N', or 0 without a data attribute
    const char* state = nullptr;  // non-resident: "Compressed", "Encrypted", "Normal"
    uint64_t allocatedSize = 0;
    uint64_t realSize = 0;
};

// Times (FILETIME, 0 when unknown) and attribute letters of an entry, raw and as texts.
struct NtfsEntryDetails {
    uint64_t creation = 0, access = 0, modification = 0, change = 0;
    uint32_t fileFlags = 0;
    std::string creationText, accessText, modificationText, attributeText;
};

// The whole unnamed data stream of a file, from its base record and, through the attribute
// list, its extension records.
struct NtfsDataStream {
    bool present = false;
    bool resident = false;
    std::vector<uint8_t> residentContent;
    uint64_t realSize = 0;
    uint64_t initializedSize = 0;  // bytes past this read as zeros
    uint64_t allocatedSize = 0;
    uint16_t flags = 0;
    uint16_t unitShift = 0;
    std::vector<NtfsRun> runs;     // ascending, non-overlapping virtual cluster ranges, within the volume
    uint64_t outsideBytes = 0;     // file bytes whose clusters would lie past the volume's end
    bool viaAttributeList = false;
    bool compressed() const { return (flags & ntfsfmt::kAttrFlagCompressionMask) && unitShift > 0 && unitShift <= 16; }
};

class ntfs final : public fs::VolumeParser {
public:
    explicit ntfs(const VolumeView& view);
    ~ntfs() override;
    ntfs(const ntfs&) = delete;
    ntfs& operator=(const ntfs&) = delete;

    // Volume state.
    uint64_t volumeBytes = 0;
    std::vector<uint8_t> bootSector;  // the first sector once read
    uint64_t clusterBytes = 4096;
    uint32_t recordBytes = 1024;
    uint64_t attributeClusters = 0;   // virtual clusters of the last attribute decoded
    std::vector<NtfsRun> mftRuns;
    std::vector<NtfsEntry> entries;
    bool mftReady = false;
    bool runFromFirstEntry = true;
    int64_t orphanIndex = -1;
    int64_t rootIndex = 0;

    // Boot sector, MFT location and walk.
    bool readBootSector();
    bool locateMft();
    void walkMftRuns();
    // Deep mode: every MFT record anywhere on the volume, placed by its own record number.
    bool deepScan();
    // Advanced mode: places where a copy of the MFT begins (a "$MFT" record with a "$Boot"
    // record seven records after it), at most about `maxCount` (the chunk in which the count is
    // reached is finished). Returns how many were found; what was found before a stop is kept.
    uint32_t findMftCandidates(uint32_t maxCount);
    // The MFT's runs from the chosen candidate's data attribute; true when it gave any.
    bool chooseMftCandidate(uint32_t index);
    // The Advanced scan's MFT: the chosen candidate's, else what locateMft finds.
    void advancedLocate(const fs::ScanRequest& request);
    std::vector<uint64_t> mftCandidates;  // volume offsets of the candidates' $MFT records
    bool candidatesSearched = false;
    uint32_t clusterBytesOverride = 0;    // the user's cluster size for the Advanced scan
    // Runs of the record's unnamed non-resident attributes of `type`, each decoded on its own.
    std::vector<NtfsRun> getAttributeRuns(uint64_t recordOffset, uint32_t type);
    std::vector<NtfsRun> decodeRunList(Bytes runList) const { return velmora::decodeRunList(runList, attributeClusters); }

    // Records.
    static std::vector<uint8_t> applyFixups(Bytes record) { return ntfsfmt::applyFixups(record); }
    static std::vector<ntfsfmt::Attribute> collectAttributes(Bytes record) { return ntfsfmt::collectAttributes(record); }
    // Reads and parses the record at `recordOffset` into entry `position` and links it.
    void parseEntry(uint64_t recordOffset, uint32_t position);
    void appendChild(int64_t position);
    // Loads the entry's record as the current one; sets dataViaAttributeList. False when it
    // cannot be read.
    bool readHeader(int64_t position);
    NtfsDataInfo dataInfo();               // of the current record; sets hasDataAttribute
    void collectExtensionRecords();        // of the current record
    uint64_t entrySize(int64_t position);
    NtfsDataStream dataStream(int64_t position);
    // The same, kept for the entry asked last: a report or a preview asks for a file's layout
    // and then for its content, which one read and parse of its record serve.
    const NtfsDataStream& lastDataStream(int64_t position);

    bool dataViaAttributeList = false;
    bool hasDataAttribute = false;
    std::vector<uint64_t> extensionRecords;  // record numbers holding the data, by virtual cluster
    uint16_t compressionUnit = 0;

    // Tree assembly.
    void buildTree();
    void relinkOrphans();

    // Content: plain runs through the shared writer, resident and compressed data here.
    fs::SaveOutcome saveTo(int fd, int64_t position);

    // Walking the result without a tree widget.
    bool validEntry(int64_t position) const;
    std::vector<int64_t> childrenOf(int64_t position) const;
    std::vector<int64_t> topLevelEntries() const;  // what fillRoot puts under ROOT
    std::string fullPath(int64_t position) const;  // "/"-separated below ROOT

    // fs::VolumeParser
    fs::ScanOutcome scan(const fs::ScanRequest& request, const fs::RunControl& control) override;
    std::vector<fs::EntryRecord> fillRoot() override;
    std::vector<fs::EntryRecord> children(fs::EntryRef folder) override;
    fs::EntryDescription entryDetails(fs::EntryRef entry) override;
    std::optional<fs::ContentLayout> contentLayout(fs::EntryRef entry) override;
    fs::SaveOutcome saveFile(int fd, fs::EntryRef entry, const fs::RunControl& control) override;
    std::optional<std::vector<uint8_t>> heldContent(fs::EntryRef entry, size_t maxBytes) override;
    std::optional<bool> rangeAllocated(uint64_t offset, uint64_t length) override;
    uint64_t allocationUnit() const override { return clusterBytes; }
    const VolumeView& view() const override { return view_; }
    std::optional<fs::CandidateSearch> findCandidates(uint32_t maxCount, const fs::RunControl& control) override;

    // Times and attribute letters of an entry (reads its record when not known from the scan).
    NtfsEntryDetails details(int64_t position);
    int scanMode = 1;  // 1 standard, 2 advanced, 3 deep: as the last scan was asked

    static constexpr uint64_t kScanChunkBytes = 10u * 1024 * 1024;
    static constexpr uint64_t kScanReadBytes = 128u * 1024;  // read at once by slot walks
    static constexpr const char* kOrphanName = "ORPHAN_ENTRY";

private:
    struct Record {
        uint64_t offset = 0;
        std::vector<uint8_t> bytes;  // fixed up
        ntfsfmt::RecordHeader header;
        std::vector<ntfsfmt::Attribute> attributes;
        bool loaded = false;
    };

    // `windowed`: for describing or saving an entry after the scan, through readRecordBytes.
    bool loadRecord(uint64_t offset, Record& out, bool windowed = false);
    // A record's bytes served from a window of the MFT read in one piece, since walks ask for
    // record after record in MFT order.
    void readRecordBytes(uint64_t offset, uint8_t* out);
    std::vector<uint8_t> recordWindow_;
    uint64_t recordWindowAt_ = UINT64_MAX;
    uint64_t failedWindowAt_ = UINT64_MAX;  // a window that could not be read whole: records there one by one
    void parseRecordBytes(Bytes fixedRecord, NtfsEntry& e);
    // A base record too full for its file name keeps it in an extension record.
    struct ExtensionName {
        uint64_t baseReference;
        ntfsfmt::FileName fileName;
    };
    void applyFileName(const ntfsfmt::FileName& fn, NtfsEntry& e);
    void nameFromExtensions();
    std::vector<ExtensionName> extensionNames_;
    // Names of a file beyond the one it is shown by: each becomes an entry of its own after
    // the record slots, so that the file appears in every folder that holds it.
    struct ExtraName {
        int64_t position;
        ntfsfmt::FileName fileName;
    };
    std::vector<ExtraName> extraNames_;
    void addLinkEntries();
    // The MFT record an entry stands for (a hard link's entry stands for its file's record).
    uint64_t recordNumberOf(int64_t position) const;
    size_t recordSlots_ = 0;  // entries that are MFT record slots
    void linkEntry(int64_t position);
    void resetLinks();
    bool searchForMft();
    // The volume's real length: the view's, or the boot sector's when the view has none.
    uint64_t realVolumeBytes() const;
    // Every sector of [0, limit) that begins an MFT record ("FILE", header offsets inside its
    // first sector), read once in large pieces. `visit` gets the record's offset and its bytes
    // with the fix-ups applied, and says how to go on. Progress counts pieces.
    enum class SlotStep { Next, SkipRecord, Stop };
    void walkRecordSlots(uint64_t limit, const std::function<SlotStep(uint64_t, std::vector<uint8_t>&)>& visit);
    uint64_t inferClusterBytes(uint64_t foundAt, const std::vector<NtfsRun>& runs);
    std::vector<NtfsRun> unnamedRuns(const Record& r, uint32_t type);
    // The MFT's runs from its record 0, with the extents that its attribute list places in
    // extension records (a very fragmented MFT).
    std::vector<NtfsRun> mftRunsFrom(const Record& record0);
    std::vector<NtfsRun> mftRunsAt(uint64_t recordOffset);
    // The content of an attribute list, up to maxBytes; past what its runs store it ends
    // early (in zeros, which end the list).
    bool readAttributeContent(const Record& r, const ntfsfmt::Attribute& a, uint64_t maxBytes,
                              std::vector<uint8_t>& out);
    bool fileNameOf(const Record& r, ntfsfmt::FileName& out) const;

    // Volume reads; false when the range is outside the volume or the read failed.
    bool readVolume(uint64_t offset, void* buffer, size_t bytes);
    uint64_t volumeClusters() const;

    // Content paths.
    bool writeCompressed(int fd, const NtfsDataStream& s, fs::SaveOutcome& result);
    // Reads `count` clusters at `lcn` into buf; unreadable clusters become zeros (counted).
    void readClusters(int64_t lcn, uint64_t count, uint8_t* buf, fs::SaveOutcome& result);

    void gate();
    // Stop asked for, through the parser's own flag or the caller's.
    bool halted() const { return stopRequested.load(std::memory_order_relaxed) || control_.stopped(); }
    VolumeView view_;
    fs::PieceScan* activeScan_ = nullptr;  // the slot walk under way, whose reads come first
    fs::RunControl control_;  // of the scan or save that runs now
    std::vector<NtfsRun> bitmapRuns_;  // $Bitmap's clusters, for rangeAllocated
    std::vector<uint8_t> bitmap_;      // loaded on first use
    bool bitmapLoaded_ = false;
    void parseTimesAndSize(Bytes fixedRecord, const std::vector<ntfsfmt::Attribute>& attrs, NtfsEntry& e);
    void setRange(int64_t low, int64_t high);
    void setPosition(int64_t position);
    void setStatus(const std::string& text);
    void message(const std::string& text);

    int64_t streamAt_ = -1;                // the entry lastDataStream keeps; -1 none
    NtfsDataStream stream_;
    Record current_;                       // the record readHeader loaded
    int64_t headerAt_ = -1;                // the entry current_ holds whole; -1 none
    std::vector<ntfsfmt::Attribute> attributeScratch_;  // parseRecordBytes's, kept between records
    std::vector<int64_t> lastChild_;       // tail of each child chain while linking
    std::vector<int64_t> treeParent_;      // the folder each entry is shown in
    std::vector<uint8_t> linked_;
};

} // namespace velmora
