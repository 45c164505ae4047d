#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-recipes.sh: the RPM recipe and the PKGBUILD, each built from the release: the tarball that
# scripts/release makes of the tree as it stands, signed with a throwaway key whose fingerprint and
# exported key fill the recipes' key fields in a copy of each, as a maintainer fills them. Each verifies
# the signature before it builds, and refuses the tarball with one byte changed. They are built the way
# this Debian machine can build them, with their tests run: rpmbuild without Fedora's build dependencies
# (--nodeps), with the few Fedora macros that Debian's rpm lacks defined here (%{gpgverify} among them, by
# tests/gpgverify.sh), and Fedora's own compiler and linker flags; makepkg as an unprivileged user, without
# pacman's dependencies (--nodeps), with the release's sums. Then rpmlint, with nothing to say but what
# packaging/rpm/zelmo-handoff.rpmlintrc explains, and pacman reading the package back. Needs root (to
# install the tools, and to hand makepkg to another user); exits 77 where it cannot run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"
packaging_check "the recipes' checks" "${build_packages[@]}" "${recipe_check_packages[@]}"
# makepkg's user must reach its folder in here.
chmod 755 "$work"
failed=0
fail() { echo "FAIL: $*"; failed=1; }
version=$(project_version "$top")
fingerprint=$(signed_release "$work" "$version") || { echo "FAIL: the release"; exit 1; }
tarball=zelmo-handoff-$version.tar.gz
release=$work/release/$tarball
changed_tarball "$release" "$work/changed.tar.gz"

