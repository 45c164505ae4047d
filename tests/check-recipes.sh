#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-recipes.sh: the RPM recipe and the PKGBUILD, each built from a tarball of the tree (what git tracks,
# and what it would track, as it stands) with its tests run, the way this Debian machine can build them:
# rpmbuild without Fedora's build dependencies (--nodeps), with the few Fedora macros that Debian's rpm
# lacks defined here, and Fedora's own compiler and linker flags; makepkg as an unprivileged user,
# without pacman's dependencies (--nodeps). Then rpmlint, with nothing to say but what
# packaging/rpm/zelmo-handoff.rpmlintrc explains, and pacman reading the package back. Needs root (to
# install the tools, and to hand makepkg to another user); exits 77 where it cannot run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "skipped: the recipes' checks need root"; exit 77; }
need_packages "${build_packages[@]}" "${recipe_check_packages[@]}" ||
    { echo "skipped: the packaging tools cannot be installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# makepkg's user must reach its folder in here.
chmod 755 "$work"
failed=0
fail() { echo "FAIL: $*"; failed=1; }
version=$(sed -n 's/^project(zelmo-handoff VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
tarball=zelmo-handoff-$version.tar.gz
(cd "$top" && tree_files | tar --null -czf "$work/$tarball" --transform "s|^|zelmo-handoff-$version/|" -T -)

# Fedora's flags, from the same list as scripts/test's build with them.
# shellcheck source=scripts/distribution-flags.sh
. "$top/scripts/distribution-flags.sh"
mkdir -p "$work/rpm/SOURCES"
cp "$work/$tarball" "$work/rpm/SOURCES/"
fedora=(
    --define "_topdir $work/rpm"
    --define "_unitdir /usr/lib/systemd/system"
    --define "_docdir %{_datadir}/doc"
    --define "_pkgdocdir %{_docdir}/%{name}"
    --define "optflags $fedora_cxxflags"
    --define "build_ldflags $fedora_ldflags"
    --define "__cmake_builddir redhat-linux-build"
    --define "cmake CXXFLAGS=\"\${CXXFLAGS:-%optflags}\" LDFLAGS=\"\${LDFLAGS:-%build_ldflags}\" cmake -S . \
-B %__cmake_builddir -DCMAKE_CXX_FLAGS_RELEASE:STRING=-DNDEBUG -DCMAKE_INSTALL_DO_STRIP:BOOL=OFF \
-DCMAKE_INSTALL_PREFIX:PATH=%{_prefix}"
    --define "cmake_build cmake --build %__cmake_builddir %{?_smp_mflags} --verbose"
    --define "cmake_install DESTDIR=%{buildroot} cmake --install %__cmake_builddir"
    --define "ctest cd %__cmake_builddir && ctest --output-on-failure --force-new-ctest-process %{?_smp_mflags}"
    # Fedora compresses the manual page and strips the executable after the install (with bash, its
    # /bin/sh), keeping the symbols in a debuginfo package: here no debuginfo package, and Debian's
    # brp-strip, which strips only the debugging information.
    --define "debug_package %{nil}"
    --define "__os_install_post bash /usr/lib/rpm/brp-compress; /usr/lib/rpm/brp-strip %{__strip}"
)
if rpmbuild -ba --nodeps "${fedora[@]}" "$top/packaging/rpm/zelmo-handoff.spec" >"$work/rpmbuild.log" 2>&1; then
    rpms=("$work"/rpm/RPMS/*/zelmo-handoff-"$version"-*.rpm)
    echo "rpm: $(basename "${rpms[0]}"): $(grep -E '[0-9]+% tests passed' "$work/rpmbuild.log")"
    rpm -qlp "${rpms[0]}" | grep -E '/(s?bin|man8|system)/'
    # Warnings count too. Fedora compresses manual pages with gzip, and its rpmlint expects so; Debian's
    # rpmlint, left as it is, expects bzip2.
    echo 'CompressExtension = "gz"' >"$work/fedora.toml"
    if ! rpmlint -c "$work/fedora.toml" -r "$top/packaging/rpm/zelmo-handoff.rpmlintrc" "$top/packaging/rpm/zelmo-handoff.spec" \
        "${rpms[@]}" "$work"/rpm/SRPMS/*.src.rpm | tee "$work/rpmlint.log" || grep -q ': [EW]: ' "$work/rpmlint.log"; then
        fail "rpmlint has something to say that packaging/rpm/zelmo-handoff.rpmlintrc does not explain"
    fi
else
    tail -n 60 "$work/rpmbuild.log"
    fail "the RPM did not build"
fi

# makepkg refuses root: the build belongs to nobody, in a folder of its own.
mkdir -p "$work/arch"
cp "$top/packaging/arch/PKGBUILD" "$work/$tarball" "$work/arch/"
chown -R nobody: "$work/arch"
if (cd "$work/arch" && runuser -u nobody -- env HOME="$work/arch" makepkg --nodeps --noconfirm) \
    >"$work/makepkg.log" 2>&1; then
    package=$(echo "$work"/arch/zelmo-handoff-"$version"-*.pkg.tar.*)
    echo "arch: $(basename "$package"): $(grep -E '[0-9]+% tests passed' "$work/makepkg.log")"
    pacman -Qip "$package" | grep -E '^(Name|Version|Architecture|Depends On|Licenses) '
    pacman -Qlp "$package" | grep -qx 'zelmo-handoff /usr/bin/zelmo-handoff' || fail "the Arch package lacks /usr/bin/zelmo-handoff"
else
    tail -n 60 "$work/makepkg.log"
    fail "the Arch package did not build"
fi
((failed == 0)) || exit 1
echo "recipes: passed"
