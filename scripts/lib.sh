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

# need_commands COMMAND[:PACKAGE]...: each COMMAND can be run. Root on Debian installs the package of each
# that is missing (PACKAGE, or the command's own name); anywhere else, the missing commands are named in one
# line.
need_commands() {
    local missing=() debs=() command
    for command in "$@"; do
        command -v "${command%%:*}" >/dev/null 2>&1 && continue
        missing+=("${command%%:*}")
        debs+=("${command#*:}")
    done
    ((${#missing[@]})) || return 0
    if [ "$(id -u)" -eq 0 ] && command -v dpkg-query >/dev/null && command -v apt-get >/dev/null &&
        need_packages "${debs[@]}" >&2; then
        return 0
    fi
    echo "missing commands: ${missing[*]} (install them, then run this again)" >&2
    return 1
}

# tree_files: the tree's files, NUL-separated: what git tracks and what it would track, as they stand
# (without what it ignores, such as the build folders, and without what was deleted).
tree_files() {
    (cd "$(dirname "${BASH_SOURCE[0]}")/.." && git ls-files -z -co --exclude-standard |
        while IFS= read -r -d '' f; do
            [ ! -e "$f" ] || printf '%s\0' "$f"
        done)
}

# project_version DIR: the version that DIR/CMakeLists.txt sets, the project's one.
project_version() {
    sed -n 's/^project(zelmo-handoff VERSION \([^ )]*\).*/\1/p' "$1/CMakeLists.txt"
}

# project_address DIR: the project's address, its HOMEPAGE_URL in DIR/CMakeLists.txt, the one that every
# other file names: the releases are in its folder releases/, the repository is the address with .git.
project_address() {
    sed -n 's/^project(zelmo-handoff .*HOMEPAGE_URL \([^ )]*\).*/\1/p' "$1/CMakeLists.txt"
}

# release_clone DIR: a clone of this repository in DIR, without its tags, whose HEAD is the tree as it
# stands (tree_files), committed over HEAD where the two differ, at HEAD's time: what scripts/release makes
# there is what it would make of the tree, were it committed.
release_clone() {
    local top
    top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    git clone -q --no-tags "$top" "$1"
    (cd "$1" && git ls-files -z | xargs -0 rm -f --)
    (cd "$top" && tree_files | tar --null -cf - -T -) | tar -xf - -C "$1"
    git -C "$1" add -A
    git -C "$1" diff --cached --quiet && return 0
    local when
    when=$(git -C "$1" log -1 --format=%cI)
    GIT_AUTHOR_NAME=tree GIT_AUTHOR_EMAIL=tree@zelmo.example GIT_AUTHOR_DATE=$when \
        GIT_COMMITTER_NAME=tree GIT_COMMITTER_EMAIL=tree@zelmo.example GIT_COMMITTER_DATE=$when \
        git -C "$1" commit -q --no-verify -m "The tree as it stands"
}

# throwaway_key HOME: a signing key made for one check, in the new GnuPG home folder HOME; prints its
# fingerprint. The check ends its agent (gpgconf --homedir HOME --kill all) and removes HOME.
throwaway_key() {
    mkdir -m 700 "$1"
    GNUPGHOME=$1 gpg --batch --quiet --passphrase '' \
        --quick-gen-key 'Zelmo throwaway test key <test@zelmo.example>' ed25519 sign never 2>/dev/null
    GNUPGHOME=$1 gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '/^fpr/ { print $10; exit }'
}

# signed_release WORK VERSION: the release VERSION of the tree as it stands (release_clone, in WORK/tree),
# signed with a throwaway key (in WORK/gnupg), made in WORK/release; prints the key's fingerprint.
signed_release() {
    local fingerprint
    release_clone "$1/tree"
    fingerprint=$(throwaway_key "$1/gnupg")
    if ! (cd "$1/tree" && GNUPGHOME=$1/gnupg scripts/release "$2" --sign "$fingerprint" --output "$1/release") \
        >"$1/release.log" 2>&1; then
        cat "$1/release.log" >&2
        return 1
    fi
    echo "$fingerprint"
}

# changed_tarball TARBALL COPY: COPY is TARBALL with one byte changed, in the gzip header's field that says
# which system made it: it still unpacks to the same files, and only its sum and its signature tell.
changed_tarball() {
    cp "$1" "$2"
    printf '\377' | dd of="$2" bs=1 seek=9 conv=notrunc status=none
}

# packaging_check WHAT PACKAGE...: the start of a packaging check (WHAT), which needs root and those
# packages: where it cannot have them, it says so and exits 77. Makes the check's folder, work, which goes
# at the exit with the GnuPG agent of work/gnupg, and the process whose number is in server, if the check
# started one.
packaging_check() {
    local what=$1
    shift
    [ "$(id -u)" -eq 0 ] || { echo "skipped: $what need root"; exit 77; }
    need_packages "$@" || { echo "skipped: the packaging tools cannot be installed"; exit 77; }
    work=$(mktemp -d) server=''
    trap '[ -z "$server" ] || kill "$server"; gpgconf --homedir "$work/gnupg" --kill all 2>/dev/null || true; rm -rf "$work"' EXIT
}

# shel_link FORMAT SHEL INSTALL UPGRADE REMOVE [EARLIER]: how a package of FORMAT (deb, rpm, arch), whose shel
# is SHEL, treats /usr/bin/shel, which is /bin/shel with /usr merged, in Debian's own systemd root
# (scripts/systemd-root) unpacked into a folder of work: INSTALL, UPGRADE and REMOVE are commands, each given
# that folder as its last argument, that install the package, upgrade it and remove it there, its scripts run
# there by the package manager as on a real system. Where no /usr/bin/shel was, it is a link to SHEL from the
# install through the upgrade, and nothing after the removal; an administrator's own, a file or a link to
# another shell, is kept through all three. With EARLIER, INSTALL installs that earlier release, which had no
# shel of its own: where nothing was, nothing is until the upgrade. Says what it saw; fails (1) at the first
# step that went wrong.
shel_link() {
    local format=$1 shel=$2 earlier=${6:-} cache root case step seen before want
    cache=${ZELMO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelmo-boot}/$(dpkg --print-architecture)-systemd
    "$(dirname "${BASH_SOURCE[0]}")/systemd-root" "$cache" >/dev/null || { echo "FAIL: no Debian root to install in"; return 1; }
    # shel_seen: what /usr/bin/shel is in the root.
    shel_seen() {
        if [ -L "$root/usr/bin/shel" ]; then
            echo "a link to $(chroot "$root" readlink -f /usr/bin/shel)"
        elif [ -e "$root/usr/bin/shel" ]; then
            cat "$root/usr/bin/shel"
        else
            echo nothing
        fi
    }
    for case in none file link; do
        root=$work/shel-$format-root
        rm -rf "$root"
        mkdir "$root"
        (cd "$root" && cpio -idm --quiet <"$cache/root.cpio")
        case $case in
        file) printf '#!/bin/sh\n# the administrator'"'"'s own /bin/shel\nexec /bin/bash -l\n' >"$root/usr/bin/shel" ;;
        link) ln -s /bin/bash "$root/usr/bin/shel" ;;
        esac
        before=$(shel_seen)
        for step in 3 4 5; do
            if ! ${!step} "$root" >"$work/shel-$format.log" 2>&1; then
                cat "$work/shel-$format.log"
                echo "FAIL: $format${earlier:+ from $earlier}, /bin/shel $case before: ${!step} failed"
                return 1
            fi
            seen=$(shel_seen)
            want=$before
            [ "$case" != none ] || want="a link to $shel"
            [ "$case$step" != none5 ] || want=nothing
            [ "$case$step" != none3 ] || [ -z "$earlier" ] || want=nothing
            if [ "$seen" != "$want" ]; then
                echo "FAIL: $format${earlier:+ from $earlier}, /bin/shel $case before: after ${!step}, /usr/bin/shel is $seen, not $want"
                return 1
            fi
        done
        echo "$format${earlier:+ from $earlier}, /bin/shel ${case/none/nothing} before: as it should be after the install, the upgrade and the removal"
        rm -rf "$root"
    done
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
package_check_packages=(musl-dev strace debhelper lintian dpkg-dev util-linux autopkgtest binutils git gpg gpg-agent
    devscripts python3)
# shellcheck disable=SC2034
recipe_check_packages=(strace rpm rpmlint makepkg pacman-package-manager libarchive-tools util-linux git gpg
    gpg-agent)
# What tests/check-release.sh takes besides building.
# shellcheck disable=SC2034
release_check_packages=(git gpg gpg-agent devscripts)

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
