#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-version.sh SOURCE_DIR VERSION [EXECUTABLE READELF NOTE]: one version everywhere. Every file of the
# tree that names a version agrees with VERSION, the one that CMakeLists.txt sets: the top entries of
# NEWS.md and of the packages' changelogs, the RPM's Version, the PKGBUILD's pkgver, and any
# "zelmo-handoff VERSION" or "zelmo-handoff_VERSION" elsewhere; a release tarball leaves the packaging out
# (.gitattributes), and what is not there is not checked. With an EXECUTABLE, its package note (readelf -n)
# is NOTE, the JSON that the build gave; where NOTE is empty, as the packager's linker flags gave their
# own, a note whose version is VERSION or VERSION-REVISION; "none" where the build was configured without
# one. scripts/release checks the tree with it.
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

# agree WHAT FOUND: FOUND, read from WHAT, is the version.
agree() {
    if [ "$2" = "$version" ]; then
        echo "$1: $2"
    else
        fail "$1 says ${2:-nothing}, where the version is $version"
    fi
}
cd "$source_dir"
agree "CMakeLists.txt" "$(project_version .)"
[ -f NEWS.md ] || fail "there is no NEWS.md"
[ ! -f NEWS.md ] || agree "NEWS.md's top entry" "$(sed -n 's/^## \([^ ]*\).*/\1/p' NEWS.md | head -n 1)"
if [ -f debian/changelog ]; then
    # The upstream part: without an epoch, and without the Debian revision.
    agree "debian/changelog's top entry" "$(sed -n '1 s/^[^ ]* (\([0-9]*:\)\{0,1\}\(.*\)-[^-]*).*/\2/p' debian/changelog)"
fi
rpm=packaging/rpm/zelmo-handoff.spec
if [ -f "$rpm" ]; then
    agree "the RPM's Version" "$(sed -n 's/^Version: *//p' "$rpm")"
    agree "the RPM's top %changelog entry" "$(sed -n '/^%changelog/,$ { s/^\* .* - \(.*\)-[^-]*$/\1/p }' "$rpm" | head -n 1)"
fi
[ ! -f packaging/arch/PKGBUILD ] || agree "the PKGBUILD's pkgver" "$(sed -n 's/^pkgver=//p' packaging/arch/PKGBUILD)"
# Any other place that names the package with a version: the README's commands, the docs.
while IFS=: read -r file named; do
    [[ $named =~ ([0-9]+\.[0-9]+\.[0-9]+) ]]
    [ "${BASH_REMATCH[1]}" = "$version" ] || fail "$file names ${named}"
done < <(grep -rIoE --exclude-dir='.git' --exclude-dir='build*' --exclude=NEWS.md \
    'zelmo-handoff(-musl)?[ _(-]+v?[0-9]+\.[0-9]+\.[0-9]+' . || true)
((failed == 0)) || exit 1
echo "version: $version everywhere"
