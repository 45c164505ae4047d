#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-boot-fresh.sh: scripts/boot builds all that it boots, as on a fresh clone, where no build but its own
# is there: the tree as git sees it, copied without its builds, and one boot through the init recipe there,
# answered on the serial port.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! command -v git >/dev/null || ! git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
    echo "skipped: not in a git checkout"
    exit 77
fi
git -C "$top" ls-files -z --cached --others --exclude-standard |
    tar -C "$top" --null --files-from=- --ignore-failed-read -cf - | tar -C "$work" -xf -
status=0
"$work/scripts/boot" --case enter_alone >"$work/out" 2>&1 || status=$?
if ((status == 77)); then
    tail -n 1 "$work/out"
    exit 77
fi
if ((status != 0)); then
    echo "FAIL: scripts/boot --case enter_alone in a fresh tree ended with status $status:"
    cat "$work/out"
    exit 1
fi
echo "in a fresh tree, scripts/boot built what it booted: $(tail -n 1 "$work/out")"
