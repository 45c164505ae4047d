#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-release.sh VERSION CHECK: scripts/release, run on clones of the tree as it stands
# (release_clone). CHECK is one of:
#   refusals      each thing that it must refuse, refused in one line, and nothing made;
#   reproducible  made from two clones in other folders, with another umask, time zone and locale, the
#                 tarballs are the same bytes, every member under zelmo-handoff-VERSION/, owned by root and
#                 dated at the commit, nothing left out that the repository alone does not need; signed
#                 with a throwaway key, the signature and the sum hold, and fail for a changed byte;
#   distcheck     the tarball unpacked into an empty folder, with no .git: configured, built, and
#                 ctest -LE 'boot|lint' passes there;
#   next          the next version, bumped as a maintainer bumps it (dch for Debian's changelog, a new top
#                 entry in each history, the old ones kept), released signed beside the last release,
#                 and the version check of a build of it passes.
# Exits 77 where git, GnuPG or dch is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"
version=$1
need_packages "${release_check_packages[@]}" || { echo "skipped: git, GnuPG or dch is missing"; exit 77; }
work=$(mktemp -d)
trap 'gpgconf --homedir "$work/gnupg" --kill all 2>/dev/null || true; rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
name=zelmo-handoff-$version

case $2 in
refusals)
    # In a clone each: what is done to it, the version asked for, and what the one line must say (the
    # package's name stands apart from a version here, lest the version check read this file as naming one).
    package=zelmo-handoff
    refusals=(
        "echo >>README.md|$version|changes that are not committed"
        "true|9.9.9|CMakeLists.txt sets the version $version, not 9.9.9"
        "true|1.0|not a version"
        "sed -i 's/^\(project(zelmo-handoff VERSION \)[^ ]*/\19.9.9/' CMakeLists.txt && git commit -qam bump|9.9.9|NEWS.md has no entry for 9.9.9"
        "sed -i 's/^pkgver=.*/pkgver=9.9.9/' packaging/arch/PKGBUILD && git commit -qam bump|$version|the PKGBUILD's pkgver says 9.9.9"
        "sed -i 's/($version/(9.9.9/' doc/boots.md && sed -i 's/_$version/_9.9.9/' doc/packaging.md && git commit -qam typo|$version|doc/boots.md:*names $package (9.9.9; doc/packaging.md:*names ${package}_9.9.9"
        "sed -i 's#^URL: .*#URL: https://elsewhere.example/zelmo#' packaging/rpm/zelmo-handoff.spec && git commit -qam moved|$version|the RPM's URL says https://elsewhere.example/zelmo"
        "git tag v$version && git commit -q --allow-empty -m later|$version|the tag v$version exists"
        "true|$version --sign NO-SUCH-KEY|gpg could not sign with NO-SUCH-KEY"
    )
    export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@zelmo.example GIT_COMMITTER_NAME=test \
        GIT_COMMITTER_EMAIL=test@zelmo.example
    mkdir -m 700 "$work/gnupg"
    for refusal in "${refusals[@]}"; do
        IFS='|' read -r change asked says <<<"$refusal"
        clone=$work/clone
        release_clone "$clone"
        (cd "$clone" && eval "$change")
        status=0
        # shellcheck disable=SC2086 # the version, and the options asked for
        GNUPGHOME=$work/gnupg "$clone/scripts/release" $asked 2>"$work/said" >/dev/null || status=$?
        # gpg's own words, where it was asked to sign, come before the refusal.
        said=$(grep -v '^gpg: ' "$work/said" || true)
        # shellcheck disable=SC2053 # what it must say, with * where the lines it names go
        if ((status == 0)) || [ "$(wc -l <<<"$said")" -ne 1 ] || [[ $said != "scripts/release: refused: "*$says* ]]; then
            fail "after '$change', release $asked: status $status, said: $said"
        elif [ -e "$clone/dist" ]; then
            fail "after '$change', release $asked made $(ls "$clone/dist")"
        else
            echo "refused: $said"
        fi
        rm -rf "$clone"
    done
    # A tag at HEAD is the release's own.
    release_clone "$work/tagged"
    git -C "$work/tagged" tag "v$version"
    "$work/tagged/scripts/release" "$version" >/dev/null || fail "the tag v$version at HEAD was refused"
    ;;
