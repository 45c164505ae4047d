#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-package.sh: the Debian package, checked as a Debian maintainer checks it, built as Debian builds it
# from a release: the tarball that scripts/release makes of the tree as it stands, signed with a throwaway
# key that stands for the upstream's in debian/upstream/signing-key.asc, served on this machine's loopback;
# uscan fetches it and its signature through debian/watch and checks one against the other; debian/ is laid
# over the orig tarball, and dpkg-source -b checks the signature again; the packages are built from the
# unpacked source package. A tarball with one byte changed is refused by both. Then lintian on the source
# and the packages, with no error and no warning but the ones allowed; the same bytes from a second build
# in another folder, with another umask, time zone, locale, host name and parallelism; the arm64 packages
# cross-built, their executables aarch64 static-pie; then Debian's own systemd root booted with the package
# installed by dpkg, enabled, typed at, upgraded from the shell on tty1 and purged (scripts/boot --case
# package); the same root booted with the release before's packages, built from its own commit, as an
# administrator had them, each upgraded to this release's from the shell on tty1 and purged (scripts/boot
# --case upgrade); and the package's own tests run by autopkgtest. Needs root, as dpkg --root does; exits
# 77 where it cannot run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"
packaging_check "the package checks" "${build_packages[@]}" "${package_check_packages[@]}"

