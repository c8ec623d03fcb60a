/*
 * Sorts file names into the six kinds by extension, parses the date strings the filters take, and
 * decides whether one entry passes an EntryFilter. categoryOf looks up the lower-cased extension
 * in a table that is built once from the carving signatures and then adjusted by hand. parseDate
 * checks its input piece by piece and turns it into seconds. The matches overload that takes a
 * parser asks for a recoverability estimate only when the filter tests states and the entry is not
 * a folder, then hands off to the other overload.
 */
#include "scan/EntryFilter.h"

#include "fs/common/DisplayFormats.h"

#include "carve/Formats.h"
#include "carve/Signature.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <unordered_map>

namespace velmora::scan {

namespace {

// The order must follow FileCategory, because categoryName indexes this array by enum value and
// categoryFromName turns an index back into the enum.
constexpr std::array<const char*, kCategoryCount> kNames = {"Images", "Documents", "Audio", "Video", "Archives", "Other"};

std::string lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The carving table files text as "Text", which is none of the six names, so it becomes Documents;
// any other unknown name falls to Other.
FileCategory fromTableCategory(const std::string& name) {
    if (name == "Text")
        return FileCategory::Documents;
    return categoryFromName(name).value_or(FileCategory::Other);
}

// Extension -> kind, from the carving table: each type's extension and the ones its format
// walker gives, with the walker's own kinds where they differ from the type's.
const std::unordered_map<std::string, FileCategory>& extensionTable() {
    // The table is built on the first call only. In the loop, emplace keeps the first category
    // seen for an extension.
    static const auto table = [] {
        std::unordered_map<std::string, FileCategory> t;
        for (const carve::SignatureType& type : carve::defaultSignatures()) {
            FileCategory c = fromTableCategory(type.category);
            t.emplace(lower(type.extension), c);
            for (const std::string& ext : carve::formatExtensions(type.format))
                t.emplace(lower(ext), c);
        }
        // Plain assignment here, unlike emplace, replaces whatever category the carving table gave
        // these extensions.
        for (const char* ext : {"docx", "xlsx", "pptx", "odt", "ods", "odp", "epub", "xls", "ppt", "xml", "html"})
            t[ext] = FileCategory::Documents;
        t["m4a"] = FileCategory::Audio;
        t["heic"] = t["avif"] = FileCategory::Images;
        t["ogv"] = t["mov"] = t["3gp"] = t["webm"] = FileCategory::Video;
        // Longer spellings of the table's extensions.
        t.emplace("jpeg", FileCategory::Images);
        t.emplace("tiff", FileCategory::Images);
        t.emplace("htm", FileCategory::Documents);
        return t;
    }();
    return table;
}

// Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

} // namespace

const char* categoryName(FileCategory category) { return kNames[size_t(category)]; }

std::optional<FileCategory> categoryFromName(const std::string& name) {
    for (size_t i = 0; i < kNames.size(); ++i)
        if (lower(name) == lower(kNames[i]))
            return FileCategory(i);
    return std::nullopt;
}

FileCategory categoryOf(const std::string& fileName) {
    // rfind takes the last dot, so "a.tar.gz" gives "gz". A name ending in a dot, such as "name.",
    // has no extension.
    size_t dot = fileName.rfind('.');
    if (dot == std::string::npos || dot + 1 == fileName.size())
        return FileCategory::Other;
    auto it = extensionTable().find(lower(fileName.substr(dot + 1)));
    return it == extensionTable().end() ? FileCategory::Other : it->second;
}

std::optional<int64_t> parseDate(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    const char* t = text.c_str();
    // %n records how many characters were consumed. Requiring 10 rejects short fields: "2024-3-05"
    // stops at 9.
    if (std::sscanf(t, "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10)
        return std::nullopt;
    std::string rest = text.substr(10);
    if (!rest.empty()) {
        int n = 0;
        // After the date only "THH:MM" may follow, exactly 6 characters. Optional ":SS" and "Z"
        // may come after it.
        if (std::sscanf(rest.c_str(), "T%2d:%2d%n", &h, &mi, &n) != 2 || n != 6)
            return std::nullopt;
        rest = rest.substr(6);
        if (rest.size() >= 3 && rest[0] == ':') {
            if (std::sscanf(rest.c_str(), ":%2d%n", &s, &n) != 1 || n != 3)
                return std::nullopt;
            rest = rest.substr(3);
        }
        if (!(rest.empty() || rest == "Z"))
            return std::nullopt;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gains a day in leap years, so 2024-02-29 passes and 2023-02-29 does not.
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && isLeap(y)) || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    return display::daysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + s;
}

bool EntryFilter::matches(const fs::EntryDescription& e, const fs::RecoverabilityEstimate* estimate) const {
    if (deletedOnly && !e.deleted)
        return false;
    // deletedOnly is tested above, so it still drops live folders. Any file-only test makes every
    // folder fail.
    if (e.directory)
        return !(categories || minSize || modifiedAfter || modifiedBefore || states);
    if (e.size < minSize)
        return false;
    // Each kind has one bit; Audio is 2, so its bit is 4.
    if (categories && !(categories & (1u << unsigned(categoryOf(e.name)))))
        return false;
    // An entry with no modification time fails any date bound. The after bound is inclusive and
    // the before bound exclusive.
    if (modifiedAfter || modifiedBefore) {
        if (!e.modification)
            return false;
        if (modifiedAfter && e.modification->seconds < *modifiedAfter)
            return false;
        if (modifiedBefore && e.modification->seconds >= *modifiedBefore)
            return false;
    }
    if (states) {
        // Without an estimate, a deleted file counts as Unknown and a live one as Live. A filter
        // allowing only Intact therefore rejects every deleted file.
        fs::Recoverability s = estimate ? estimate->state
                                        : (e.deleted ? fs::Recoverability::Unknown : fs::Recoverability::Live);
        if (!(states & (1u << unsigned(s))))
            return false;
    }
    return true;
}

bool EntryFilter::matches(fs::VolumeParser& parser, fs::EntryRef ref, const fs::EntryDescription& e) const {
    // Folders skip the estimate because the directory branch never reads it.
    if (!needsRecoverability() || e.directory)
        return matches(e);
    fs::RecoverabilityEstimate r = fs::estimateRecoverability(parser, ref, e);
    return matches(e, &r);
}

} // namespace velmora::scan
