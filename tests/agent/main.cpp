// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// zelmo-agent: the boot tests' eyes in the guest, run as root. Each time what tty1 shows or the processes
// it controls change, it writes a look on the reports' port (zelmo_reports= on the kernel's command line):
//
//     zelmo: look
//     zelmo: proc PID SESSION PGRP TPGID SYSCALL EXE      (one a process whose controlling terminal is tty1)
//     zelmo: modes SCREEN KEYBOARD SWITCHING              (tty1's: text or graphics; unicode, xlate, raw,
//                                                         mediumraw or off; auto or process)
//     zelmo: screen now rows R cols C x X y Y
//     zelmo: |ROW                                         (one a row)
//     zelmo: end
//
// and, for each process that a signal ended, "zelmo: killed PID SIGNAL"; with zelmo_census on the kernel's
// command line, a count of the whole machine at each new prompt (the census, in watch.cpp). It sleeps in poll
// until the kernel wakes it: /dev/vcsa1 when the screen or the cursor changes, the process connector when a
// process forks, execs, leaves its session or ends. That a process has come to wait in a read, nothing tells: so
// while a process on tty1 runs, it looks again, ever less often, until each waits in a system call.
//
// zelmo-agent screen TAG: tty1's screen once, tagged TAG, on standard output, and once a port, sent.
// zelmo-agent tty1: the processes whose controlling terminal is tty1, "PID (NAME)" a line.
// zelmo-agent leave raw|graphics: leaves the console on standard input with its keyboard sending scancodes,
// or its screen in graphics mode, as a crashed X server or framebuffer program does.
// zelmo-agent await WHAT [SECONDS]: returns once a look finds WHAT, looking as the watch does, when the
// kernel tells of a change; status 1 once SECONDS have passed without it. WHAT is one of
//     asking          a hand-off waits in a read for its answer
//     read:PID        PID waits in a read, or has ended
//     running:NAME    a process named NAME has tty1 as its controlling terminal
//     prompt          a process on tty1, not a hand-off nor a login, waits for a line (in read, or in poll
//                     or select as a line editor does), alone there but for a login that forked it and
//                     waits for it to end: a getty's prompt, or a shell's
//     shell           the same, by a shell that leads tty1's foreground group, the cursor after root's
//                     prompt, "# "
//     free            no process has tty1 as its controlling terminal
// so that the guest's helpers wait on what the kernel tells, not in loops of their own over /proc.
// zelmo-agent figures: the boot demo's figures on the reports' port, looking as await does, in seconds since
// boot: "zelmo: prompt S", when the first hand-off seen waiting in a read for its answer started (its start,
// from the kernel, which no late look moves), then "zelmo: shell S", when a hand-off first became another
// program; then it ends.

#include "figures.hpp"
#include "look.hpp"
#include "report.hpp"
#include "wait.hpp"
#include "watch.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>

int main(int argc, char** argv)
{
    using namespace agent;
    if (argc == 3 && strcmp(argv[1], "screen") == 0) {
        const int vcsa = open("/dev/vcsa1", O_RDONLY | O_CLOEXEC);
        if (vcsa < 0)
            fail("open /dev/vcsa1");
        static Page screen;
        add_screen(screen, vcsa, argv[2]);
        say(screen);
        // Once on the wire, with all written before it: a boot powers off right after its last screen.
        (void)tcdrain(reports);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "tty1") == 0)
        return list_tty1();
    if (argc == 2 && strcmp(argv[1], "figures") == 0)
        return figures();
    if (argc == 3 && strcmp(argv[1], "leave") == 0)
        return leave(argv[2]);
    Awaited awaited {};
    char* end = nullptr;
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "await") == 0 && parse_awaited(argv[2], awaited)) {
        const long long seconds = argc == 4 ? strtoll(argv[3], &end, 10) : -1;
        if (argc == 3 || (*end == '\0' && end != argv[3] && seconds >= 0))
            return await(awaited, seconds);
    }
    return argc == 1 ? watch() : 2;
}
