#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-boot-fails.sh PROBE ERROR_TEXT: a boot that goes wrong fails, and says where it was. As init, a
# "hand-off" that ends at once (the error texts' helper, given no argument) panics the kernel: the boot
# must fail at once, with status 1, naming the panic and the step it waited in, and showing the kernel's
# last lines.
set -euo pipefail
boot=$(cd "$(dirname "$0")/.." && pwd)/scripts/boot
status=0
out=$("$boot" --case as_init --handoff "$2" --probe "$1" --error-text "$2" 2>&1) || status=$?
((status != 77)) || { echo "$out"; exit 77; }
for expected in '^FAIL [a-z ]*: the kernel panicked ' \
    "^--- the kernel's console, the last lines ---$" '^\[ *[0-9.]*\] Kernel panic - not syncing: '; do
    if ((status != 1)) || ! grep -q -- "$expected" <<<"$out"; then
        printf 'FAIL: a boot whose init ends ended with status %s, without [%s]:\n%s\n' "$status" "$expected" "$out"
        exit 1
    fi
done
echo "a boot whose init ends: $(grep '^FAIL' <<<"$out")"
