// Where an image may go (Linux): device numbers, and the disks below a device from sysfs.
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

TargetInfo describeTarget(const fsys::path& path) {
    TargetInfo t;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return t;
    if (S_ISREG(st.st_mode)) {
        t.kind = TargetInfo::Kind::File;
        t.size = uint64_t(st.st_size);
        t.allocated = uint64_t(st.st_blocks) * 512;
    } else if (S_ISBLK(st.st_mode)) {
        t.kind = TargetInfo::Kind::Device;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t bytes = 0;
        if (fd >= 0 && ::ioctl(fd, BLKGETSIZE64, &bytes) == 0)
            t.size = bytes;
        if (fd >= 0)
            ::close(fd);
    } else {
        t.kind = TargetInfo::Kind::Other;
    }
    return t;
}

std::optional<uint64_t> freeBytes(const fsys::path& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0)
        return std::nullopt;
    return uint64_t(vfs.f_bavail) * vfs.f_frsize;
}

bool sameFile(const fsys::path& a, const fsys::path& b) {
    struct stat x {}, y {};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

} // namespace velmora::imaging
