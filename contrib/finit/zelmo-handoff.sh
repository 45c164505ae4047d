#!/bin/sh
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
#
# The Zelmo console hand-off on the first console, under finit: the loop that the service of
# zelmo-handoff.conf runs. It keeps the hand-off on tty1 the way init keeps a getty there, and never ends,
# so that finit's limit on restarts never counts a mistyped path or a shell that ends. Copy it to
# /etc/finit.d/zelmo-handoff.sh.
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
# finit tells its progress on the console until its boot is done, its word on this service last: the
# first turn waits a second too, lest that word land on the prompt's row.
sleep 1 &
while :; do
    # No turn starts sooner than a second after the last one did: a hand-off that cannot run (gone, tty1
    # unusable, or held by another session, when it ends with status 1) is tried once a second, not as
    # fast as the machine can fork, while a prompt comes back at once after a typo made once it has been
    # up a second, or after a shell that ends, whatever its status.
    wait
    sleep 1 &
    # finit gives a service /dev/null: tty1 is opened here, for reading first (without a tty1 the turn
    # ends there, where a redirect for writing would leave a plain file named /dev/tty1), by a subshell
    # that leads no session, so that tty1 is nobody's controlling terminal until the hand-off takes it. A
    # shell may end with tty1 raw or without echo: the next answer gets a sane line.
    (stty sane; exec /usr/sbin/zelmo-handoff) </dev/tty1 >/dev/tty1 2>&1
done
