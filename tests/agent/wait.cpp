// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#include "wait.hpp"

#include "look.hpp"
#include "report.hpp"
#include "watch.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace agent {

bool parse_awaited(const char* what, Awaited& awaited)
{
    awaited = {Awaited::What::free, 0, ""};
    char* end;
    if (strcmp(what, "asking") == 0)
        awaited.what = Awaited::What::asking;
    else if (strcmp(what, "prompt") == 0)
        awaited.what = Awaited::What::prompt;
    else if (strcmp(what, "shell") == 0)
        awaited.what = Awaited::What::shell;
    else if (strcmp(what, "free") == 0)
        awaited.what = Awaited::What::free;
    else if (strncmp(what, "running:", 8) == 0 && what[8] != '\0')
        awaited = {Awaited::What::running, 0, what + 8};
    else if (strncmp(what, "read:", 5) == 0 && (awaited.pid = strtol(what + 5, &end, 10)) > 0 && *end == '\0')
        awaited.what = Awaited::What::read;
    else
        return false;
    return true;
}

namespace {

// Whether CALL is where a program waits for a line: read, or poll or select where it edits the line itself.
bool waits_for_line(const char* call)
{
#ifdef SYS_poll
    if (waits_in(call, SYS_poll))
        return true;
#endif
    return waits_in(call, SYS_read) || waits_in(call, SYS_ppoll) || waits_in(call, SYS_pselect6);
}

// Whether CALL is where a process waits for a child to end: a login that runs the shell as its child.
bool waits_for_child(const char* call)
{
    return waits_in(call, SYS_wait4) || waits_in(call, SYS_waitid);
}

// The processes on tty1, not hand-offs, that a prompt is made of: what waits for a line there (a getty, or a
// shell), and the login that forked that shell and waits for it to end. A login is never the line's reader:
// while it sets the session up it waits on other things too (logind's bus, under systemd), before its shell
// is there.
struct AtPrompt {
    size_t readers = 0;
    size_t logins = 0;
};

// PROCESS, in CALL, counted in AT_PROMPT where it is either. A SHELL that reads leads the terminal's
// foreground group, as an interactive shell does: a login's child that reads a file before it becomes the
// shell is in login's group still, and /bin/shel, which waits on its own look-ups through a pipe, leads
// no group of a shell's.
void count_at_prompt(AtPrompt& at_prompt, const Process& process, const char* call, bool shell)
{
    const bool leads = process.pid == process.group && process.group == process.foreground;
    if (strcmp(process.name, "login") != 0)
        at_prompt.readers += (leads || !shell) && waits_for_line(call) ? 1 : 0;
    else if (process.session == process.pid && waits_for_child(call))
        ++at_prompt.logins;
}

// A look for AWAITED, which follows what it looks at from now on. SETTLED: false while a process that
// counts moves (on tty1, a hand-off, or the PID awaited).
bool find(const Awaited& awaited, int vcsa, bool& settled)
{
    // Reading the screen tells the kernel that its change has been seen.
    char head[4];
    [[maybe_unused]] const ssize_t seen = pread(vcsa, head, sizeof head, 0);
    settled = true;
    followed_count = 0;
    size_t on_tty1 = 0;
    AtPrompt at_prompt;
    bool found = false;
    bool pid_busy = false;
    each_process([&](const Process& process) {
        const bool mine = process.terminal == tty1;
        const bool handoff = strcmp(process.name, "zelmo-handoff") == 0;
        if (!mine && !handoff && process.pid != awaited.pid)
            return;
        follow(process.pid);
        char call[64];
        read_call(process.pid, call);
        settled = settled && process.state != 'R' && strcmp(call, "running") != 0;
        on_tty1 += mine ? 1 : 0;
        switch (awaited.what) {
        case Awaited::What::asking:
            found = found || (handoff && waits_in(call, SYS_read));
            break;
        case Awaited::What::read:
            // A process that has ended stays, a zombie, until it is waited for.
            if (process.pid == awaited.pid)
                pid_busy = process.state != 'Z' && !waits_in(call, SYS_read);
            break;
        case Awaited::What::running:
            found = found || (mine && strcmp(process.name, awaited.name) == 0);
            break;
        case Awaited::What::prompt:
        case Awaited::What::shell:
            if (mine && !handoff)
                count_at_prompt(at_prompt, process, call, awaited.what == Awaited::What::shell);
            break;
        case Awaited::What::free:
            break;
        }
    });
    switch (awaited.what) {
    case Awaited::What::read:
        return !pid_busy;
    case Awaited::What::prompt:
        return at_prompt.readers == 1 && on_tty1 == at_prompt.readers + at_prompt.logins;
    case Awaited::What::shell:
        return at_prompt.readers == 1 && on_tty1 == at_prompt.readers + at_prompt.logins &&
               after_root_prompt(vcsa);
    case Awaited::What::free:
        return on_tty1 == 0;
    default:
        return found;
    }
}

} // namespace

int await(const Awaited& awaited, long long seconds)
{
    const int vcsa = open("/dev/vcsa1", O_RDONLY | O_CLOEXEC);
    if (vcsa < 0)
        fail("open /dev/vcsa1");
    // Listening before the first look, so that no change after it goes unheard.
    const Watched watched {vcsa, listen_to_processes()};
    const long long deadline = milliseconds() + seconds * 1000;
    int settle = -1;
    bool changed = true;
    for (;;) {
        bool settled;
        if (find(awaited, vcsa, settled))
            return 0;
        settle = next_settle(settle, settled, changed);
        if (seconds >= 0) {
            const long long left = deadline - milliseconds();
            if (left <= 0)
                return 1;
            settle = settle < 0 || settle > left ? static_cast<int>(left) : settle;
        }
        changed = await_change(watched, settle);
    }
}

} // namespace agent
