#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-reproducible.sh SOURCE_DIR EXECUTABLE BUILD_TYPE LIBC TOOLCHAIN_FILE [CMAKE_OPTION...]: the same
# sources, built again in other folders with the same settings (the toolchain file, for a cross build,
# where it is not empty; the compiler and linker flags and the package note that the packager gave, as
# CMAKE_OPTIONs), give the same bytes.
set -euo pipefail
other=$(mktemp -d)
trap 'rm -rf "$other"' EXIT
mkdir -p "$other/elsewhere/source"
cp -r "$1/CMakeLists.txt" "$1/cmake" "$1/src" "$1/contrib" "$1/zelmo-handoff.8" "$other/elsewhere/source/"
toolchain=()
[ -z "$5" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$other/elsewhere/source/cmake/$(basename "$5")")
cmake -S "$other/elsewhere/source" -B "$other/another-build" -DBUILD_TESTING=OFF \
    -DCMAKE_BUILD_TYPE="$3" -DZELMO_LIBC="$4" "${toolchain[@]}" "${@:6}" >/dev/null
cmake --build "$other/another-build" --target zelmo-handoff zelmo-keep-tty1 >/dev/null
# zelmo-keep-tty1 too, from beside EXECUTABLE.
for executable in "$2" "$(dirname "$2")/zelmo-keep-tty1"; do
    if ! cmp "$executable" "$other/another-build/$(basename "$executable")"; then
        echo "FAIL: a second build from other folders differs"
        exit 1
    fi
done
echo "reproducible: $(sha256sum <"$2" | cut -c1-16), zelmo-keep-tty1 $(sha256sum <"$(dirname "$2")/zelmo-keep-tty1" | cut -c1-16)"
