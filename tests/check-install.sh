#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-install.sh BUILD_DIR SBINDIR MANDIR DOCDIR UNIT_DIR: a staged install puts the executable, the
# manual page, the examples and the unit in the folders that the build was configured with (each below the
# prefix /usr unless it is absolute), and nothing else: /usr/sbin as Debian and Fedora have it, /usr/bin
# as Arch does, whatever the packager chose.
set -euo pipefail
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$1" --prefix /usr >/dev/null

# where FOLDER: FOLDER below the prefix, unless it is absolute.
where() {
    case $1 in /*) echo "$1" ;; *) echo "/usr/$1" ;; esac
}
sbin=$(where "$2")
man=$(where "$3")/man8
docs=$(where "$4")/examples
unit=$(where "$5")/zelmo-handoff.service
expected=$(sort <<EOF2
$unit 644
$sbin/zelmo-handoff 755
$docs/busybox-inittab 644
$docs/init 755
$docs/sysvinit-inittab 644
$docs/runit/zelmo-handoff/run 755
$docs/s6/zelmo-handoff/notification-fd 644
$docs/s6/zelmo-handoff/run 755
$man/zelmo-handoff.8 644
EOF2
)
landed=$(cd "$stage" && find . -type f -printf '/%P %m\n' | sort)
if [ "$landed" != "$expected" ]; then
    printf 'FAIL: the install put\n%s\ninstead of\n%s\n' "$landed" "$expected"
    exit 1
fi
cmp "$1/zelmo-handoff" "$stage$sbin/zelmo-handoff"
contrib=$(dirname "$0")/../contrib
for file in init busybox-inittab sysvinit-inittab runit/zelmo-handoff/run s6/zelmo-handoff/run \
    s6/zelmo-handoff/notification-fd; do
    cmp "$contrib/$file" "$stage$docs/$file"
done
cmp "$contrib/zelmo-handoff.service" "$stage$unit"
echo "installed: $(tr '\n' ' ' <<<"$expected")"
