#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-boot-cache.sh: the boot tool trusts its cache of the kernel and busybox only while the files match
# the packages' own sums, so a truncated busybox is fetched anew; and with no network and no cache, a
# boot is skipped with the reason, not failed, and so is fetching alone.
set -euo pipefail
boot=$(cd "$(dirname "$0")/.." && pwd)/scripts/boot
cache=${ZELMO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelmo-boot}/amd64
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/cache"
cp -r "$cache" "$work/cache/amd64"
truncate -s 4096 "$work/cache/amd64/busybox"
status=0
ZELMO_CACHE=$work/cache "$boot" --fetch || status=$?
if ((status == 77)); then
    echo "skipped: the archive cannot be reached to fetch anew"
    exit 77
fi
if ((status != 0)) || ! (cd "$work/cache/amd64" && md5sum --quiet -c sums) || ! "$work/cache/amd64/busybox" true; then
    echo "FAIL: a truncated busybox in the cache was not fetched anew (status $status)"
    exit 1
fi
echo "a truncated cache: fetched anew"

if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "offline with no cache: not tried (needs root for a network namespace)"
    exit 0
fi
# Offline with no cache, a boot is skipped, and so is fetching alone.
for command in "--case enter_alone --handoff /bin/true --probe /bin/true --error-text /bin/true" --fetch; do
    status=0
    # shellcheck disable=SC2086 # the options are meant to be split
    ZELMO_CACHE=$work/empty unshare --net "$boot" $command >"$work/out" 2>&1 || status=$?
    if ((status != 77)) || ! grep -q '^scripts/boot: skipped: cannot download' "$work/out"; then
        echo "FAIL: offline with no cache, scripts/boot $command ended with status $status, not skipped (77):"
        cat "$work/out"
        exit 1
    fi
    echo "offline with no cache, $command: $(grep '^scripts/boot: skipped' "$work/out")"
done
