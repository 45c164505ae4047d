#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-version.sh SOURCE_DIR VERSION [EXECUTABLE READELF NOTE]: one version and one address everywhere,
# those that CMakeLists.txt sets. Every file that names a version agrees with VERSION: the top entries of
# NEWS.md and of the packages' changelogs (the entries below them are history), the RPM's Version, the
# PKGBUILD's pkgver, and anywhere else "zelmo-handoff VERSION", "zelmo-handoff_VERSION",
# "zelmo-handoff-VERSION" or a package note's "version":"VERSION". Every address of the project that a
# file names lies below the one address, and the recipes' fields name it. It reads the files that git
# tracks; outside a checkout (an unpacked tarball) the tree less its build folders and what a package
# build writes into debian/. A release tarball leaves the packaging out (.gitattributes): what is not there
# is not checked. Every disagreement is reported, one line each.
# With an EXECUTABLE, its package note (readelf -n) is NOTE, the JSON that the build gave; where NOTE is
# empty, as the packager's linker flags gave their own, a note whose version is VERSION or
# VERSION-REVISION; "none" where the build was configured without one. scripts/release checks the tree
# with it.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
source_dir=$1 version=$2
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if (($# > 2)); then
    executable=$3 readelf=$4 note=$5
    found=$("$readelf" -n "$executable" | sed -n 's/^ *Packaging Metadata: //p')
    if [ "$note" = none ]; then
        [ -z "$found" ] || fail "a package note where the build was configured without one: $found"
    elif [ -z "$found" ]; then
        fail "$executable has no package note"
    elif [ -n "$note" ] && [ "$found" != "$note" ]; then
        fail "the package note is $found, where the build gave $note"
    else
        case $(sed -n 's/.*"version":"\([^"]*\)".*/\1/p' <<<"$found") in
        "$version" | "$version"-*) echo "package note: $found" ;;
        *) fail "the package note names another version than $version: $found" ;;
        esac
    fi
fi

# agree WHAT FOUND [WANTED]: FOUND, read from WHAT, is WANTED, the version by default.
agree() {
    local wanted=${3:-$version}
    if [ "$2" = "$wanted" ]; then
        echo "$1: $2"
    else
        fail "$1 says ${2:-nothing}, where it should say $wanted"
    fi
}
# files: the tree's files, NUL-separated, as a release would have them.
files() {
    if [ -e .git ]; then
        git ls-files -z | while IFS= read -r -d '' file; do
            [ ! -f "$file" ] || printf '%s\0' "$file"
        done
    else
        find . \( -type d \( -name .git -o -path ./dist -o -path ./debian/.debhelper -o -path ./debian/tmp \
            -o -path './debian/zelmo-handoff*' -o -exec test -e '{}/CMakeCache.txt' \; \) -prune \) \
            -o -type f -printf '%P\0'
    fi
}
cd "$source_dir"
rpm=packaging/rpm/zelmo-handoff.spec
arch=packaging/arch/PKGBUILD

agree "CMakeLists.txt" "$(project_version .)"
[ -f NEWS.md ] || fail "there is no NEWS.md"
# What is merged for the next release stands above the releases, as Unreleased, until the release names it.
[ ! -f NEWS.md ] || agree "NEWS.md's top entry" "$(sed -n '/^## Unreleased$/d; s/^## \([^ ]*\).*/\1/p' NEWS.md | head -n 1)"
if [ -f debian/changelog ]; then
    # The upstream part: without an epoch, and without the Debian revision.
    agree "debian/changelog's top entry" "$(sed -n '1 s/^[^ ]* (\([0-9]*:\)\{0,1\}\(.*\)-[^-]*).*/\2/p' debian/changelog)"
fi
if [ -f "$rpm" ]; then
    agree "the RPM's Version" "$(sed -n 's/^Version: *//p' "$rpm")"
    agree "the RPM's top %changelog entry" "$(sed -n '/^%changelog/,$ { s/^\* .* - \(.*\)-[^-]*$/\1/p }' "$rpm" | head -n 1)"
fi
[ ! -f "$arch" ] || agree "the PKGBUILD's pkgver" "$(sed -n 's/^pkgver=//p' "$arch")"
# Any other place that names the package with a version: the README's commands and examples, the docs.
# The histories name every release: only their top entries are the version.
history=$(sed -n '/^%changelog/=' "$rpm" 2>/dev/null || true)
while IFS=: read -r file line named; do
    [ "$file" != "$rpm" ] || [ -z "$history" ] || ((line < history)) || continue
    [[ $named =~ ([0-9]+\.[0-9]+\.[0-9]+) ]]
    [ "${BASH_REMATCH[1]}" = "$version" ] || fail "$file:$line names $named"
done < <(files | grep -zvxE 'NEWS\.md|debian/changelog' |
    xargs -0 -r grep -HnIoE 'zelmo-handoff(-musl)?[ _(-]+v?[0-9]+\.[0-9]+\.[0-9]+|"version":"[0-9]+\.[0-9]+\.[0-9]+' || true)

# One address: the recipes' fields, and every address of the project named anywhere.
address=$(project_address .)
if [ -z "$address" ]; then
    fail "CMakeLists.txt sets no HOMEPAGE_URL, the project's address"
else
    grep -qF "$address" README.md || fail "README.md does not name the project's address, $address"
    if [ -f "$rpm" ]; then
        agree "the RPM's URL" "$(sed -n 's/^URL: *//p' "$rpm")" "$address"
        agree "the RPM's Source0" "$(sed -n 's/^Source0: *//p' "$rpm")" "%{url}/releases/%{name}-%{version}.tar.gz"
    fi
    if [ -f "$arch" ]; then
        agree "the PKGBUILD's url" "$(sed -n "s/^url='\(.*\)'$/\1/p" "$arch")" "$address"
        # shellcheck disable=SC2016 # the PKGBUILD's own words, expanded by makepkg
        agree "the PKGBUILD's source" "$(sed -n 's/^source=(//p' "$arch")" '"$url/releases/$pkgname-$pkgver.tar.gz"{,.asc})'
    fi
    for copyright in debian/copyright .reuse/dep5; do
        [ ! -f "$copyright" ] ||
            agree "$copyright's Source" "$(sed -n 's/^Source: *//p' "$copyright")" "$address/releases/"
    done
    [ ! -f debian/watch ] ||
        agree "debian/watch's folder" "$(sed -n 's|^ *\(https*://[^ ]*\) .*|\1|p' debian/watch)" "$address/releases/"
    if [ -f debian/upstream/metadata ]; then
        for field in Repository:"$address.git" Repository-Browse:"$address" Changelog:"$address/NEWS.md"; do
            agree "debian/upstream/metadata's ${field%%:*}" \
                "$(sed -n "s/^${field%%:*}: *//p" debian/upstream/metadata)" "${field#*:}"
        done
    fi
    while IFS=: read -r file line named; do
        case $named in
        "$address" | "$address"/* | "$address".git) ;;
        *) fail "$file:$line names $named, not below the project's address $address" ;;
        esac
    done < <(files | xargs -0 -r grep -HnIoE 'https?://[A-Za-z0-9.-]*zelmo[^] )>`"'\'']*' || true)
fi
((failed == 0)) || exit 1
echo "version: $version everywhere; address: $address"
