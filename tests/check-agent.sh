#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-agent.sh AGENT: the boots' agent, run on this machine as it runs in the guest, in a mount namespace
# of its own: its /dev holds a screen of two rows in place of tty1's (/dev/vcsa1, a plain file) and its
# reports' port (a FIFO), which a /proc/cmdline of its own names. It must report the C library's text for
# ENOENT, that it listens, the look at that screen, and "killed PID SIGNAL" for each process of this
# machine that a signal ended, as the kernel's process connector tells it: KILL and HUP; and nothing for
# a process that exits. Its waits (await) must return once the kernel tells of what they wait for, and
# at their bound where it never comes; each within a minute. Its figures must tell a hand-off's start and
# when it became another program, and end. Needs root, for the namespace and the connector.
set -euo pipefail
if [ "${2:-}" != inside ]; then
    # Only root hears the process connector. Root without a mount namespace is skipped too, unless
    # ZELMO_REQUIRE_NAMESPACES says that it must not be.
    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: the agent's check needs root"
        exit 77
    fi
    if ! unshare --mount true 2>/dev/null; then
        echo "skipped: the agent's check needs a mount namespace"
        [ -z "${ZELMO_REQUIRE_NAMESPACES:-}" ] || exit 1
        exit 77
    fi
    exec unshare --mount --propagation private "$0" "$(realpath "$1")" inside
fi
agent=$1
work=$(mktemp -d)
decoys=()
trap 'kill -KILL "${watching:-}" "${decoys[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
mount -t tmpfs zelmo-dev /dev
mknod -m 666 /dev/null c 1 3
# vcsa: rows, columns, the cursor's column and row, then a character and its attribute a cell.
printf '\002\004\001\000a\007b\007 \007 \007c\007d\007 \007 \007' >/dev/vcsa1
mkfifo /dev/reports
echo "zelmo_reports=reports" >"$work/cmdline"
mount --bind "$work/cmdline" /proc/cmdline
exec 3<>/dev/reports
# Each started in the background is disowned: bash would tell of their ends.
"$agent" &
watching=$!
disown

failed=0
fail() { echo "FAIL: $*"; failed=1; }
# expect LINE: the reports up to LINE, a pattern, which must come within a minute (to $seen, the last line
# of it); where it does not, the check fails, and goes on to show all that was reported.
seen=$work/seen
expect() {
    local line deadline=$((SECONDS + 60))
    while ((SECONDS < deadline)); do
        if IFS= read -r -t 1 line <&3; then
            echo "$line" >>"$seen"
            # shellcheck disable=SC2053 # a pattern
            [[ $line != $1 ]] || return 0
        elif ! kill -0 "$watching" 2>/dev/null; then
            fail "the agent ended before '$1'"
            return 1
        fi
    done
    fail "no '$1' within a minute"
    return 1
}

if expect "zelmo: agent listens" && ! grep -q '^zelmo: enoent .' "$seen"; then
    fail "no ENOENT text before it listened"
fi
# The look at the screen: its size and cursor, then each row as it stands.
expect "zelmo: end" || true
grep -A 2 '^zelmo: screen now rows 2 cols 4 x 1 y 0$' "$seen" >"$work/screen" || true
printf 'zelmo: screen now rows 2 cols 4 x 1 y 0\nzelmo: |ab  \nzelmo: |cd  \n' | diff - "$work/screen" ||
    fail "the look at the screen"
# started PID: returns once PID runs sleep: until it has, it is a copy of this shell, which a signal would
# make run this script's exit trap.
started() {
    until [ "$(cat "/proc/$1/comm" 2>/dev/null)" = sleep ]; do :; done
}
# Processes ended by a signal, and one that exits, whose end is no kill.
sleep 300 &
killed=$!
disown
started "$killed"
kill -KILL "$killed"
expect "zelmo: killed $killed 9" || true
sh -c 'exit 3' &
exited=$!
sleep 300 &
hung_up=$!
disown
wait "$exited" || true
started "$hung_up"
kill -HUP "$hung_up"
expect "zelmo: killed $hung_up 1" || true
! grep -q "^zelmo: killed $exited " "$seen" || fail "a process that exited was reported killed"
kill -0 "$watching" || fail "the agent ended"

# The figures, for a copy of bash named as the hand-off that becomes another program (sleep) as the hand-off
# becomes the shell: once a look has seen it wait in a read for its answer, which it is then given; and once
# a look has seen it wait only in opening a FIFO, which is then opened. Each time, the prompt's figure must
# be the copy's start, and come first; the shell's, come between the copy's release and its line; and the
# figures must end with status 0, within a minute. Beside it, before and after it in /proc, two earlier
# copies that wait in opening a FIFO for good: hand-offs that ask nothing and become nothing, whose starts
# are no figure. The figures follow every hand-off on the machine, where the console's tests may run theirs
# meanwhile: the agent is shown a /proc that holds these copies alone, in a mount namespace of its own.
mkdir "$work/figures" "$work/figures/proc"
cp "$(command -v bash)" "$work/figures/zelmo-handoff"
mkfifo "$work/figures/answer" "$work/figures/gate" "$work/figures/never"
exec 6<>"$work/figures/answer"
for _ in 1 2; do
    # shellcheck disable=SC2016 # the copy's own $0
    "$work/figures/zelmo-handoff" -c 'exec 7<"$0"' "$work/figures/never" &
    decoys+=($!)
    disown
    until [ "$(cat "/proc/$!/comm")" = zelmo-handoff ]; do :; done
