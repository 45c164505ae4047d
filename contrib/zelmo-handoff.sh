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
# that stops a service. The turn is the child of this loop that leads a session; in /proc/PID/stat the
# parent and the session are the second and fourth fields after the command's name, whose end is the
# last ")".
hangup() {
    for stat in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$stat" || continue
        # shellcheck disable=SC2086 # the fields are meant to be split
        set -- ${line##*) }
        pid=${stat#/proc/}
        pid=${pid%/stat}
        [ "$2" != "$loop" ] || [ "$4" != "$pid" ] || kill -HUP "$pid"
    done
}

# Either init stops the loop with a TERM to its process group: finit when its service is stopped, restarted
# or the machine goes down; sysvinit when its line is taken out, or its runlevel is left. The loop waits for each turn in the foreground,
# so that the hand-off and the shell start with Ctrl-C at work (an asynchronous list would start them with
# SIGINT and SIGQUIT ignored, for good), and a shell acts on a trap only once its foreground command has
# ended: so the loop leaves when the turn has, and a watcher beside it, in the same process group and
# waiting where a signal reaches it, hangs the turn up.
trap 'exit 0' TERM
(
    trap 'hangup; exit 0' TERM
    while :; do
        sleep 3600 &
        wait $!
    done
) &

# finit tells its progress on the console until its boot is done, its word on this service last: the
# first turn waits a second too, lest that word land on the prompt's row.
sleep 1 &
while :; do
    # No turn starts sooner than a second after the last one did: a hand-off that cannot run (gone, tty1
    # unusable, or held by another session, when it ends with status 1) is tried once a second, not as
    # fast as the machine can fork, while a prompt comes back at once after a typo made once it has been
    # up a second, or after a shell that ends, whatever its status.
    wait $!
    sleep 1 &
    # finit gives a service /dev/null, and sysvinit /dev/console: tty1 is opened here, for reading first (without a tty1 the turn
    # ends there, where a redirect for writing would leave a plain file named /dev/tty1), by a subshell
    # that leads no session, so that tty1 is nobody's controlling terminal until the hand-off takes it. A
    # shell may end with tty1 raw or without echo: the next answer gets a sane line.
    (stty sane; exec /usr/sbin/zelmo-handoff) </dev/tty1 >/dev/tty1 2>&1
done