reproducible)
    release_clone "$work/one"
    git clone -q "$work/one" "$work/elsewhere/further/two"
    fingerprint=$(throwaway_key "$work/gnupg")
    (umask 022 && cd "$work/one" && TZ=UTC LC_ALL=C.UTF-8 GNUPGHOME=$work/gnupg scripts/release "$version" --sign "$fingerprint" >/dev/null) ||
        fail "the signed release"
    (umask 077 && cd "$work/elsewhere/further/two" && TZ=NZST-12NZDT LC_ALL=C scripts/release "$version" --output "$work/two" >/dev/null) ||
        fail "the release elsewhere"
    one=$work/one/dist/$version
    ((failed == 0)) || exit 1
    cmp "$one/$name.tar.gz" "$work/two/$name.tar.gz" || fail "the tarballs differ"
    cmp "$one/$name.tar.gz.sha256" "$work/two/$name.tar.gz.sha256" || fail "the sums differ"
    (cd "$one" && sha256sum --quiet -c "$name.tar.gz.sha256") || fail "the sum does not hold"
    GNUPGHOME=$work/gnupg gpgv --keyring "$work/gnupg/pubring.kbx" "$one/$name.tar.gz.asc" "$one/$name.tar.gz" 2>/dev/null ||
        fail "the signature does not verify"
    # One byte changed, the signature and the sum refuse it.
    changed_tarball "$one/$name.tar.gz" "$work/$name.tar.gz"
    ! GNUPGHOME=$work/gnupg gpgv --keyring "$work/gnupg/pubring.kbx" "$one/$name.tar.gz.asc" "$work/$name.tar.gz" 2>/dev/null ||
        fail "the signature holds for a changed tarball"
    ! (cd "$work" && sha256sum --quiet -c "$one/$name.tar.gz.sha256" >/dev/null 2>&1) || fail "the sum holds for a changed tarball"

    # What it holds: every member under the prefix, root's, at the commit's time; what the repository alone
    # needs left out, and all else there.
    when=$(git -C "$work/one" log -1 --format=%ct)
    tar -tvzf "$one/$name.tar.gz" --full-time --utc >"$work/members"
    awk -v prefix="$name/" -v when="$(date -u -d "@$when" '+%F %T')" \
        '$2 != "root/root" || $4 " " $5 != when || index($6, prefix) != 1 { print "FAIL: member " $0; bad = 1 } END { exit bad }' \
        "$work/members" || failed=1
    tar -tzf "$one/$name.tar.gz" | sed -n "s|^$name/||p" | grep -v '/$' | grep . | sort >"$work/held"
    git -C "$work/one" ls-files | grep -vE '^(\.ci/|\.gitattributes$|\.gitignore$|debian/|packaging/)' | sort >"$work/kept"
    diff "$work/kept" "$work/held" || fail "the tarball holds other files than the tree less .ci, debian, packaging and git's files"
    ((failed)) || echo "reproducible: $(cut -c1-16 "$one/$name.tar.gz.sha256"), $(wc -l <"$work/held") files, signed and verified"
    ;;
distcheck)
    release_clone "$work/clone"
    (cd "$work/clone" && scripts/release "$version" >/dev/null) || fail "the release"
    ((failed == 0)) || exit 1
    mkdir "$work/empty"
    tar -xzf "$work/clone/dist/$version/$name.tar.gz" -C "$work/empty"
    cd "$work/empty/$name"
    [ ! -e .git ] || fail "the tarball has a .git"
    if ! { cmake -S . -B build -DZELMO_WERROR=ON && cmake --build build -j "$(nproc)"; } >"$work/build.log" 2>&1; then
        tail -n 40 "$work/build.log"
        fail "the unpacked tarball did not build"
    elif ! ctest --test-dir build --output-on-failure -j "$(nproc)" -LE 'boot|lint' >"$work/ctest.log" 2>&1; then
        cat "$work/ctest.log"
        fail "the tests failed in the unpacked tarball"
    else
        echo "distcheck: $(grep -E 'tests passed' "$work/ctest.log")"
    fi
    ;;