# The release, signed, and the key as the maintainer puts it into debian/upstream; and a server on this
# machine's loopback that serves the release, as the project's site does, in the folder release/ with its
# page of links, and the release with its tarball changed in one byte, in changed/.
upstream=$(project_version "$top")
fingerprint=$(signed_release "$work" "$upstream") || { echo "FAIL: the release"; exit 1; }
version=$(dpkg-parsechangelog -l "$work/tree/debian/changelog" -S Version)
revision=${version##*-}
GNUPGHOME=$work/gnupg gpg --batch --armor --export "$fingerprint" >"$work/signing-key.asc"
tarball=$work/release/zelmo-handoff-$upstream.tar.gz
mkdir -p "$work/served/release" "$work/served/changed"
cp "$work/release/"* "$work/served/release/"
cp "$work/release/"* "$work/served/changed/"
changed_tarball "$tarball" "$work/served/changed/zelmo-handoff-$upstream.tar.gz"
# Each folder's page as a maintainer makes it, which uscan reads.
"$top/scripts/release-index" "$work/served/release"
"$top/scripts/release-index" "$work/served/changed"
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/served" 0 >"$work/server.log" 2>&1 &
server=$!
until port=$(sed -n 's/^Serving HTTP on .* port \([0-9]*\) .*/\1/p' "$work/server.log") && [ -n "$port" ]; do
    kill -0 "$server" || { cat "$work/server.log"; echo "FAIL: the release's server"; exit 1; }
    sleep 0.1
done

# fetch DIR [FOLDER]: the orig tarball and its signature fetched into DIR as a Debian maintainer fetches
# them: uscan, run in a folder of the packaging alone, takes the release from FOLDER (release/ by default)
# of that server through debian/watch, and checks its signature with debian/upstream/signing-key.asc.
# What it said is in DIR/source.log.
fetch() {
    local dir=$1
    mkdir -p "$dir/packaging"
    cp -r "$work/tree/debian" "$dir/packaging/"
    cp "$work/signing-key.asc" "$dir/packaging/debian/upstream/"
    sed -i "s|$(project_address "$top")/releases/|http://127.0.0.1:$port/${2:-release}/|" "$dir/packaging/debian/watch"
    (cd "$dir/packaging" && uscan --verbose --download-current-version --destdir "$dir") >"$dir/source.log" 2>&1
}
# source_package DIR [UPSTREAM VERSION DEBIAN]: from the orig tarball and its signature in DIR, the source
# package: the tarball unpacked, debian/ laid over it, dpkg-source -b, which checks the signature again; and
# the source package unpacked into DIR/zelmo-handoff. What dpkg-source said is added to DIR/source.log. This
# release's, or that of the release UPSTREAM, package VERSION, with its own DEBIAN folder.
source_package() {
    local upstream=${2:-$upstream} version=${3:-$version} debian=${4:-$work/tree/debian}
    local tree=$1/zelmo-handoff-$upstream
    tar -xzf "$1/zelmo-handoff_$upstream.orig.tar.gz" -C "$1"
    cp -r "$debian" "$tree/"
    cp "$work/signing-key.asc" "$tree/debian/upstream/"
    (cd "$1" && dpkg-source --require-valid-signature -b "zelmo-handoff-$upstream" &&
        dpkg-source -x "zelmo-handoff_$version.dsc" zelmo-handoff) >>"$1/source.log" 2>&1
}
# package DIR: fetch and source_package DIR, or the end of the check.
package() {
    if ! { fetch "$1" && source_package "$1"; }; then
        cat "$1/source.log"
        echo "FAIL: the source package in $1"
        exit 1
    fi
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

package "$work/one"
cmp "$work/one/zelmo-handoff_$upstream.orig.tar.gz" "$tarball" || fail "uscan's orig tarball is not the release's"
grep -q "verifying .*zelmo-handoff_$upstream.orig.tar.gz.asc" "$work/one/source.log" ||
    fail "dpkg-source did not verify the orig tarball's signature"
echo "source: $(cd "$work/one" && echo ./*.dsc ./*.orig.tar.gz* ./*.debian.tar.*)"
# The changed tarball: refused by uscan, and by dpkg-source, were it given it, each for its signature.
if fetch "$work/changed" changed; then
    fail "uscan took a tarball with one byte changed"
elif ! grep -q "OpenPGP signature did not verify" "$work/changed/source.log"; then
    cat "$work/changed/source.log"
    fail "uscan refused the changed tarball, but not for its signature"
fi
mkdir "$work/given"
cp "$work/served/changed/zelmo-handoff-$upstream.tar.gz" "$work/given/zelmo-handoff_$upstream.orig.tar.gz"
cp "$tarball.asc" "$work/given/zelmo-handoff_$upstream.orig.tar.gz.asc"
if source_package "$work/given"; then
    fail "dpkg-source took an orig tarball with one byte changed"
elif ! grep -q "cannot verify upstream tarball signature" "$work/given/source.log"; then
    cat "$work/given/source.log"
    fail "dpkg-source refused the changed orig tarball, but not for its signature"
fi
((failed)) || echo "one byte changed: refused by uscan and by dpkg-source for its signature"
TZ=UTC LC_ALL=C.UTF-8 DEB_BUILD_OPTIONS="parallel=$(nproc)" build "$work/one"
echo "built: $(cd "$work/one" && echo ./*.deb)"
# NEWS.md is each package's upstream changelog. (The listing is read whole: grep -q would end the pipe early.)
for package in zelmo-handoff zelmo-handoff-musl; do
    dpkg-deb -c "$work/one/${package}_${version}_amd64.deb" >"$work/listing"
    grep -q " ./usr/share/doc/$package/changelog.gz$" "$work/listing" || fail "$package lacks NEWS.md as its changelog.gz"
done

# Tags that are lintian's own limits or true and accepted are overridden in debian/, each with its reason.
lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs "$work"/one/*.changes "$work"/one/*.dsc ||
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

package "$work/elsewhere/further/two"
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
    package "$work/arm64"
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

# The upgrade: the same package at the next revision.
package "$work/upgrade"
upgrade=$upstream-$((revision + 1))
cat - "$work/upgrade/zelmo-handoff/debian/changelog" >"$work/changelog" <<ENTRY
zelmo-handoff ($upgrade) unstable; urgency=medium

  * Built again by the package test, to upgrade to.

 -- The Zelmo developers <developers@zelmo.example>  Tue, 15 Dec 2026 12:00:01 +0000

ENTRY
mv "$work/changelog" "$work/upgrade/zelmo-handoff/debian/changelog"
DEB_BUILD_OPTIONS=nocheck build "$work/upgrade"
# dpkg installs, upgrades and purges it in Debian's root, its maintainer scripts run there.
deb_install() { dpkg --root="$1" -i "$work/one/zelmo-handoff_${version}_amd64.deb"; }
deb_upgrade() { dpkg --root="$1" -i "$work/upgrade/zelmo-handoff_${upgrade}_amd64.deb"; }
deb_purge() { dpkg --root="$1" --purge zelmo-handoff; }
shel_link deb /usr/libexec/zelmo-handoff/shel deb_install deb_upgrade deb_purge || failed=1
"$top/scripts/boot" --init systemd --case package --deb "$work/one/zelmo-handoff_${version}_amd64.deb" \
    --upgrade "$work/upgrade/zelmo-handoff_${upgrade}_amd64.deb" || fail "the boot with the package"

# The upgrade from the release before, as its users make it: its packages, built as above from its own
# commit (its tag; for a release made before the tags, the commit below), released by its own
# scripts/release, signed with the same key, and built without their tests, which that release ran.
declare -A untagged=([1.0.0]=e58aa8dc9516b95ba70305a14e4448c6519254d0)
earlier=$(sed -n 's/^## \([0-9][0-9.]*\) (.*/\1/p' "$top/NEWS.md" | grep -vxF "$upstream" | head -n 1)
commit=$(git -C "$top" rev-parse -q --verify "refs/tags/v$earlier^{commit}") || commit=${untagged[$earlier]:-}
if [ -z "$earlier" ] || [ -z "$commit" ] || ! git -C "$top" cat-file -e "$commit^{commit}" 2>/dev/null; then
    fail "no commit of the release before $upstream (${earlier:-none in NEWS.md}) to upgrade from:" \
        "its tag v$earlier, or its commit ${commit:-unnamed}"
    exit 1
fi
git clone -q --no-tags "$top" "$work/earlier/tree"
git -C "$work/earlier/tree" checkout -q "$commit"
if ! (cd "$work/earlier/tree" && GNUPGHOME=$work/gnupg scripts/release "$earlier" --sign "$fingerprint" \
    --output "$work/earlier/release") >"$work/earlier/release.log" 2>&1; then
    cat "$work/earlier/release.log"
    fail "the release $earlier from ${commit:0:12}"
    exit 1
fi
earlier_version=$(dpkg-parsechangelog -l "$work/earlier/tree/debian/changelog" -S Version)
cp "$work/earlier/release/zelmo-handoff-$earlier.tar.gz" "$work/earlier/zelmo-handoff_$earlier.orig.tar.gz"
cp "$work/earlier/release/zelmo-handoff-$earlier.tar.gz.asc" "$work/earlier/zelmo-handoff_$earlier.orig.tar.gz.asc"
if ! source_package "$work/earlier" "$earlier" "$earlier_version" "$work/earlier/tree/debian"; then
    cat "$work/earlier/source.log"
    fail "the source package of $earlier_version"
    exit 1
fi
DEB_BUILD_OPTIONS=nocheck build "$work/earlier"
# dpkg upgrades the earlier release's package to this one, in Debian's root; where the earlier release had no
# shel, /bin/shel's link comes with the upgrade.
earlier_deb=$work/earlier/zelmo-handoff_${earlier_version}_amd64.deb
deb_install_earlier() { dpkg --root="$1" -i "$earlier_deb"; }
dpkg-deb -c "$earlier_deb" >"$work/listing"
shipped=$(grep -c ' ./usr/libexec/zelmo-handoff/shel$' "$work/listing" || true)
shel_link deb /usr/libexec/zelmo-handoff/shel deb_install_earlier deb_install deb_purge \
    "$( ((shipped)) || echo "$earlier_version")" || failed=1
# Booted, for each package: upgraded under the shell on tty1, with the administrator's own files, then purged.
for package in zelmo-handoff zelmo-handoff-musl; do
    "$top/scripts/boot" --init systemd --case upgrade --deb "$work/earlier/${package}_${earlier_version}_amd64.deb" \
        --upgrade "$work/one/${package}_${version}_amd64.deb" || fail "the boot that upgrades $package from $earlier_version"
done
((failed == 0)) || exit 1
echo "package: passed"
