#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-install.sh BUILD_DIR: a staged install puts the executable, the manual page and the files that
# keep it on the console where a distribution expects them, and nothing else.
set -euo pipefail
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$1" --prefix /usr >/dev/null
expected=$'/usr/lib/systemd/system/zelmo-handoff.service 644
/usr/sbin/zelmo-handoff 755
/usr/share/doc/zelmo-handoff/examples/busybox-inittab 644
/usr/share/doc/zelmo-handoff/examples/init 755
/usr/share/doc/zelmo-handoff/examples/sysvinit-inittab 644
/usr/share/man/man8/zelmo-handoff.8 644'
landed=$(cd "$stage" && find . -type f -printf '/%P %m\n' | sort)
if [ "$landed" != "$expected" ]; then
    printf 'FAIL: the install put\n%s\ninstead of\n%s\n' "$landed" "$expected"
    exit 1
fi
cmp "$1/zelmo-handoff" "$stage/usr/sbin/zelmo-handoff"
contrib=$(dirname "$0")/../contrib
for file in init busybox-inittab sysvinit-inittab; do
    cmp "$contrib/$file" "$stage/usr/share/doc/zelmo-handoff/examples/$file"
done
cmp "$contrib/zelmo-handoff.service" "$stage/usr/lib/systemd/system/zelmo-handoff.service"
echo "installed: $(tr '\n' ' ' <<<"$expected")"