# Fedora's flags, from the same list as scripts/test's build with them.
# shellcheck source=scripts/distribution-flags.sh
. "$top/scripts/distribution-flags.sh"
# rpm_sources TOPDIR [TARBALL]: the release's tarball (or TARBALL) with its signature, and the key, in
# TOPDIR/SOURCES.
rpm_sources() {
    mkdir -p "$1/SOURCES"
    cp "${2:-$release}" "$1/SOURCES/$tarball"
    cp "$release.asc" "$1/SOURCES/"
    GNUPGHOME=$work/gnupg gpg --batch --armor --export "$fingerprint" >"$1/SOURCES/zelmo-handoff-signing-key.asc"
}
rpm_sources "$work/rpm"
fedora=(
    --define "gpgverify $top/tests/gpgverify.sh"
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
rpm_sources "$work/rpm-changed" "$work/changed.tar.gz"
if rpmbuild -bp --nodeps --define "_topdir $work/rpm-changed" "${fedora[@]}" "$top/packaging/rpm/zelmo-handoff.spec" \
    >"$work/rpm-changed.log" 2>&1; then
    fail "rpmbuild took a tarball with one byte changed"
elif ! grep -q 'BAD signature' "$work/rpm-changed.log"; then
    tail -n 20 "$work/rpm-changed.log"
    fail "rpmbuild refused the changed tarball, but not for its signature"
else
    echo "rpm, one byte changed: $(grep -o 'BAD signature.*' "$work/rpm-changed.log")"
fi
if rpmbuild -ba --nodeps --define "_topdir $work/rpm" "${fedora[@]}" "$top/packaging/rpm/zelmo-handoff.spec" \
    >"$work/rpmbuild.log" 2>&1; then
    grep -q 'Good signature' "$work/rpmbuild.log" || fail "%prep did not verify the signature"
    rpms=("$work"/rpm/RPMS/*/zelmo-handoff-"$version"-*.rpm)
    echo "rpm: $(basename "${rpms[0]}"): $(grep -E '[0-9]+% tests passed' "$work/rpmbuild.log")"
    rpm -qlp "${rpms[0]}" >"$work/rpm-files"
    grep -E '/(s?bin|man8|system)/|/(NEWS|README)\.md$' "$work/rpm-files"
    for file in /usr/sbin/zelmo-{handoff,keep-tty1} /usr/share/man/man8/zelmo-{handoff,keep-tty1}.8.gz \
        /usr/share/doc/zelmo-handoff/{NEWS,README}.md /usr/libexec/zelmo-handoff/shel; do
        grep -qx "$file" "$work/rpm-files" || fail "the RPM lacks $file"
    done
    # rpm installs, upgrades (the same package again) and erases it in Debian's root, its scriptlets run there.
    rpm_install() { rpm --root "$1" --initdb && rpm --root "$1" -i --nodeps --nosignature "${rpms[0]}"; }
    rpm_upgrade() { rpm --root "$1" -U --replacepkgs --nodeps --nosignature "${rpms[0]}"; }
    rpm_erase() { rpm --root "$1" -e zelmo-handoff; }
    shel_link rpm /usr/libexec/zelmo-handoff/shel rpm_install rpm_upgrade rpm_erase || failed=1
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

# makepkg refuses root: the build belongs to nobody, in a folder of its own, with the key in its keyring.
# arch_folder NAME TARBALL SUMMED: in $work/NAME, TARBALL as the release's tarball, with the release's
# signature, and the PKGBUILD with the sum of SUMMED and the key's fingerprint.
arch_folder() {
    local dir=$work/$1
    mkdir -p "$dir/.gnupg"
    chmod 700 "$dir/.gnupg"
    cp "$2" "$dir/$tarball"
    cp "$release.asc" "$dir/"
    sed -e "s/^sha256sums=.*/sha256sums=('$(sha256sum <"$3" | cut -d ' ' -f 1)' 'SKIP')/" \
        -e "s/^validpgpkeys=.*/validpgpkeys=('$fingerprint')/" "$top/packaging/arch/PKGBUILD" >"$dir/PKGBUILD"
    cp "$top/packaging/arch/zelmo-handoff.install" "$dir/"
    GNUPGHOME=$work/gnupg gpg --batch --export "$fingerprint" | GNUPGHOME=$dir/.gnupg gpg --batch --quiet --import
    gpgconf --homedir "$dir/.gnupg" --kill all
    chown -R nobody: "$dir"
}
# as_nobody NAME COMMAND...: COMMAND run by nobody in $work/NAME, its output in $work/NAME.log.
as_nobody() {
    local dir=$work/$1
    shift
    (cd "$dir" && runuser -u nobody -- env HOME="$dir" GNUPGHOME="$dir/.gnupg" "$@") >"$dir.log" 2>&1
}
arch_folder arch "$release" "$release"
as_nobody arch makepkg --verifysource || { cat "$work/arch.log"; fail "makepkg --verifysource"; }
sed -n '/Verifying source file signatures/,$p' "$work/arch.log" | grep -q "$tarball ... Passed" ||
    fail "makepkg --verifysource did not verify the signature"
# The changed tarball: refused for its sum; and, were the sum taken from it, for its signature.
arch_folder arch-changed "$work/changed.tar.gz" "$release"
if as_nobody arch-changed makepkg --verifysource || ! grep -q "$tarball ... FAILED" "$work/arch-changed.log"; then
    cat "$work/arch-changed.log"
    fail "makepkg did not refuse the changed tarball's sum"
fi
arch_folder arch-resummed "$work/changed.tar.gz" "$work/changed.tar.gz"
if as_nobody arch-resummed makepkg --verifysource || ! grep -q "bad signature from public key" "$work/arch-resummed.log"; then
    cat "$work/arch-resummed.log"
    fail "makepkg did not refuse the changed tarball's signature"
fi
((failed)) || echo "arch, one byte changed: refused for its sum, and for its signature"
if as_nobody arch makepkg --nodeps --noconfirm; then
    package=$(echo "$work"/arch/zelmo-handoff-"$version"-*.pkg.tar.*)
    echo "arch: $(basename "$package"): $(grep -E '[0-9]+% tests passed' "$work/arch.log")"
    pacman -Qip "$package" | grep -E '^(Name|Version|Architecture|Depends On|Licenses) '
    pacman -Qlp "$package" >"$work/arch-files"
    for file in /usr/bin/zelmo-{handoff,keep-tty1} /usr/share/man/man8/zelmo-{handoff,keep-tty1}.8.gz \
        /usr/share/doc/zelmo-handoff/{NEWS,README}.md /usr/lib/zelmo-handoff/shel; do
        grep -qx "zelmo-handoff $file" "$work/arch-files" || fail "the Arch package lacks $file"
    done
    # pacman installs, upgrades (the same package again) and removes it in Debian's root, its install script
    # run there; with no database but that root's own, and no keyring: the package is this build's.
    printf '[options]\nSigLevel = Never\n' >"$work/pacman.conf"
    arch_pacman() { local root=${*: -1}; pacman --config "$work/pacman.conf" --root "$root" --dbpath "$root/var/lib/pacman" --noconfirm "${@:1:$#-1}"; }
    arch_install() { mkdir -p "$1/var/lib/pacman" && arch_pacman -U --nodeps --nodeps "$package" "$1"; }
    arch_upgrade() { arch_pacman -U --nodeps --nodeps "$package" "$1"; }
    arch_remove() { arch_pacman -R zelmo-handoff "$1"; }
    shel_link arch /usr/lib/zelmo-handoff/shel arch_install arch_upgrade arch_remove || failed=1
else
    tail -n 60 "$work/arch.log"
    fail "the Arch package did not build"
fi
((failed == 0)) || exit 1
echo "recipes: passed"