next)
    # The release of this version made, and left where it was made, as a maintainer leaves it.
    release_clone "$work/clone"
    cd "$work/clone"
    scripts/release "$version" >/dev/null || fail "the release of $version"
    IFS=. read -r major minor _ <<<"$version"
    next=$major.$((minor + 1)).0
    export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@zelmo.example GIT_COMMITTER_NAME=test \
        GIT_COMMITTER_EMAIL=test@zelmo.example DEBFULLNAME='The Zelmo developers' DEBEMAIL=developers@zelmo.example
    # The bump, as doc/releasing.md tells it: the version, a new top entry in each history, the rest kept.
    sed -i "s/^\(project(zelmo-handoff VERSION \)$version /\1$next /" CMakeLists.txt
    dch --newversion "$next-1" --distribution unstable "New upstream release." >"$work/dch.log" 2>&1 ||
        { cat "$work/dch.log"; fail "dch"; }
    sed -i -e "s/^Version: .*/Version:        $next/" -e "s/^Release: .*/Release:        1%{?dist}/" \
        -e "/^%changelog/a * $(LC_ALL=C date -u '+%a %b %d %Y') The Zelmo developers <developers@zelmo.example> - $next-1\\n- New upstream release.\\n" \
        packaging/rpm/zelmo-handoff.spec
    sed -i -e "s/^pkgver=.*/pkgver=$next/" -e "s/^pkgrel=.*/pkgrel=1/" packaging/arch/PKGBUILD
    sed -i "0,/^## /s//## $next ($(date -u +%F))\n\nThe next release, made by the release test.\n\n&/" NEWS.md
    sed -i "s/$version/$next/g" README.md doc/*.md
    git commit -qam "zelmo-handoff $next"
    for history in "NEWS.md|^## $version " "debian/changelog|^zelmo-handoff ($version-1)" \
        "packaging/rpm/zelmo-handoff.spec|^\* .* - $version-1$"; do
        grep -q "${history#*|}" "${history%|*}" || fail "${history%|*} lost the entry of $version"
    done
    # Released signed, from a folder below the checkout, into a folder named relative to it.
    fingerprint=$(throwaway_key "$work/gnupg")
    mkdir "$work/clone/below"
    if ! (cd below && GNUPGHOME=$work/gnupg ../scripts/release "$next" --sign "$fingerprint" --output out) \
        >"$work/release.log" 2>&1; then
        cat "$work/release.log"
        fail "the release of $next"
    fi
    # One download folder holds both releases, each file under a name of its own, and the sums hold.
    mkdir "$work/folder"
    for file in "dist/$version"/* below/out/*; do
        [ ! -e "$work/folder/${file##*/}" ] || fail "two releases publish ${file##*/}"
        cp "$file" "$work/folder/"
    done
    (cd "$work/folder" && sha256sum --quiet -c ./*.sha256) || fail "the sums do not hold in the one folder"
    GNUPGHOME=$work/gnupg gpgv --keyring "$work/gnupg/pubring.kbx" "$work/folder/zelmo-handoff-$next.tar.gz.asc" \
        "$work/folder/zelmo-handoff-$next.tar.gz" 2>/dev/null || fail "the signature of $next does not verify"
    # A build of it: the version check passes, on the tree and on the executable's note.
    if ! { cmake -S . -B build && cmake --build build --target zelmo-handoff -j "$(nproc)" &&
        ctest --test-dir build --output-on-failure -R '^build\.version$'; } >"$work/build.log" 2>&1; then
        tail -n 40 "$work/build.log"
        fail "the version check of a build of $next"
    fi
    ((failed)) || echo "next: $next released beside $version, $(find "$work/folder" -type f | wc -l) files in one folder; build.version passed on a build of it"
    ;;
*)
    echo "usage: check-release.sh VERSION refusals|reproducible|distcheck|next" >&2
    exit 2
    ;;
esac
((failed == 0)) || exit 1
