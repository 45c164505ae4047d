#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-package.sh: the Debian package, checked as a Debian maintainer checks it. Built from a clean export
# of the tree (what git tracks, and what it would track, as it stands); lintian with no error and no
# warning but the ones allowed; the same bytes from a second build in another folder, with another umask,
# time zone, locale, host name and parallelism; the arm64 packages cross-built, their executables aarch64
# static-pie; then Debian's own systemd root booted with the package installed by dpkg, enabled, typed
# at, upgraded from the shell on tty1 and purged (scripts/boot --case package); and the package's own
# tests run by autopkgtest. Needs root, as dpkg --root does; exits 77 where it cannot run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "skipped: the package checks need root"; exit 77; }
need_packages "${build_packages[@]}" "${package_check_packages[@]}" ||
    { echo "skipped: the packaging tools cannot be installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# export_tree DIR: the tree into DIR/zelmo-handoff, without what git ignores (the build folders).
export_tree() {
    mkdir -p "$1/zelmo-handoff"
    (cd "$top" && tree_files | tar --null -cf - -T -) | tar -xf - -C "$1/zelmo-handoff"
}
# build DIR [OPTION...]: dpkg-buildpackage in DIR/zelmo-handoff, binary packages only; its log in DIR.
build() {
    local dir=$1
    shift
    if ! (cd "$dir/zelmo-handoff" && dpkg-buildpackage -us -uc -b "$@") >"$dir/build.log" 2>&1; then
        tail -n 40 "$dir/build.log"
        echo "FAIL: the package did not build in $dir ($*)"
        exit 1
    fi
}
failed=0
fail() { echo "FAIL: $*"; failed=1; }

export_tree "$work/one"
TZ=UTC LC_ALL=C.UTF-8 DEB_BUILD_OPTIONS="parallel=$(nproc)" build "$work/one"
echo "built: $(cd "$work/one" && echo ./*.deb)"

# Tags that are lintian's own limits or true and accepted are overridden in debian/, each with its reason.
lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs "$work"/one/*.changes ||
    fail "lintian has errors or warnings"

# The package's own tests (debian/tests), as Debian's CI runs them, against the packages just built: the
# console cases against each installed executable. The null backend runs them on this machine itself,
# which gives what they ask of a testbed, root and namespaces for the stand-in console, where a chroot
# cannot, and a container or a virtual machine would need an image that cannot be fetched here. They
# install the packages on this machine: removed afterwards, unless one was installed before.
installed_before=$(dpkg-query -W -f '${db:Status-Abbrev}\n' 'zelmo-handoff*' 2>/dev/null | grep -c '^ii' || true)
if autopkgtest "$work"/one/zelmo-handoff{,-musl}_*.deb "$work/one/zelmo-handoff" -- null \
    >"$work/autopkgtest.log" 2>&1; then
    echo "autopkgtest: $(sed -n '/@@@@ summary/,$ { /PASS/ { s/ .*//; p } }' "$work/autopkgtest.log" | tr '\n' ' ')passed"
else
    tail -n 60 "$work/autopkgtest.log"
    fail "autopkgtest"
fi
[ "$installed_before" -gt 0 ] || apt-get purge -y -q zelmo-handoff zelmo-handoff-musl >/dev/null 2>&1 || true

export_tree "$work/elsewhere/further/two"
(
    umask 077
    export TZ=NZST-12NZDT LC_ALL=C DEB_BUILD_OPTIONS="parallel=1 nocheck"
    # On a host of another name: a namespace of its own.
    unshare --uts bash -c "hostname other-builder; $(declare -f build); build \"\$1\"" - "$work/elsewhere/further/two"
)
for deb in "$work"/one/*.deb; do
    cmp "$deb" "$work/elsewhere/further/two/$(basename "$deb")" || fail "$(basename "$deb") differs when built elsewhere"
done
((failed)) || echo "reproducible: $(cd "$work/one" && sha256sum ./*.deb | cut -c1-16 | tr '\n' ' ')"

if need_arch arm64 && need_packages "${arm64_packages[@]}"; then
    export_tree "$work/arm64"
    build "$work/arm64" -aarm64 -Pcross,nocheck
    for deb in "$work"/arm64/*_arm64.deb; do
        case $deb in *-dbgsym_*) continue ;; esac
        dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/sbin/zelmo-handoff >"$work/executable"
        kind=$(readelf -hldW "$work/executable" |
            awk '/Machine:/ { $1 = ""; m = $0 } /Type:/ { t = $2 } /FLAGS_1/ && /PIE/ { p = "PIE" } /INTERP/ { i = "INTERP" }
                 END { print m, t, p, i }')
        [ "$kind" = " AArch64 DYN PIE " ] || fail "$(basename "$deb"): not an aarch64 static-pie ($kind)"
    done
    echo "arm64, cross-built: $(cd "$work/arm64" && echo ./*_arm64.deb)"
fi

# The upgrade: the same package at a higher version.
export_tree "$work/upgrade"
cat - "$work/upgrade/zelmo-handoff/debian/changelog" >"$work/changelog" <<'ENTRY'
zelmo-handoff (1.0.0-2) unstable; urgency=medium

  * Built again by the package test, to upgrade to.

 -- The Zelmo developers <developers@zelmo.example>  Tue, 15 Dec 2026 12:00:01 +0000

ENTRY
mv "$work/changelog" "$work/upgrade/zelmo-handoff/debian/changelog"
DEB_BUILD_OPTIONS=nocheck build "$work/upgrade"
"$top/scripts/boot" --init systemd --case package --deb "$work"/one/zelmo-handoff_1.0.0-1_amd64.deb \
    --upgrade "$work"/upgrade/zelmo-handoff_1.0.0-2_amd64.deb || fail "the boot with the package"
((failed == 0)) || exit 1
echo "package: passed"
