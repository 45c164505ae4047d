#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# boot-demo.sh HANDOFF: the README's first command as a person meets it. scripts/boot runs in a real
# terminal (tmux, 80x25); keys go in through the terminal, QEMU's display and the emulated keyboard into
# tty1, and each step waits, with a time limit, until the screen shows what a person would look for.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
handoff=$1
if ! command -v tmux >/dev/null; then
    echo "tmux is not installed"
    exit 77
fi

work=$(mktemp -d)
tmux=(tmux -S "$work/tmux" -f /dev/null)
pane_pid='' target=''
# No tmux server, no socket and nothing that the demo started stays behind: the demo leads the pane's
# session.
cleanup() {
    "${tmux[@]}" kill-server 2>/dev/null || true
    if [ -n "$pane_pid" ]; then
        for _ in $(seq 100); do kill -0 "$pane_pid" 2>/dev/null || break; sleep 0.1; done
        pkill -KILL -s "$pane_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# What the terminal shows, and the last HISTORY lines that scrolled off it.
screen() { "${tmux[@]}" capture-pane -p -S "-${history:-0}" -t "$target"; }
# enter TEXT: types TEXT, then Enter. press KEY: one key, as tmux names it (Enter, C-c).
enter() { "${tmux[@]}" send-keys -t "$target" -l "$1" && "${tmux[@]}" send-keys -t "$target" Enter; }
press() { "${tmux[@]}" send-keys -t "$target" "$1"; }

# await WHAT SECONDS TEST [ARG...]: until TEST ARG... holds of the screen, or fail showing the screen.
await() {
    local what=$1 limit=$2 deadline=$((SECONDS + $2))
    shift 2
    until screen | "$@"; do
        if ((SECONDS >= deadline)); then
            echo "FAIL: $what: not on the screen after $limit s:"
            screen | sed 's/^/    |/'
            exit 1
        fi
        sleep 0.2
    done
    echo "seen: $what"
}
# shows PATTERN: a line matches. below ABOVE PATTERN: a line matches PATTERN below one that matches ABOVE.
shows() { grep -Eq -- "$1"; }
below() { awk -v a="$1" -v b="$2" 'seen && $0 ~ b { found = 1 } $0 ~ a { seen = 1 } END { exit !found }'; }

# start NAME COLUMNS ROWS: the demo in a terminal of that size; the lines after it say how it ended and
# whether it left the terminal's settings as they were, as a shell would tell a person who asked.
start() {
    # shellcheck disable=SC2016 # for the pane's shell to expand
    "${tmux[@]}" new-session -d -s "$1" -x "$2" -y "$3" \
        "$(printf 'settings=$(stty -g); %q --handoff %q; echo "scripts/boot: status $?"
                   [ "$(stty -g)" = "$settings" ] && echo "terminal: as it was"' "$top/scripts/boot" "$handoff")" \; \
        set-option -t "$1" remain-on-exit on
    target=$1
    pane_pid=$("${tmux[@]}" display-message -p -t "$1" '#{pane_pid}')
}

# Too small a terminal is refused at once, before anything is built, fetched or booted.
start small 79 25
history=5 await "a terminal of 79x25: refused at once" 10 below 'needs a terminal of 80x25' '^scripts/boot: status 1$'
"${tmux[@]}" kill-session -t small

start demo 80 25
# capture-pane leaves out the spaces that end a line.
prompt='^Enter path to shell \(nothing for /bin/shel\):$'
greeting='^welcome to Zelmo - a distro made by an idiot with no C experience that still so'

await "the prompt" 300 shows "$prompt"

enter /bin/bsh
await "the failure line, and the prompt again below it" 60 \
    below '^Failed to start "/bin/bsh": No such file or directory$' "$prompt"

press C-c
await "Ctrl-C at the prompt: the prompt again" 60 below 'shel\): \^C$' "$prompt"

press Enter
await "Enter alone: the greeting" 60 shows "$greeting"
await "Enter alone: the login shell's prompt" 60 shows '^zelmo:/root#$'
await "Enter alone: busybox's banner above it" 5 shows '^BusyBox v[0-9.]+ .*built-in shell \(ash\)$'

enter tty
await "tty: the console" 30 shows '^/dev/tty1$'

# Job control: Ctrl-C ends the job in the foreground, long before it would end by itself.
enter 'sleep 60'
press C-c
enter 'echo after sleep'
await "Ctrl-C ends sleep" 20 shows '^after sleep$'

enter exit
await "leaving the shell: the prompt again" 60 below '^zelmo:/root# exit$' "$prompt"

press Enter
await "Enter alone again: the shell" 60 shows '^zelmo:/root#$'
enter 'stty raw -echo'
enter exit
await "leaving a raw shell: the prompt again" 60 below '^zelmo:/root# exit$' "$prompt"

# In raw mode the hand-off would read one byte, not the line.
enter /bin/sh
await "a typed path: the greeting" 60 shows "$greeting"
# shellcheck disable=SC2016 # for the guest's shell to expand
enter 'echo started $0'
await "a typed path: that program" 30 shows '^started /bin/sh$'

enter 'poweroff -f'
await "poweroff: the demo ends" 60 shows '^terminal: '
# QEMU leaves the cursor on the last row: the figures have scrolled up, into the history.
"${tmux[@]}" capture-pane -p -S -25 -t demo >"$work/last"
if ! below '^boot to the prompt: [0-9.]+ s' '^boot to the shell: +[0-9.]+ s' <"$work/last" ||
    ! below '^boot to the shell: +[0-9.]+ s' '^scripts/boot: status 0$' <"$work/last" ||
    ! below '^scripts/boot: status 0$' '^terminal: as it was$' <"$work/last"; then
    echo "FAIL: the demo did not end with its boot figures, status 0 and the terminal as it was:"
    sed 's/^/    |/' "$work/last"
    exit 1
fi
grep '^boot to' "$work/last"
"${tmux[@]}" kill-session -t demo

# A TERM (as from a closed terminal's HUP) ends the demo at once: QEMU goes with it, and the terminal is
# as it was.
start term 80 25
await "the prompt, before TERM" 300 shows "$prompt"
boot_pid=$(pgrep -P "$pane_pid" -f scripts/boot)
kill -TERM "$boot_pid"
history=25 await "TERM: the demo ends at once" 10 below '^scripts/boot: status 130$' '^terminal: as it was$'
if pgrep -s "$pane_pid" qemu >/dev/null; then
    echo "FAIL: QEMU outlived the demo that was ended by TERM"
    exit 1
fi
echo "boot demo: passed"
