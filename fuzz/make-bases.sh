#!/usr/bin/env bash
# Makes the small real volumes the fuzz targets patch, with the real tools, into OUTDIR
# (skipped when they are there already, made by this same script). Fixed serials and times keep
# them alike between runs (the volumes written by a driver carry the times they were written
# at). Each is as small as its tool allows, for fast fuzzing: every input
# runs a whole scan of one of them. The FAT and exFAT volumes end where their data ends (see
# cut_after_data).
set -euo pipefail
out="${1:?usage: make-bases.sh OUTDIR}"
mkdir -p "$out"
# Two builds' tests may ask at once: one makes them, the other waits.
exec 9>"$out/.lock"
flock 9
stamp="$(sha256sum "$0" | cut -d' ' -f1)"
[[ -f "$out/.done" && "$(cat "$out/.done")" == "$stamp" ]] && exit 0
rm -f "$out"/*.img "$out/.done"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export E2FSPROGS_FAKE_TIME=1600000000 SOURCE_DATE_EPOCH=1600000000 MTOOLS_SKIP_CHECK=1 TZ=UTC

# A small tree of content every file system gets: a folder, a nested file, a few sizes.
src="$work/src"
mkdir -p "$src/docs/deep"
printf 'hello\n' > "$src/a.txt"
head -c 5000 /dev/zero | tr '\0' 'x' > "$src/docs/five.bin"
seq 1 3000 > "$src/docs/deep/numbers.txt"
printf 'gone soon\n' > "$src/gone.txt"

# A medium that ends early, after the last sector holding anything (and 4 KiB more, rounded to
# 4 KiB): the metadata stays as the tools wrote it, claiming the whole volume, and the searches,
# which read the medium only, read a few dozen KiB instead of megabytes. The formatted size is
# what the tools allow at least, so it cannot be made smaller that way.
cut_after_data() {  # file
    python3 - "$1" <<'PY'
import sys
path = sys.argv[1]
b = open(path, "rb").read()
used = max((i for i in range(0, len(b), 512) if any(b[i:i + 512])), default=0) + 512
keep = min(len(b), (used + 4095) // 4096 * 4096 + 4096)
open(path, "r+b").truncate(keep)
PY
}

# FAT12 and FAT16 (1 sector per cluster) by mtools, at the fewest clusters mtools reads them with.
make_fat() {  # file bits sizeKiB
    local img="$work/$1"
    rm -f "$img"
    mkfs.fat -C -F "$2" -s 1 -i 12345678 -n FUZZ "$img" "$3" >/dev/null
    mmd -i "$img" ::docs ::docs/deep
    mcopy -i "$img" "$src/a.txt" "$src/gone.txt" ::
    mcopy -i "$img" "$src/docs/five.bin" ::docs/
    mcopy -i "$img" "$src/docs/deep/numbers.txt" ::docs/deep/
    mdel -i "$img" ::gone.txt
    cut_after_data "$img"
    mv "$img" "$out/$1"
}
make_fat fat12.img 12 200
make_fat fat16.img 16 2100

# FAT32 of 1 MiB (mkfs.fat allows it; mtools would want 32 MiB), populated through fusefat.
img="$work/fat32.img"
mkfs.fat -C -F 32 -s 1 -i 12345678 -n FUZZ "$img" 1024 >/dev/null 2>&1
mkdir -p "$work/mnt32"
fusefat -f -o rw+ "$img" "$work/mnt32" >/dev/null 2>&1 &
fuse_pid=$!
for _ in $(seq 100); do mountpoint -q "$work/mnt32" && break; sleep 0.1; done
cp -r "$src/." "$work/mnt32/"
rm "$work/mnt32/gone.txt"
fusermount -u "$work/mnt32"
wait "$fuse_pid"  # it has written everything when it ends
cut_after_data "$img"
mv "$img" "$out/fat32.img"

# ext2 and ext4 populated by mke2fs, one file deleted by debugfs.
for kind in ext2 ext4; do
    img="$work/$kind.img"
    mke2fs -q -F -t "$kind" -b 1024 -N 64 -U 11111111-2222-3333-4444-555555555555 -E root_owner=0:0 \
        -d "$src" "$img" 1024 >/dev/null 2>&1
    debugfs -w -R "rm gone.txt" "$img" >/dev/null 2>&1
    mv "$img" "$out/$kind.img"
done

# NTFS: a small volume with files copied by ntfscp (no mount needed).
img="$work/ntfs.img"
truncate -s 1100K "$img"
mkntfs -q -F -Q -c 512 -s 512 -L FUZZ "$img" >/dev/null 2>&1
ntfscp -q "$img" "$src/a.txt" a.txt
ntfscp -q "$img" "$src/docs/five.bin" five.bin
ntfscp -q "$img" "$src/docs/deep/numbers.txt" numbers.txt
mv "$img" "$out/ntfs.img"

# NTFS written by the ntfs-3g driver: what ntfscp does not make. A compressed file (two
# compression units), a sparse one, a named stream, a name in an extension record (an
# attribute list), a folder with an index allocation (the long names of the links need it),
# a resident file, a deleted file. Few files: every input saves each of them.
img="$work/ntfs2.img"
truncate -s 1100K "$img"
mkntfs -q -F -Q -c 512 -s 512 -L FUZZ2 "$img" >/dev/null 2>&1
mkdir -p "$work/mntn"
ntfs-3g -o compression "$img" "$work/mntn"
python3 - "$work/mntn" <<'PY'
import os, sys
m = sys.argv[1]
def put(rel, data):
    with open(os.path.join(m, rel), "wb") as f:
        f.write(data)
os.mkdir(os.path.join(m, "packed"))
os.setxattr(os.path.join(m, "packed"), "system.ntfs_attrib_be", (0x800).to_bytes(4, "big"))
put("packed/words.txt", b"".join(b"recovery %d alpha beta\n" % (i % 97) for i in range(450)))
with open(os.path.join(m, "sparse.bin"), "wb") as f:
    f.truncate(200000)
    f.seek(150000)
    f.write(b"data after a hole\n" * 40)
put("small.txt", b"resident\n")
put("ads.txt", b"main stream\n")
os.setxattr(os.path.join(m, "ads.txt"), "user.side", b"side stream " * 300)
os.mkdir(os.path.join(m, "many"))
for i in range(8):
    put("many/entry-with-a-long-name-%03d.txt" % i, b"%d\n" % i)
put("links.txt", b"one file, many names\n")
for i in range(4):
    os.link(os.path.join(m, "links.txt"), os.path.join(m, "many", "L" * 180 + str(i)))
put("gone.txt", b"deleted soon " * 100)
os.remove(os.path.join(m, "gone.txt"))
PY
fusermount -u "$work/mntn"
mv "$img" "$out/ntfs2.img"

# ext3 with a journal, written by the kernel driver: folders big enough for a hashed index,
# files deleted after the journal logged their inodes (their block maps live on in the log).
# As small as a journal of the smallest size (1,024 blocks) allows; the group descriptor
# reserve kept as a 2,560-block volume has it, so the metadata stays where kept inputs patch it.
# The hashed folder takes its second block with 16 long names rather than 30 short ones:
# every input lists and saves what the volume holds.
img="$work/ext3.img"
mke2fs -q -F -t ext3 -b 1024 -N 64 -J size=1 -U 11111111-2222-3333-4444-555555555555 \
    -E root_owner=0:0,resize=2621440 "$img" 2080 >/dev/null 2>&1
mkdir -p "$work/mnt3"
mount -o loop "$img" "$work/mnt3"
mkdir "$work/mnt3/big"
pad="$(printf '%030d' 0 | tr 0 x)"
for i in $(seq 1 16); do printf '%s\n' "$i" > "$work/mnt3/big/a-rather-long-file-name-$pad-number-$i.txt"; done
seq 1 4000 > "$work/mnt3/numbers.txt"
head -c 30000 /dev/zero | tr '\0' 'y' > "$work/mnt3/blocks.bin"
printf 'short\n' > "$work/mnt3/short.txt"
sync
rm "$work/mnt3/numbers.txt" "$work/mnt3/big/a-rather-long-file-name-$pad-number-7.txt"
sync
umount "$work/mnt3"
mv "$img" "$out/ext3.img"

# exFAT: formatted by mkfs.exfat (root folder, bitmap, up-case table, label).
# Populated through exfat-fuse on a loop device; one file deleted by the driver.
img="$work/exfat.img"
truncate -s 512K "$img"
mkfs.exfat -L FUZZ -c 512 -b 4096 "$img" >/dev/null
dev="$(losetup -f --show "$img")"
mkdir -p "$work/mnt"
if mount.exfat-fuse "$dev" "$work/mnt"; then
    cp -r "$src/." "$work/mnt/"
    sync
    rm "$work/mnt/gone.txt"
    umount "$work/mnt"
fi
losetup -d "$dev"
cut_after_data "$img"
mv "$img" "$out/exfat.img"

# HFS+: this machine has no mkfs for it; the smallest shared image made with real HFS+ tools,
# cut down to the blocks it uses (the last is block 3133): the header's block counts, the
# allocation bitmap and the alternate header are made to match, everything else is as made.
shared="${VELMORA_SHARED_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/shared}"
# A clone made elsewhere still finds the workspace's shared data.
[[ -d "$shared" ]] || shared=/work/shared
python3 - "$shared/fixtures/hfsplus/blocks512.hfs" "$work/hfsplus.img" 3200 <<'PY'
import struct, sys
src, dst, keep = sys.argv[1], sys.argv[2], int(sys.argv[3])
b = bytearray(open(src, "rb").read())
vh = b[1024:1536]
block = struct.unpack(">I", vh[40:44])[0]
total, free = struct.unpack(">II", vh[44:52])
assert vh[0:2] == b"H+" and block == 512 and total * block == len(b)
# The last two blocks (the alternate header's) are in use, every other past the cut is free:
# they move to the new end, so the used count stays and the free count drops by the cut.
bitmap_start = struct.unpack(">I", vh[0x70 + 16:0x70 + 20])[0] * block
def used(n): return b[bitmap_start + n // 8] >> (7 - n % 8) & 1
assert used(total - 2) and used(total - 1) and not any(used(n) for n in range(keep - 2, total - 2))
assert not any(b[keep * block:-1024])
for n in range(keep - 2, total):
    b[bitmap_start + n // 8] &= ~(0x80 >> (n % 8)) & 0xFF
for n in (keep - 2, keep - 1):
    b[bitmap_start + n // 8] |= 0x80 >> (n % 8)
free -= total - keep
b[1024 + 44:1024 + 52] = struct.pack(">II", keep, free)
del b[keep * block:]
b[-1024:-512] = b[1024:1536]
open(dst, "wb").write(b)
PY
mv "$work/hfsplus.img" "$out/hfsplus.img"

# Partition tables: an MBR disk with primaries and a chain of logical volumes, and a GPT disk,
# each partition holding a copy of a volume's first sectors so that naming reads something.
# 256 KiB each: every input searches the whole disk sector by sector.
img="$work/mbr.img"
truncate -s 256K "$img"
printf 'label: dos\nstart=16,size=64,type=6\nstart=80,size=48,type=7\nstart=128,type=5\nstart=144,size=64,type=b\nstart=224,size=64,type=83\nstart=304,size=64,type=7\n' |
    sfdisk -q "$img" >/dev/null
dd if="$out/fat16.img" of="$img" bs=512 seek=16 count=8 conv=notrunc status=none
dd if="$out/ntfs.img" of="$img" bs=512 seek=80 count=8 conv=notrunc status=none
mv "$img" "$out/mbr.img"
img="$work/gpt.img"
truncate -s 256K "$img"
sgdisk -a 1 -U 11111111-2222-3333-4444-555555555555 -n 1:40:119 -t 1:0700 -n 2:120:199 -t 2:8300 \
    -n 3:200:400 -t 3:af00 "$img" >/dev/null
dd if="$out/ntfs.img" of="$img" bs=512 seek=40 count=8 conv=notrunc status=none
dd if="$out/ext4.img" of="$img" bs=512 seek=120 count=8 conv=notrunc status=none
mv "$img" "$out/gpt.img"
# A disk whose table names one volume (the FAT12 one, whole) and not the ext2 volume after it,
# nor the FAT32 volume that begins inside the ext2 one's range (over free blocks of it): only
# the sector search finds those (it lists volumes of a megabyte or more).
img="$work/lost.img"
truncate -s 2560K "$img"
printf 'label: dos\nstart=64,size=400,type=1\n' | sfdisk -q "$img" >/dev/null
dd if="$out/fat12.img" of="$img" bs=512 seek=64 conv=notrunc status=none
dd if="$out/ext2.img" of="$img" bs=512 seek=1024 conv=notrunc status=none
dd if="$out/fat32.img" of="$img" bs=512 seek=2048 conv=notrunc status=none
# The first sectors of the exFAT and HFS+ volumes, for the search to weigh (too small to list).
dd if="$out/exfat.img" of="$img" bs=512 seek=600 count=8 conv=notrunc status=none
dd if="$out/hfsplus.img" of="$img" bs=512 seek=720 count=4 conv=notrunc status=none
mv "$img" "$out/lost.img"
echo "$stamp" > "$out/.done"
