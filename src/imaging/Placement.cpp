#include "imaging/Placement.h"

#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace velmora::imaging {

namespace {

namespace fsys = std::filesystem;

bool readDev(const fsys::path& file, dev_t& out) {
    std::ifstream in(file);
    unsigned ma = 0, mi = 0;
    char colon = 0;
    if (!(in >> ma >> colon >> mi) || colon != ':')
        return false;
    out = makedev(ma, mi);
    return true;
}

// The block device and every device it lives on: its whole disk when it is a partition, and
// the devices below a mapper or RAID device, and theirs.
void devicesUnder(dev_t dev, std::set<dev_t>& out, int depth = 0) {
    if (depth > 8 || !out.insert(dev).second)
        return;
    std::error_code ec;
    fsys::path sys = fsys::canonical("/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)), ec);
    if (ec)
        return;
    dev_t parent{};
    if (fsys::exists(sys / "partition", ec) && readDev(sys.parent_path() / "dev", parent))
        devicesUnder(parent, out, depth + 1);
    for (const auto& e : fsys::directory_iterator(sys / "slaves", ec)) {
        dev_t slave{};
        if (readDev(e.path() / "dev", slave))
            devicesUnder(slave, out, depth + 1);
    }
}

// The devices a path's bytes lie on: a block device itself, else the file system holding it.
std::set<dev_t> devicesOf(const struct stat& st) {
    std::set<dev_t> out;
    devicesUnder(S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev, out);
    return out;
}

} // namespace

std::string checkPlacement(const fsys::path& source, const fsys::path& target, const std::string& what) {
    struct stat src {};
    if (::stat(source.c_str(), &src) != 0)
        return "";  // the source's own open reports this
    struct stat tgt {};
    bool exists = ::stat(target.c_str(), &tgt) == 0;
    if (!exists) {
        fsys::path dir = target.parent_path().empty() ? fsys::path(".") : target.parent_path();
        if (::stat(dir.c_str(), &tgt) != 0)
            return what + " " + target.string() + ": its folder does not exist";
    }
    if (exists && tgt.st_dev == src.st_dev && tgt.st_ino == src.st_ino)
        return what + " " + target.string() + " is the SOURCE itself";
    if (exists && S_ISBLK(src.st_mode) && S_ISBLK(tgt.st_mode) && src.st_rdev == tgt.st_rdev)
        return what + " " + target.string() + " is the SOURCE device itself";
    if (!S_ISBLK(src.st_mode))
        return "";  // an image file: anywhere but itself
    std::set<dev_t> sourceDevices = devicesOf(src), targetDevices = devicesOf(tgt);
    for (dev_t d : targetDevices)
        if (sourceDevices.count(d))
            return what + " " + target.string() + " lies on the disk being imaged; write it to another disk";
    return "";
}

std::string checkDestinationRoom(const fsys::path& dest, uint64_t size, const Mapfile& map) {
    // The end of the last rescued byte the map records: DEST must hold at least that much.
    int64_t rescuedEnd = 0;
    for (const MapArea& a : map.areas())
        if (a.status == MapStatus::Finished)
            rescuedEnd = a.end();
    struct stat st {};
    if (::stat(dest.c_str(), &st) != 0) {
        if (rescuedEnd > 0)
            return "DEST " + dest.string() + " does not exist, but the map records bytes rescued into it";
        fsys::path dir = dest.parent_path().empty() ? fsys::path(".") : dest.parent_path();
        struct statvfs vfs {};
        if (::statvfs(dir.c_str(), &vfs) == 0 && uint64_t(vfs.f_bavail) * vfs.f_frsize < size)
            return "not enough room for the image in " + dir.string() + " (" + std::to_string(size) + " bytes needed, " +
                   std::to_string(uint64_t(vfs.f_bavail) * vfs.f_frsize) + " free)";
        return "";
    }
    if (S_ISBLK(st.st_mode)) {
        int fd = ::open(dest.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t bytes = 0;
        bool known = fd >= 0 && ::ioctl(fd, BLKGETSIZE64, &bytes) == 0;
        if (fd >= 0)
            ::close(fd);
        if (known && bytes < size)
            return "DEST " + dest.string() + " is too small: " + std::to_string(bytes) + " bytes for " +
                   std::to_string(size) + " bytes of SOURCE";
        return "";
    }
    if (!S_ISREG(st.st_mode))
        return "DEST " + dest.string() + " is neither a file nor a block device";
    if (int64_t(st.st_size) < rescuedEnd)
        return "DEST " + dest.string() + " is shorter than the map says (" + std::to_string(st.st_size) +
               " bytes, rescued up to " + std::to_string(rescuedEnd) + ")";
    // A file is filled sparsely: what is not allocated yet still needs room.
    uint64_t allocated = uint64_t(st.st_blocks) * 512;
    uint64_t needed = size > allocated ? size - allocated : 0;
    struct statvfs vfs {};
    if (::statvfs(dest.c_str(), &vfs) == 0 && uint64_t(vfs.f_bavail) * vfs.f_frsize < needed)
        return "not enough room for the image on the file system of " + dest.string() + " (" +
               std::to_string(needed) + " more bytes needed, " + std::to_string(uint64_t(vfs.f_bavail) * vfs.f_frsize) +
               " free)";
    return "";
}

} // namespace velmora::imaging
