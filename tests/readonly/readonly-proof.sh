#!/usr/bin/env bash
# The source is only ever read, and nothing is written outside the output folder.
#   readonly-proof.sh VELMORA_CLI WORKDIR
# A real ext2 volume (mke2fs) whose names are then rewritten in place into hostile ones: "..",
# "a/b" beside a real "a_b", "../../x", an absolute path, control characters, 255 bytes that
# grow when made valid UTF-8, and a folder named "e/f". `list`, `recover`, the sector search,
# carving, the advanced search and imaging run over the image file (mode 0444) and over a
# read-only loop device of it, under strace: the source's sha256 is the same afterwards, it is
# never opened for writing, every output lies below the output folder, and nothing already
# there is replaced.
set -euo pipefail
cli="$(realpath "$1")"
work="$2"
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in mke2fs strace sha256sum python3; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
done

src="$work/src"
mkdir -p "$src/sub" "$src/EEE"
printf 'real a_b\n' > "$src/a_b"
printf 'slash\n' > "$src/QQQ"
printf 'dotdot\n' > "$src/sub/PP"
printf 'climb\n' > "$src/SSSSSSSSS"
printf 'absolute\n' > "$src/RRRRRRRRRRRRRRRRR"
printf 'control\n' > "$src/CCCC"
printf 'long\n' > "$src/$(printf 'X%.0s' $(seq 1 255))"
printf 'inner\n' > "$src/EEE/inner.txt"
img="$work/hostile.img"
E2FSPROGS_FAKE_TIME=1600000000 mke2fs -q -F -t ext2 -O ^dir_index -b 1024 -d "$src" "$img" 2048 >/dev/null 2>&1
escape="velmora-escape-$$"
python3 - "$img" "$escape" <<'PY'
import sys
path, escape = sys.argv[1], sys.argv[2]
data = bytearray(open(path, 'rb').read())
def swap(old, new):
    assert len(old) == len(new), (old, new)
    at = data.find(old)
    assert at >= 0 and data.find(old, at + 1) < 0, old
    data[at:at + len(old)] = new
absolute = ('/tmp/' + escape).encode()[:17].ljust(17, b'z')
swap(b'QQQ', b'a/b')
swap(b'PP', b'..')
swap(b'SSSSSSSSS', b'../../' + escape.encode()[:3])
swap(b'RRRRRRRRRRRRRRRRR', absolute)
swap(b'CCCC', b'c\x01\x1b\n')
swap(b'X' * 255, b'\xff' * 255)
swap(b'EEE', b'e/f')
open(path, 'wb').write(data)
open(path + '.absolute', 'wb').write(absolute)
PY
chmod 0444 "$img"
before="$(sha256sum < "$img")"

# Runs the CLI under strace and fails when the source was opened other than read-only.
traced() {  # SOURCE ARGS...
    local source="$1" log="$work/trace.$RANDOM"
    shift
    strace -f -qq -e trace=open,openat -o "$log" "$cli" "$@" >"$work/out.txt" 2>"$work/err.txt" || true
    grep -F "\"$source\"" "$log" > "$log.source" || fail "the trace shows no open of $source"
    if grep -E 'O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND' "$log.source"; then
        fail "$source was opened for writing"
    fi
    grep -q O_RDONLY "$log.source" || fail "$source was not opened O_RDONLY"
}

check_run() {  # SOURCE
    local source="$1" box="$work/box" out="$work/box/out"
    rm -rf "$box"
    mkdir -p "$out"
    # Something the run must not replace.
    printf 'mine\n' > "$out/a_b"
    traced "$source" list "$source"
    grep -q "inner.txt" "$work/out.txt" || { cat "$work/out.txt" "$work/err.txt"; fail "list of $source shows no entries"; }
    traced "$source" recover "$source" --out "$out"
    traced "$source" recover "$source" --out "$out"
    traced "$source" partitions "$source" --advance --keep-volume-size
    grep -q "extX" "$work/out.txt" || { cat "$work/out.txt" "$work/err.txt"; fail "the sector search of $source found no volume"; }
    [[ "$(sha256sum < "$img")" == "$before" ]] || fail "the source changed"
    # Nothing beside the output folder, nothing at the absolute or climbing names.
    [[ "$(find "$box" -mindepth 1 -maxdepth 1)" == "$out" ]] || fail "something was written beside the output folder"
    [[ ! -e "/tmp/$(cat "$img.absolute" | cut -c6-)" ]] || fail "an absolute name was written outside"
    ls -d "$work"/"${escape:0:3}"* 2>/dev/null && fail "a climbing name was written outside"
    [[ -z "$(find "$out" -type l)" ]] || fail "links were made"
    # Nothing replaced: the file that was there stays, both "a/b" and "a_b" were saved once per
    # run, and every file of the volume arrived (twice: the second run numbers its copies).
    [[ "$(cat "$out/a_b")" == mine ]] || fail "an existing file was replaced"
    local found
    found="$(find "$out" -type f -exec cat {} + | sort | uniq -c | sed 's/^ *//')"
    for line in "2 absolute" "2 climb" "2 control" "2 inner" "2 long" "2 real a_b" "2 slash" "1 mine"; do
        grep -qx "$line" <<<"$found" || { echo "$found"; find "$out" | cat -A; fail "expected '$line' among the saved files"; }
    done
    # Carving and the advanced search read the same source the same way; carving writes only
    # below the folder it is given.
    traced "$source" carve "$source" --out "$out/carved"
    grep -q "carved" "$work/out.txt" "$work/err.txt" || { cat "$work/out.txt" "$work/err.txt"; fail "carving $source gave no summary"; }
    traced "$source" candidates "$source" --fs FAT32 --start-sector 0
    [[ "$(sha256sum < "$img")" == "$before" ]] || fail "the source changed"
    [[ "$(find "$box" -mindepth 1 -maxdepth 1)" == "$out" ]] || fail "something was written beside the output folder"
    # Every name below the output folder is one path component of valid UTF-8 (control
    # characters are legal in Linux names and are kept).
    find "$out" -mindepth 1 -printf '%f\n' | python3 -c '
import sys
for raw in sys.stdin.buffer.read().split(b"\n")[:-1]:
    name = raw.decode("utf-8")
    assert len(raw) <= 255 and name not in (".", ".."), raw
'
    # Imaging reads the source the same way and writes only the image and map it is given.
    traced "$source" image "$source" "$out/copy.img"
    cmp -s "$source" "$out/copy.img" || { cat "$work/out.txt" "$work/err.txt"; fail "the image of $source differs from it"; }
    [[ -f "$out/copy.img.map" ]] || fail "imaging $source left no map"
    [[ "$(sha256sum < "$img")" == "$before" ]] || fail "the source changed"
    [[ "$(find "$box" -mindepth 1 -maxdepth 1)" == "$out" ]] || fail "something was written beside the output folder"
}

check_run "$img"

# The same through a read-only loop device, where the kernel itself refuses writes.
if dev="$(losetup -r -f --show "$img" 2>/dev/null)"; then
    trap 'losetup -d "$dev" 2>/dev/null || true' EXIT
    [[ "$(blockdev --getro "$dev")" == 1 ]] || fail "$dev is not read-only"
    check_run "$dev"
    losetup -d "$dev"
    trap - EXIT
elif [[ "${CI:-}" == true ]]; then
    fail "no loop device"
else
    echo "note: no loop device here; the image file alone was checked"
fi
echo "read-only and containment: ok"
