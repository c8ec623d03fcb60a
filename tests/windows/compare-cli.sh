#!/usr/bin/env bash
# compare-cli.sh LINUX_CLI WINDOWS_CLI FIXTURE_DIR WORK
# velmora-cli.exe under Wine against velmora-cli on Linux, on the bundled sample disk and the
# contract fixtures (made here by the real tools when missing): the same rows from
# partitions, list and carve, and from recover the same files with the same bytes, sizes and
# access and modification times (to the 100 ns Windows keeps); from image the same bytes and
# map, and a run Linux began finished under Wine. The sample disk and every output folder lie
# below a folder named in Cyrillic and CJK, outside Wine's ANSI code page (1252). ext-winnames, recovered below
# a folder whose path is past 260 characters, must come back with the names Windows can hold:
# the Linux names with < > : " \ | ? * and controls as "_", trailing dots and blanks as "_",
# device names with a leading "_". Prints one line per check; exits 1 when any differs.
set -uo pipefail
lin="$1"
win="$2"
fixtures="$3"
work="$4/образ 映像"
src="$(cd "$(dirname "$0")/../.." && pwd)"
export TZ=UTC
export VELMORA_SHARED_DIR="${VELMORA_SHARED_DIR:-$( [ -d "$src/../shared" ] && cd "$src/../shared" && pwd || echo /work/shared)}"
started=$(date +%s)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX="${WINEPREFIX:-$(dirname "$(dirname "$(dirname "$win")")")/wine}"
rm -rf "$work"
mkdir -p "$work/lin" "$work/win" "$fixtures"
failed=0

say() { printf '%-8s %s\n' "$1" "$2"; }

# Fixtures come from the real tools, as in the Linux tests (one builder at a time).
contract=(ntfs-files fat-32 fat-floppy12 fat-16 exfat-files ext-ext4 ext-ext2 hfsplus-basic ext-winnames)
for f in "${contract[@]}" carve-image; do
    if ! flock "$fixtures/.lock" bash "$src/tests/fixtures/build-fixture" "$f" "$fixtures" >"$work/build-$f.log" 2>&1; then
        say FAIL "fixture $f could not be built: $(tail -1 "$work/build-$f.log")"
        failed=1
    fi
done
xz -dc "$src/samples/sample-disk.img.xz" > "$work/sample.img"

# run_both NAME ARGS...: both programs, stdout compared (Windows' line ends aside; output
# folders named OUT, with "/" for the separators of the paths below them).
run_both() {
    local name="$1"
    shift
    local largs=() wargs=()
    for a in "$@"; do
        largs+=("${a//@OUT@/$work/lin/$name}")
        wargs+=("${a//@OUT@/$work/win/$name}")
    done
    "$lin" "${largs[@]}" > "$work/lin/$name.txt" 2> "$work/lin/$name.err"
    local lrc=$?
    wine "$win" "${wargs[@]}" 2> "$work/win/$name.err" | tr -d '\r' > "$work/win/$name.txt"
    local wrc=${PIPESTATUS[0]}
    sed -i "s|$work/lin/$name|OUT|g" "$work/lin/$name.txt"
    sed -i "s|$work/win/$name|OUT|g; /OUT/ s|\\\\|/|g" "$work/win/$name.txt"
    if [ "$lrc" != "$wrc" ]; then
        say FAIL "$name: exit $lrc on Linux, $wrc under Wine ($(tail -1 "$work/win/$name.err"))"
        failed=1
    elif ! diff -q "$work/lin/$name.txt" "$work/win/$name.txt" >/dev/null; then
        say FAIL "$name: rows differ"
        diff "$work/lin/$name.txt" "$work/win/$name.txt" | head -10
        failed=1
    else
        say ok "$name ($(wc -l < "$work/lin/$name.txt") rows)"
    fi
}

