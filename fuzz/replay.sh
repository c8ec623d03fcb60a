#!/usr/bin/env bash
# Runs in the ordinary builds: every seed, every input of the kept corpora (fuzz/corpus/TARGET)
# and the pristine base through every target's replay tool, and each kept finding (a folder
# under fuzz/cases/: the damaged image, gzip-compressed, and the listing it must give); with
# --ext-images instead, the shared damaged ext images (up to 8 MiB) through the ext target,
# a test of its own so that the two run side by side.
#   replay.sh BUILD_FUZZ_DIR BASES_DIR SHARED_DIR [--ext-images]
set -euo pipefail
shopt -s nullglob
bin="$1"
bases="$2"
shared="$3"
what="${4:-}"
here="$(cd "$(dirname "$0")" && pwd)"
export VELMORA_SHARED_DIR="$shared"
"$here/make-bases.sh" "$bases"
export VELMORA_FUZZ_BASES="$bases"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
status=0

: > "$tmp/empty"
for t in partition ntfs ntfs_search ntfs_deep fat32 fat32_search fat16 fat16_search exfat exfat_search ext hfsplus \
    hfsplus_deep carve signatures; do
    inputs=("$tmp/empty")
    [[ -d "$here/seeds/$t" ]] && inputs+=("$here/seeds/$t"/*)
    [[ -d "$here/corpus/$t" ]] && inputs+=("$here/corpus/$t"/*)
    "$bin/fuzz_replay_$t" "${inputs[@]}" || { echo "FAIL: seeds of $t"; status=1; }
done

if [[ "$what" == --ext-images ]]; then
    for f in "$shared"/corpus/ext/*.img.gz "$shared"/corpus/ext/*.img.bz2; do
        case "$f" in *.gz) gzip -dc "$f" ;; *) bzip2 -dc "$f" ;; esac > "$tmp/image"
        # The ext tests read the large ones.
        [[ $(stat -c %s "$tmp/image") -le $((8 << 20)) ]] || continue
        "$bin/fuzz_replay_ext" --list-image "$tmp/image" > /dev/null || { echo "FAIL: $f"; status=1; }
    done
    exit $status
fi

for case in "$here"/cases/*/; do
    [[ -d "$case" ]] || continue
    name="$(basename "$case")"
    t="$(cat "$case/target")"
    gzip -dc "$case/image.gz" > "$tmp/image"
    if ! "$bin/fuzz_replay_$t" --list-image "$tmp/image" > "$tmp/listing"; then
        echo "FAIL: case $name crashed"
        status=1
    elif ! diff -u "$case/expect" "$tmp/listing"; then
        echo "FAIL: case $name lists otherwise"
        status=1
    fi
done
exit $status