done
# A start of their own, in the clock's ticks.
sleep 0.05
hertz=$(getconf CLK_TCK)
# start_of PID: when PID started, in seconds since boot with two decimals.
start_of() {
    local stat fields
    read -r stat <"/proc/$1/stat"
    read -ra fields <<<"${stat##*) }"
    printf '%d.%02d\n' $((fields[19] * 100 / hertz / 100)) $((fields[19] * 100 / hertz % 100))
}
# in_order S.CC S.CC...: whether each figure is one, and none is below the one before it.
in_order() {
    local last=-1 figure
    for figure; do
        [[ $figure =~ ^[0-9]+\.[0-9][0-9]$ ]] && ((last <= 10#${figure/./})) || return 1
        last=$((10#${figure/./}))
    done
}
for way in read open; do
    if [ "$way" = read ]; then
        "$work/figures/zelmo-handoff" -c 'read -r _; exec sleep 300' <&6 &
    else
        # shellcheck disable=SC2016 # the copy's own $0
        "$work/figures/zelmo-handoff" -c 'exec sleep 300 <"$0"' "$work/figures/gate" &
    fi
    handoff=$!
    disown
    until [ "$(cat "/proc/$handoff/comm")" = zelmo-handoff ]; do :; done
    start=$(start_of "$handoff")
    # shellcheck disable=SC2016 # the words of its own command line
    # The agent's own entry too, as /proc/self: a sanitizer's build reads it as it ends.
    timeout 60 unshare --mount sh -c 'mount -t tmpfs zelmo-proc "$1" && cp /proc/cmdline "$1" && proc=$1 && shift &&
        for pid in "$@" $$; do mkdir "$proc/$pid" && mount --bind "/proc/$pid" "$proc/$pid" || exit; done &&
        ln -s $$ "$proc/self" && mount --rbind "$proc" /proc && exec "$0" figures' \
        "$agent" "$work/figures/proc" "${decoys[0]}" "$handoff" "${decoys[1]}" &
    figures=$!
    if [ "$way" = read ]; then
        expect "zelmo: prompt *" || true
        [ "$(tail -n 1 "$seen")" = "zelmo: prompt $start" ] || fail "$way: the prompt's figure is not $start"
        read -r released _ </proc/uptime
        echo >&6
    else
        # Once the agent sleeps, its first look is over: it sleeps nowhere before.
        until pid=$(pgrep -P "$figures") && [[ $(<"/proc/$pid/stat") == *"(zelmo-agent) S "* ]]; do
            kill -0 "$figures" 2>/dev/null || break
        done
        read -r released _ </proc/uptime
        : >"$work/figures/gate"
        expect "zelmo: prompt *" || true
        [ "$(tail -n 1 "$seen")" = "zelmo: prompt $start" ] || fail "$way: the prompt's figure is not $start"
    fi
    if expect "zelmo: shell *"; then
        read -r now _ </proc/uptime
        shell=$(tail -n 1 "$seen")
        in_order "$released" "${shell#zelmo: shell }" "$now" || fail "$way: $shell, not between $released and $now"
    fi
    status=0
    wait "$figures" || status=$?
    [ "$status" = 0 ] || fail "$way: the figures ended with status $status"
    kill -KILL "$handoff"
done
kill -KILL "${decoys[@]}"

# await CASE STATUS ARGUMENT...: the agent's wait, which must end with STATUS within a minute.
await() {
    local status=0
    timeout 60 "$agent" "${@:3}" || status=$?
    [ "$status" = "$2" ] || fail "$1: zelmo-agent ${*:3} ended with status $status, not $2"
}
# A hand-off, and a process that comes to read after it has run a while: each waiting in a read of a
# pipe that nothing writes to (opened for writing too, lest the opening wait for a writer).
mkfifo "$work/answer" "$work/later"
exec 4<>"$work/answer" 5<>"$work/later"
cp "$(command -v cat)" "$work/zelmo-handoff"
"$work/zelmo-handoff" <&4 >/dev/null &
asking=$!
disown
sh -c 'sleep 1; exec cat' <&5 >/dev/null &
later=$!
disown
sleep 300 &
sleeping=$!
disown
started "$sleeping"
await "a hand-off waits for its answer" 0 await asking
await "a process waits in a read once it has exec'd" 0 await "read:$later"
await "a process that sleeps, at its bound" 1 await "read:$sleeping" 1
# Nothing here has the machine's tty1 as its controlling terminal.
await "tty1 free" 0 await free 1
await "nothing running on tty1, at its bound" 1 await running:sleep 1
await "no prompt on tty1, at its bound" 1 await prompt 1
for misuse in "await" "await nothing" "await read:" "await read:x" "await running:" "await free -1" "await free 1 2"; do
    # shellcheck disable=SC2086 # the words of the misuse
    await "misuse: $misuse" 2 $misuse
done
[ -z "$("$agent" tty1)" ] || fail "zelmo-agent tty1 listed a process on tty1: $("$agent" tty1)"
# A process that ends while it is awaited, with no bound: heard from the kernel.
timeout 60 "$agent" await "read:$sleeping" &
awaiting=$!
# Most likely once the wait listens; a kill before then is found by its first look.
sleep 1
kill -KILL "$sleeping"
status=0
wait "$awaiting" || status=$?
[ "$status" = 0 ] || fail "the wait for a process that was killed ended with status $status"
kill -KILL "$asking" "$later"
((failed == 0)) || { cat "$seen"; exit 1; }
echo "agent: listens, looks at the screen, reports KILL and HUP, and no exit; its waits end when they should;" \
    "its figures tell a hand-off's start, then when it became another program"