# compare_trees NAME [untimed [BELOW]]: the recovered trees (below the folder BELOW of the
# output), Linux names mapped to Windows-safe ones; untimed: files whose times are when they
# were written (carved ones), compared without them.
compare_trees() {
    local name="$1" untimed="${2:-}" below="${3:-}"
    if python3 - "$work/lin/$name/$below" "$work/win/$name/$below" "$started" "$untimed" > "$work/$name.tree" 2>&1 <<'PY'; then
import hashlib, os, sys

def safe(n):
    out = "".join("_" if ord(c) < 0x20 or c in '<>:"\\|?*' else c for c in n)
    stripped = out.rstrip(". ")
    out = stripped + "_" * (len(out) - len(stripped))
    base = out.split(".")[0].upper()
    dev = base in ("CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$") or (
        len(base) == 4 and base[:3] in ("COM", "LPT") and base[3] in "123456789")
    return "_" + out if dev else out

def tree(root, mapped):
    rows = {}
    # Times first: reading the files for their hashes could move their access times.
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, root).split(os.sep)
            key = "/".join(safe(x) for x in rel) if mapped else "/".join(rel)
            st = os.lstat(p)
            rows[key] = [os.path.isdir(p), st.st_size if not os.path.isdir(p) else 0,
                         st.st_mtime_ns // 100, st.st_atime_ns // 100, p]
    for key, r in rows.items():
        if not r[0]:
            r.append(digest(r[4]))
        del r[4]
    return rows

# The blocks that are not all zeros, by offset: the same for a file with holes and one with
# its zeros written, and quick on the sparse ones (a 4 GiB file of a few megabytes).
def digest(path, block=1 << 16):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        fd, size, pos = f.fileno(), os.fstat(f.fileno()).st_size, 0
        while pos < size:
            try:
                data_at = os.lseek(fd, pos, os.SEEK_DATA)
                end = os.lseek(fd, data_at, os.SEEK_HOLE)
                pos = max(pos, data_at // block * block)
            except OSError:
                break
            while pos < end:
                data = os.pread(fd, block, pos)
                if data.strip(b"\0"):
                    h.update(pos.to_bytes(8, "little") + data)
                pos += block
    return h.hexdigest()

lin, win = tree(sys.argv[1], True), tree(sys.argv[2], False)
# Folders the program makes itself (ORPHAN ENTRY) carry no times from the volume, nor do
# carved files.
made = int(sys.argv[3]) * 10**7
for k, r in lin.items():
    if (r[0] and r[2] >= made or sys.argv[4]) and k in win:
        r[2:4] = win[k][2:4] = [None, None]
bad = 0
for k in sorted(set(lin) | set(win)):
    if lin.get(k) != win.get(k):
        print("differs:", k, lin.get(k), win.get(k))
        bad += 1
print(len(lin), "entries")
sys.exit(1 if bad or not lin else 0)
PY
        say ok "$name: same files, bytes and times ($(tail -1 "$work/$name.tree"))"
    else
        say FAIL "$name: recovered trees differ"
        head -10 "$work/$name.tree"
        failed=1
    fi
}

sample="$work/sample.img"
run_both partitions-sample partitions "$sample"
for v in 0 1; do
    run_both list-sample-$v list "$sample" --volume $v
    run_both recover-sample-$v recover "$sample" --volume $v --out @OUT@
    compare_trees recover-sample-$v
done

modes() {
    case "$1" in
        ntfs-files) echo "standard deep advanced" ;;
        hfsplus-basic) echo "standard deep" ;;
        fat-32 | fat-16 | exfat-files) echo "standard advanced" ;;
        *) echo standard ;;
    esac
}
carved="$fixtures/carve-image/image.img"
if [ -f "$carved" ]; then
    run_both carve-image carve "$carved" --out @OUT@
    compare_trees carve-image untimed
fi
for f in "${contract[@]}"; do
    img="$fixtures/$f/volume.img"
    [ -f "$img" ] || continue
    for m in $(modes "$f"); do
        run_both list-$f-$m list "$img" --mode $m
    done
    run_both recover-$f recover "$img" --out @OUT@
    compare_trees recover-$f
done

# Past 260 characters of path, with names Windows refuses.
deep="$(printf 'long-folder-%03d/' $(seq 1 12))"
run_both recover-deep recover "$fixtures/ext-winnames/volume.img" --out "@OUT@/$deep"
compare_trees recover-deep "" "$deep"

# image: the FAT32 volume of the sample disk, by both; then the second half of Linux's image
# blanked and marked not tried, for Wine to finish from the map; then DEST == SOURCE refused.
"$lin" image "$sample" "$work/lin/image.img" --volume 1 > "$work/lin/image.txt" 2>&1
lrc=$?
wine "$win" image "$sample" "$work/win/image.img" --volume 1 > "$work/win/image.txt" 2>&1
wrc=$?
areas() { grep -v '^#' "$1"; }
if [ "$lrc" = 0 ] && [ "$wrc" = 0 ] && cmp -s "$work/lin/image.img" "$work/win/image.img" &&
    diff <(areas "$work/lin/image.img.map") <(areas "$work/win/image.img.map") >/dev/null; then
    say ok "image: same bytes and map ($(stat -c %s "$work/lin/image.img") bytes)"
else
    say FAIL "image: exit $lrc on Linux, $wrc under Wine ($(tail -1 "$work/win/image.txt")), or bytes or maps differ"
    failed=1
fi
size=$(stat -c %s "$work/lin/image.img")
half=$(( size / 2 / 512 * 512 ))
cp "$work/lin/image.img" "$work/win/resumed.img"
dd if=/dev/zero of="$work/win/resumed.img" bs=512 seek=$(( half / 512 )) count=$(( (size - half) / 512 )) conv=notrunc status=none
printf '# begun on Linux\n0x%x  ?  1\n0x0  0x%x  +\n0x%x  0x%x  ?\n' "$half" "$half" "$half" "$(( size - half ))" > "$work/win/resumed.img.map"
wine "$win" image "$sample" "$work/win/resumed.img" --volume 1 > "$work/win/resumed.txt" 2>&1
wrc=$?
if [ "$wrc" = 0 ] && cmp -s "$work/lin/image.img" "$work/win/resumed.img" &&
    diff <(areas "$work/lin/image.img.map") <(areas "$work/win/resumed.img.map") >/dev/null; then
    say ok "image: Linux's map continued under Wine"
else
    say FAIL "image: continuing Linux's map: exit $wrc ($(tail -1 "$work/win/resumed.txt")), or bytes or map differ"
    failed=1
fi
wine "$win" image "$sample" "$sample" --force > "$work/win/itself.txt" 2>&1
wrc=$?
if [ "$wrc" = 2 ] && grep -q "is the SOURCE itself" "$work/win/itself.txt"; then
    say ok "image: DEST == SOURCE refused"
else
    say FAIL "image: DEST == SOURCE: exit $wrc ($(tail -1 "$work/win/itself.txt"))"
    failed=1
fi

# What Wine maps: C: (the prefix's drive_c) and Z: (the root folder).
wine "$win" drives 2>/dev/null | tr -d '\r' > "$work/win/drives.txt"
if grep -q '^  C:\\' "$work/win/drives.txt" && grep -q '^  Z:\\' "$work/win/drives.txt"; then
    say ok "drives lists Wine's C: and Z:"
else
    say FAIL "drives: $(tr '\n' '|' < "$work/win/drives.txt")"
    failed=1
fi
exit $failed
