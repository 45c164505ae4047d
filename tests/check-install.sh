#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-install.sh BUILD_DIR: a staged install puts the executable and the manual page where a
# distribution expects them, and nothing else.
set -euo pipefail
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$1" --prefix /usr >/dev/null
expected=$'/usr/sbin/zelmo-handoff 755\n/usr/share/doc/zelmo-handoff/examples/init 755\n/usr/share/man/man8/zelmo-handoff.8 644'
landed=$(cd "$stage" && find . -type f -printf '/%P %m\n' | sort)
if [ "$landed" != "$expected" ]; then
    printf 'FAIL: the install put\n%s\ninstead of\n%s\n' "$landed" "$expected"
    exit 1
fi
cmp "$1/zelmo-handoff" "$stage/usr/sbin/zelmo-handoff"
cmp "$(dirname "$0")/../contrib/init" "$stage/usr/share/doc/zelmo-handoff/examples/init"
echo "installed: $(tr '\n' ' ' <<<"$expected")"
