#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-install.sh BUILD_DIR SBINDIR MANDIR DOCDIR UNIT_DIR SOURCE_DIR LIBEXECDIR [SHEL]: a staged install puts
# the executables, the manual pages, the examples, the unit and shel in the folders that the build was
# configured with (each below the prefix /usr unless it is absolute), and nothing else: /usr/sbin as Debian
# and Fedora have it, /usr/bin as Arch does, whatever the packager chose. Where SHEL is given (/bin/shel by
# default), it is a link to shel, made where nothing was, and an administrator's own file there is kept. Every file and folder installed has the mode a package
# expects, 755 or 644; so does an install from the tree as a `git archive` tarball unpacked as root gives
# it, with the modes 775 and 664, where SOURCE_DIR is a git checkout.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# install BUILD_DIR STAGE: the build's install, staged in STAGE.
install() {
    DESTDIR=$2 cmake --install "$1" --prefix /usr >/dev/null
}
# listed STAGE TYPE: what STAGE holds of that type (f, d), with its modes.
listed() {
    (cd "$1" && find . -mindepth 1 -type "$2" -printf '/%P %m\n' | sort)
}
# odd_modes STAGE: the files and folders in STAGE whose mode a package would not have.
odd_modes() {
    { listed "$1" f; listed "$1" d; } | grep -v -E ' (755|644)$' || true
}

# where FOLDER: FOLDER below the prefix, unless it is absolute.
where() {
    case $1 in /*) echo "$1" ;; *) echo "/usr/$1" ;; esac
}
sbin=$(where "$2")
man=$(where "$3")/man8
docs=$(where "$4")/examples
unit=$(where "$5")/zelmo-handoff.service
shel=$(where "$7")/zelmo-handoff/shel
link=${8-}
expected=$(sort <<EOF2
$unit 644
$sbin/zelmo-handoff 755
$sbin/zelmo-keep-tty1 755
$docs/busybox-inittab 644
$docs/init 755
$docs/sysvinit-inittab 644
$docs/runit/zelmo-handoff/run 755
$docs/s6/zelmo-handoff/run 755
$docs/openrc/zelmo-handoff 755
$docs/finit/zelmo-handoff.conf 644
$man/zelmo-handoff.8 644
$man/zelmo-keep-tty1.8 644
$shel 755
EOF2
)
stage=$work/stage
install "$1" "$stage"
landed=$(listed "$stage" f)
if [ "$landed" != "$expected" ]; then
    printf 'FAIL: the install put\n%s\ninstead of\n%s\n' "$landed" "$expected"
    exit 1
fi
wrong=$(odd_modes "$stage")
if [ -n "$wrong" ]; then
    printf 'FAIL: installed with modes a package would not have:\n%s\n' "$wrong"
    exit 1
fi
for executable in zelmo-handoff zelmo-keep-tty1; do
    cmp "$1/$executable" "$stage$sbin/$executable"
done
contrib=$6/contrib
for file in init busybox-inittab sysvinit-inittab runit/zelmo-handoff/run s6/zelmo-handoff/run \
    openrc/zelmo-handoff finit/zelmo-handoff.conf; do
    cmp "$contrib/$file" "$stage$docs/$file"
done
cmp "$contrib/zelmo-handoff.service" "$stage$unit"
cmp "$contrib/shel" "$stage$shel"
echo "installed: $(tr '\n' ' ' <<<"$expected")"
links=$(cd "$stage" && find . -type l -printf '/%P -> %l\n')
if [ "$links" != "${link:+$link -> $shel}" ]; then
    printf 'FAIL: the install made the links [%s], not [%s]\n' "$links" "${link:+$link -> $shel}"
    exit 1
fi
if [ -n "$link" ]; then
    if ! grep -qx "$link" "$1/install_manifest.txt"; then
        echo "FAIL: install_manifest.txt does not list $link"
        exit 1
    fi
    # Below another prefix than /usr, /bin is not the install's: no link.
    DESTDIR=$work/elsewhere cmake --install "$1" --prefix /opt/zelmo >/dev/null
    if [ -e "$work/elsewhere$link" ] || [ -L "$work/elsewhere$link" ]; then
        echo "FAIL: the install below the prefix /opt/zelmo made $link"
        exit 1
    fi
    # Installed again over a /bin/shel of the administrator's own: kept as it was.
    rm "$stage$link"
    echo "the administrator's own" >"$stage$link"
    install "$1" "$stage"
    if [ "$(cat "$stage$link")" != "the administrator's own" ]; then
        echo "FAIL: the install wrote over an administrator's own $link"
        exit 1
    fi
    echo "$link: a link to $shel, in the manifest, none below another prefix, and an administrator's own kept"
fi

# The tree as a tarball of `git archive` gives it (the working tree's tracked files), unpacked as root,
# who keeps the modes it holds: 775 and 664.
if commit=$(git -C "$6" stash create 2>/dev/null) && commit=${commit:-$(git -C "$6" rev-parse HEAD)}; then
    git -C "$6" archive --format=tar --prefix=tree/ "$commit" | tar -x -C "$work" --same-permissions
    if [ "$(stat -c %a "$work/tree/contrib/init")" != 775 ]; then
        echo "FAIL: the tree unpacked from git archive does not have the modes it was to be tried with"
        exit 1
    fi
    cmake -S "$work/tree" -B "$work/build" -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$work/build" --target zelmo-handoff zelmo-keep-tty1 >/dev/null
    install "$work/build" "$work/from-tarball"
    wrong=$(odd_modes "$work/from-tarball")
    if [ -n "$wrong" ]; then
        printf 'FAIL: installed from a tarball unpacked as root, with modes a package would not have:\n%s\n' \
            "$wrong"
        exit 1
    fi
    echo "installed from a tarball unpacked as root: every file and folder 755 or 644"
fi
