#!/bin/sh
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
#
# The Zelmo console hand-off on the first console, under sysvinit and finit: the loop that the line of
# sysvinit-inittab and the service of finit/zelmo-handoff.conf run. It keeps the hand-off on tty1 the way
# init keeps a getty there, and never ends, so that neither init's limit on restarts ever counts a mistyped
# path or a shell that ends. Copy it to /etc/zelmo-handoff.sh.
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
loop=$$

# hangup: SIGHUP to this loop's turn, the session that the hand-off made and that the shell it became
# leads, as at logout: the shell ends, and with it what runs in it. An interactive shell ignores the TERM
# that stops a service. A program that ignores the hangup too is killed 2 s later, by the clock, before
# either init's own KILL ends this watcher (finit's comes 3 s after its TERM, sysvinit's 5 s), so that a
# stop always ends and a restart brings the prompt back.
hangup() {
    for stat in /proc/[0-9]*/stat; do
        pid=${stat#/proc/}
        pid=${pid%/stat}
        if is_turn "$pid"; then
            kill -HUP "$pid"
            until=$(($(hundredths) + 200))
            while is_turn "$pid"; do
                if [ "$(hundredths)" -ge "$until" ]; then
                    kill -KILL "$pid"
                    return
                fi
                sleep 0.1
            done
            return
        fi
    done
}

# is_turn PID: PID is this loop's turn, the child of this loop that leads a session, and has not ended. In
# /proc/PID/stat the state, the parent and the session are the first, second and fourth fields after the
# command's name, whose end is the last ")".
is_turn() {
    read -r line 2>/dev/null <"/proc/$1/stat" || return 1
    # shellcheck disable=SC2086 # the fields are meant to be split
    set -- "$1" ${line##*) }
    [ "$3" = "$loop" ] && [ "$5" = "$1" ] && [ "$2" != Z ]
}

# hundredths: the time since boot, in hundredths of a second.
hundredths() {
    read -r up _ </proc/uptime
    echo "${up%.*}${up#*.}"
}

# Either init stops the loop with a TERM to its process group: finit when its service is stopped, restarted
# or the machine goes down; sysvinit when its line is taken out, or its runlevel is left. The loop waits for each turn in the foreground,
# so that the hand-off and the shell start with Ctrl-C at work (an asynchronous list would start them with
# SIGINT and SIGQUIT ignored, for good), and a shell acts on a trap only once its foreground command has
# ended: so the loop leaves when the turn has, and a watcher beside it, in the same process group and
# waiting where a signal reaches it, hangs the turn up.
trap 'exit 0' TERM
(
    # The init's TERM ends the watcher's idle sleep too, which sh would report on the console.
    exec >/dev/null 2>&1
    trap 'hangup; exit 0' TERM
    while :; do
        sleep 3600 &
        wait $!
    done
) &

# The first turn starts at once, as a getty does: finit starts this service once its boot is done (the
# condition in its service), so that no word of its progress lands on the prompt's row.
while :; do
    # No turn starts sooner than a second after the last one did: a hand-off that cannot run (gone, tty1
    # unusable, or held by another session, when it ends with status 1) is tried once a second, not as
    # fast as the machine can fork, while a prompt comes back at once after a typo made once it has been
    # up a second, or after a shell that ends, whatever its status.
    sleep 1 &
    # finit gives a service /dev/null, and sysvinit /dev/console: tty1 is opened here, for reading first
    # (without a tty1 the turn ends there, where a redirect for writing would leave a plain file named
    # /dev/tty1), by a subshell that leads no session, so that tty1 is nobody's controlling terminal until
    # the hand-off takes it. A shell may end with the keyboard raw, the screen in graphics mode or the
    # line without echo: zelmo-reset-tty1 puts tty1 right, as a console is at boot, then becomes the
    # hand-off.
    (exec /usr/sbin/zelmo-reset-tty1 /usr/sbin/zelmo-handoff) </dev/tty1 >/dev/tty1 2>&1
    wait $!
done
