// What the drive lists share on every platform.
#include "platform/Drives.h"

#include "disk/readWriteInterface.h"
#include "partition/FileSystemId.h"

#include <cctype>

namespace velmora {

// sizeBytes >> 20 keeps whole mebibytes, rounding down: 1,610,612,736 bytes shows as "1536  MB",
// and anything under 1 MiB shows as "0  MB".
std::string MountedVolume::sizeText() const { return std::to_string(sizeBytes >> 20) + "  MB"; }

std::string unescapeMountField(const std::string& f) {
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
        // Only a backslash followed by three octal digits, the first of them 0-3, is decoded, so
        // the value always fits a byte; i + 3 < size makes sure all three digits exist. "a\040b":
        // 0*64 + 4*8 + 0 = 32, a blank. Any other backslash is copied as it stands.
        if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '3' && f[i + 2] >= '0' &&
            f[i + 2] <= '7' && f[i + 3] >= '0' && f[i + 3] <= '7') {
            out += char((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
            i += 3;
        } else {
            out += f[i];
        }
    }
    return out;
}

std::string programFsName(const std::string& type, const std::string& device) {
    if (type == "ntfs" || type == "ntfs3")
        return "NTFS";
    if (type == "exfat")
        return "FAT64";
    if (type == "ext2" || type == "ext3" || type == "ext4")
        return "extX";
    if (type == "hfsplus")
        return "HFS+";
    // These kernel types do not name the file system, so the device's sector 0 is identified. If
    // the device will not open, or the kind is none of these, the kernel type itself is returned.
    if (type == "vfat" || type == "msdos" || type == "fuseblk") {
        FileReadSeek r;
        if (r.open(device)) {
            FileSystemId id = identifyFileSystemAt(r, 0);
            using K = FileSystemId::Kind;
            if (id.kind == K::Ntfs)
                return "NTFS";
            if (id.kind == K::ExFat)
                return "FAT64";
            if (id.kind == K::Fat12 || id.kind == K::Fat16 || id.kind == K::Fat32)
                return id.name();
        }
    }
    return type;
}

std::string trimmedField(std::string s) {
    // Trailing blanks go first, then the leading ones are skipped; an all-blank field ends up
    // empty.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    return s.substr(i);
}

std::string identifyText(const uint8_t* identify512, unsigned first, unsigned last) {
    std::string out;
    // Words past 255 are never read, whatever `last` says. Each word is stored low byte first, so
    // byte 2w+1 comes first: the bytes 'i','H' give "Hi".
    for (unsigned w = first; w <= last && w < 256; ++w) {
        out += char(identify512[2 * w + 1]);
        out += char(identify512[2 * w]);
    }
    // The first character is never cut, even a blank.
    size_t end = out.size();
    // end > 1 stops the trim at the first character. When first > last, the text is empty and the
    // trim does nothing.
    while (end > 1 && (out[end - 1] == ' ' || out[end - 1] == '\0'))
        --end;
    out.resize(end);
    return out;
}

} // namespace velmora
