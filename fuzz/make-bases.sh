#!/usr/bin/env bash
# Makes the small real volumes the fuzz targets patch, with the real tools, into OUTDIR
# (skipped when they are there already). Fixed serials and times keep them alike between runs.
set -euo pipefail
out="${1:?usage: make-bases.sh OUTDIR}"
mkdir -p "$out"
# Two builds' tests may ask at once: one makes them, the other waits.
exec 9>"$out/.lock"
flock 9
[[ -f "$out/.done" ]] && exit 0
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

# FAT12 and FAT16 (1 sector per cluster), FAT32 (the smallest size it allows).
make_fat() {  # file bits sizeKiB
    local img="$work/$1"
    rm -f "$img"
    mkfs.fat -C -F "$2" -s 1 -i 12345678 -n FUZZ "$img" "$3" >/dev/null
    mmd -i "$img" ::docs ::docs/deep
    mcopy -i "$img" "$src/a.txt" "$src/gone.txt" ::
    mcopy -i "$img" "$src/docs/five.bin" ::docs/
    mcopy -i "$img" "$src/docs/deep/numbers.txt" ::docs/deep/
    mdel -i "$img" ::gone.txt
    mv "$img" "$out/$1"
}
make_fat fat12.img 12 1440
make_fat fat16.img 16 4200
make_fat fat32.img 32 34000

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
truncate -s 3M "$img"
mkntfs -q -F -Q -c 512 -s 512 -L FUZZ "$img" >/dev/null 2>&1
ntfscp -q "$img" "$src/a.txt" a.txt
ntfscp -q "$img" "$src/docs/five.bin" five.bin
ntfscp -q "$img" "$src/docs/deep/numbers.txt" numbers.txt
mv "$img" "$out/ntfs.img"

# exFAT: formatted by mkfs.exfat (root folder, bitmap, up-case table, label).
# Populated through exfat-fuse on a loop device; one file deleted by the driver.
img="$work/exfat.img"
truncate -s 4M "$img"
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
mv "$img" "$out/exfat.img"

# HFS+: this machine has no mkfs for it; the smallest shared image made with real HFS+ tools.
shared="${VELMORA_SHARED_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/shared}"
# A clone made elsewhere still finds the workspace's shared data.
[[ -d "$shared" ]] || shared=/work/shared
cp "$shared/fixtures/hfsplus/blocks512.hfs" "$out/hfsplus.img"
chmod u+w "$out/hfsplus.img"

# Partition tables: an MBR disk with primaries and a chain of logical volumes, and a GPT disk,
# each partition holding a copy of a volume's first sectors so that naming reads something.
img="$work/mbr.img"
truncate -s 4M "$img"
printf 'label: dos\nstart=64,size=1024,type=6\nstart=1100,size=500,type=7\nstart=1700,type=5\nstart=1800,size=300,type=b\nstart=2200,size=300,type=83\nstart=2600,size=200,type=7\n' |
    sfdisk -q "$img" >/dev/null
dd if="$out/fat16.img" of="$img" bs=512 seek=64 count=8 conv=notrunc status=none
dd if="$out/ntfs.img" of="$img" bs=512 seek=1100 count=8 conv=notrunc status=none
mv "$img" "$out/mbr.img"
img="$work/gpt.img"
truncate -s 4M "$img"
sgdisk -q -U 11111111-2222-3333-4444-555555555555 -n 1:64:2047 -t 1:0700 -n 2:2048:4095 -t 2:8300 \
    -n 3:4096:6000 -t 3:af00 "$img" >/dev/null
dd if="$out/ntfs.img" of="$img" bs=512 seek=64 count=8 conv=notrunc status=none
dd if="$out/ext4.img" of="$img" bs=512 seek=2048 count=8 conv=notrunc status=none
mv "$img" "$out/gpt.img"
touch "$out/.done"
