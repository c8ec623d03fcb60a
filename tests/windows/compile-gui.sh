#!/usr/bin/env bash
# compile-gui.sh BUILD_DIR
# The GUI is built on Windows with Qt's own MinGW kit, which Debian does not have. This
# configures the Windows cross build with the GUI on, the host's Qt 6 standing in for the kit
# (tests/windows/qt-headers), and compiles every object of src/app and src/ui with mingw-w64
# and warnings as errors: a Linux-only call, header or CMake piece in the GUI fails here. Only
# linking against Qt's Windows libraries is left to the kit. Prints one line; exits 1 on failure.
set -uo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="$1"
host_qt="$(dirname "$(find /usr/lib -path '*/cmake/Qt6/Qt6Config.cmake' -print -quit 2>/dev/null)")"
start=$(date +%s)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Nothing is linked here, so code is not generated: every source is parsed and its templates
# instantiated, which is what is checked, in half the time. The engines' libraries the GUI's
# moc steps wait for are then archives of nothing (`true` stands in for ar).
if ! cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O0 -fsyntax-only" \
    -DCMAKE_AR=/bin/true -DCMAKE_RANLIB=/bin/true \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH \
    -DVELMORA_GUI=ON -DVELMORA_TESTS=OFF -DVELMORA_WERROR=ON -DQt6_DIR="$src/tests/windows/qt-headers" \
    -DVELMORA_HOST_QT6_DIR="$host_qt" -DQT_HOST_PATH=/usr -DCMAKE_AUTOGEN_ORIGIN_DEPENDS=OFF "${launcher[@]}" \
    > "$build.configure.log" 2>&1; then
    echo "FAIL     the Windows GUI build does not configure (see $build.configure.log)"
    tail -20 "$build.configure.log"
    exit 1
fi
# The GUI's objects only (moc's included); the engines are the cross build's own.
mapfile -t objects < <(ninja -C "$build" -t targets all | grep -E '^src/(app|ui)/CMakeFiles/[^/]+\.dir/.*\.obj:' | cut -d: -f1)
if [ "${#objects[@]}" -lt 20 ]; then
    echo "FAIL     the Windows GUI build has ${#objects[@]} objects in src/app and src/ui"
    exit 1
fi
if ! ninja -C "$build" -k 0 -j "$(nproc)" "${objects[@]}" > "$build.log" 2>&1; then
    echo "FAIL     GUI sources do not compile for Windows:"
    grep -E 'FAILED|error' "$build.log" | head -30
    exit 1
fi
echo "ok       the GUI's ${#objects[@]} objects compile for Windows ($(( $(date +%s) - start )) s)"
