/*
 * Decodes UTF-8 to wide text so a case-insensitive std::wregex can fold letters beyond ASCII, and
 * runs the name search as one pass of fs::walkTree. searchTree tests each walked entry with a
 * compiled NamePattern and counts it. Each hit goes to the caller with its shown path and folder
 * steps, and a false answer from the caller ends the walk.
 */
#include "scan/Search.h"

#include "fs/common/OutputNames.h"

#include <locale>

namespace velmora::scan {

namespace {

// Case-insensitive matching of letters beyond ASCII needs a locale that knows them; the
// process's own may be "C".
std::locale unicodeLocale() {
    // Names are tried in order and the first one the C++ library accepts is used; a name it lacks
    // throws, and the next one is tried.
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
        try {
            return std::locale(name);
        } catch (const std::exception&) {
        }
    }
    return std::locale::classic();
}

std::string trimmed(const std::string& s) { return fs::trimWhitespace(s); }

} // namespace

std::wstring decodeUtf8(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size(), i = 0;
    // Each pass reads one sequence. For "é", the bytes C3 A9 give len 2 and cp 0x03 from the lead
    // byte, then (0x03 << 6) | 0x29 = 0xE9.
    while (i < n) {
        unsigned char c = p[i];
        uint32_t cp = 0;
        size_t len = 0;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        }
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // The smallest code point each length may encode, indexed by len. An overlong form such as
        // C0 80 gives cp 0, which is below 0x80 and is refused; values above U+10FFFF and
        // surrogates are refused too.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        // A bad sequence costs one U+FFFD and one byte, so C0 80 becomes two replacement
        // characters (a lone 80 has no valid lead) and decoding picks up again at the next byte.
        if (!ok) {
            out += wchar_t(0xFFFD);
            ++i;
            continue;
        }
        out += wchar_t(cp);
        i += len;
    }
    return out;
}

std::optional<NamePattern> NamePattern::compile(const std::string& utf8Pattern, std::string* error) {
    NamePattern p;
    try {
        p.re_.imbue(unicodeLocale());
        p.re_.assign(decodeUtf8(utf8Pattern), std::regex::ECMAScript | std::regex::icase);
    } catch (const std::regex_error& e) {
        if (error)
            *error = e.what();
        return std::nullopt;
    }
    return p;
}

bool NamePattern::matches(const std::string& utf8Name) const {
    try {
        return std::regex_search(decodeUtf8(utf8Name), re_);
    } catch (const std::regex_error&) {
        return false;
    }
}

std::string shownPath(const std::string& rootLabel, const std::vector<std::string>& path) {
    std::string out = rootLabel;
    for (size_t i = 0; i < path.size(); ++i) {
        // Only folder names are trimmed; the last name is kept as it is. An empty name adds no
        // separator, so ROOT with {" a ", "", "b.txt"} gives ROOT\a\b.txt.
        const std::string name = i + 1 < path.size() ? trimmed(path[i]) : path[i];
        if (name.empty())
            continue;
        out += '\\';
        out += name;
    }
    return out;
}

SearchSummary searchTree(fs::VolumeParser& parser, const NamePattern& pattern, const std::string& rootLabel,
                         const std::function<bool(const SearchHit&)>& onHit, const fs::RunControl& control) {
    SearchSummary summary;
    fs::walkTree(parser, [&](const fs::WalkItem& w) {
        control.gate();
        if (control.stopped()) {
            summary.stopped = true;
            return false;
        }
        ++summary.examined;
        if (!pattern.matches(w.description.name))
            return true;
        ++summary.matches;
        SearchHit hit{w, shownPath(rootLabel, w.path), {}};
        hit.folders.reserve(w.path.size());
        // Every path element but the last is a folder, paired with the entry ref at the same index
        // of w.chain; the path {a, b, name} keeps two steps.
        for (size_t i = 0; i + 1 < w.path.size(); ++i)
            hit.folders.push_back({w.path[i], w.chain[i]});
        return onHit(hit);
    });
    return summary;
}

} // namespace velmora::scan
