#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-boot-fails.sh PROBE ERROR_TEXT HANDOFF: a boot that goes wrong fails, and says where it was. As
# init, a "hand-off" that ends at once (the error texts' helper, given no argument) panics the kernel: the
# boot must fail at once, with status 1, naming the panic and the step it waited in, and showing the
# kernel's last lines. A prompt that /dev/vcsa1 holds but the screen does not show, left in graphics mode
# as the hand-off asks (the case undrawn, under the init recipe): the boot must fail in the step that
# waits for the prompt, showing the agent's screen with the prompt and the one read from the pixels without.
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

status=0
out=$("$boot" --case undrawn --init script --handoff "$3" --probe "$1" --error-text "$2" 2>&1) || status=$?
((status != 77)) || { echo "$out"; exit 77; }
# The screen as read from the pixels, between its heading and the kernel's lines. (The newest look may
# show the screen's mode before the guest left it in graphics mode, or after: no event of the kernel's tells
# of a mode, and the guest's word that it left it is what the case waits for.)
drawn=$(sed -n "/^--- tty1 as drawn, read from QEMU's screendump ---\$/,/^--- the kernel's console/p" <<<"$out")
for expected in "^FAIL the prompt on tty1, its screen in graphics mode, drawn on tty1's screen as the agent read it: not seen in " \
    '^--- the newest look ---$' '^|Enter path to shell (nothing for /bin/shel):$' \
    "^--- tty1 as drawn, read from QEMU's screendump ---$"; do
    if ((status != 1)) || ! grep -q -- "$expected" <<<"$out" || grep -q 'Enter path' <<<"$drawn"; then
        printf 'FAIL: a boot whose prompt is not drawn ended with status %s, without [%s] or with the prompt as drawn:\n%s\n' \
            "$status" "$expected" "$out"
        exit 1
    fi
done
echo "a boot whose prompt is not drawn: $(grep '^FAIL' <<<"$out")"
