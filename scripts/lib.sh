# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# shellcheck shell=bash
# Sourced by the scripts here: installing the Debian packages they need, and building the hand-off.

# need_packages PACKAGE...: installs those that are not installed yet. Only root can; anyone else is told
# what is missing.
need_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
    done
    ((${#missing[@]})) || return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing Debian packages: ${missing[*]} (install them as root)" >&2
        return 1
    fi
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# tree_files: the tree's files, NUL-separated: what git tracks and what it would track, as they stand
# (without what it ignores, such as the build folders, and without what was deleted).
tree_files() {
    (cd "$(dirname "${BASH_SOURCE[0]}")/.." && git ls-files -z -co --exclude-standard |
        while IFS= read -r -d '' f; do
            [ ! -e "$f" ] || printf '%s\0' "$f"
        done)
}

# need_arch ARCH: Debian's packages for ARCH can be installed and downloaded here (root adds the
# architecture; anyone else is told to).
need_arch() {
    [ "$1" = "$(dpkg --print-architecture)" ] && return 0
    dpkg --print-foreign-architectures | grep -qx "$1" && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Debian's $1 packages are not set up here (as root: dpkg --add-architecture $1; apt-get update)" >&2
        return 1
    fi
    dpkg --add-architecture "$1"
    apt-get update -q
}

# What building the hand-off and its tests takes, and what cross-building it for arm64 takes besides
# (after need_arch arm64).
# shellcheck disable=SC2034 # used by the scripts that source this
build_packages=(g++ cmake make libgtest-dev)
# shellcheck disable=SC2034
arm64_packages=(g++-aarch64-linux-gnu libc6-dev-arm64-cross musl-dev:arm64)
# What scripts/systemd-root takes to make Debian's systemd root, and besides for another machine's.
# shellcheck disable=SC2034
systemd_root_packages=(mmdebstrap cpio)
# shellcheck disable=SC2034
foreign_root_packages=(qemu-user-static binfmt-support arch-test)
# What tests/check-package.sh and tests/check-recipes.sh take besides building.
# shellcheck disable=SC2034
package_check_packages=(musl-dev strace debhelper lintian dpkg-dev util-linux autopkgtest binutils)
# shellcheck disable=SC2034
recipe_check_packages=(strace rpm rpmlint makepkg pacman-package-manager libarchive-tools util-linux)

# build_dir ARCH LIBC: the folder, below the tree, of that build: build, build-musl, build-arm64 or
# build-arm64-musl.
build_dir() {
    echo "build$([ "$1" = amd64 ] || echo "-$1")$([ "$2" = glibc ] || echo "-$2")"
}

# build_targets DIR LIBC ARCH [CMAKE_OPTION...] [-- TARGET...]: configures DIR from this tree for that C
# library (glibc or musl) and machine (amd64, or arm64 cross-built), with those options, and builds those
# targets in it, or all of them. Runs that share a folder (two demos, a demo beside the benchmark or the
# tests) take turns.
build_targets() {
    local dir=$1 libc=$2 arch=$3 top lock options=() targets=()
    shift 3
    while (($#)) && [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    (($# == 0)) || targets=(--target "${@:2}")
    top=$(dirname "${BASH_SOURCE[0]}")/..
    options+=(-DZELMO_LIBC="$libc")
    [ "$arch" = amd64 ] || options+=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/aarch64-linux-gnu.cmake")
    mkdir -p "$dir"
    exec {lock}>"$dir/.zelmo-build.lock"
    flock "$lock"
    cmake -S "$top" -B "$dir" "${options[@]}"
    cmake --build "$dir" "${targets[@]}" -j "$(nproc)"
    exec {lock}>&-
}
