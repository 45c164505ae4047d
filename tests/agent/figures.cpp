// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#include "figures.hpp"

#include "look.hpp"
#include "report.hpp"
#include "watch.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace agent {

namespace {

// A process seen as a hand-off, by its number and its start: a later process given the same number
// is none.
struct Handoff {
    long pid;
    long long start;
    bool seen;
};

// A turn's hand-off, and the few of earlier turns that are still ending.
constexpr size_t most_handoffs = 64;

Handoff handoffs[most_handoffs];
size_t handoff_count = 0;

Handoff* known_handoff(const Process& process)
{
    for (size_t i = 0; i < handoff_count; ++i) {
        if (handoffs[i].pid == process.pid && handoffs[i].start == process.start)
            return &handoffs[i];
    }
    return nullptr;
}

// What a look found: the start of the first hand-off that waits in a read, and of the first that has
// become another program; -1 for none.
struct Found {
    long long asking = -1;
    long long became = -1;
};

// A look at the hand-offs and at the processes on tty1, which follows them from now on. SETTLED: false
// while one of them runs.
Found look_at_handoffs(int vcsa, bool& settled)
{
    // Reading the screen tells the kernel that its change has been seen.
    char head[4];
    [[maybe_unused]] const ssize_t seen = pread(vcsa, head, sizeof head, 0);
    settled = true;
    followed_count = 0;
    for (size_t i = 0; i < handoff_count; ++i)
        handoffs[i].seen = false;
    Found found;
    each_process([&](const Process& process) {
        // systemd names its child "(zelmo-handoff)" until that execs the hand-off: no hand-off yet.
        const bool handoff = strcmp(process.name, "zelmo-handoff") == 0;
        Handoff* known = known_handoff(process);
        if (!handoff && known == nullptr && process.terminal != tty1)
            return;
        follow(process.pid);
        char call[64];
        read_call(process.pid, call);
        settled = settled && process.state != 'R' && strcmp(call, "running") != 0;
        if (known != nullptr)
            known->seen = true;
        else if (handoff && handoff_count < most_handoffs)
            handoffs[handoff_count++] = {process.pid, process.start, true};
        if (handoff && found.asking < 0 && waits_in(call, SYS_read))
            found.asking = process.start;
        // The hand-off execs nothing but the program it starts; one that could not start it ends as a
        // hand-off, its status 127.
        if (known != nullptr && !handoff && process.state != 'Z' && found.became < 0)
            found.became = process.start;
    });
    // Those gone are forgotten, to leave room for the next turns'.
    size_t kept = 0;
    for (size_t i = 0; i < handoff_count; ++i) {
        if (handoffs[i].seen)
            handoffs[kept++] = handoffs[i];
    }
    handoff_count = kept;
    return found;
}

// "zelmo: WHAT S", S being CENTISECONDS in seconds.
void report_figure(const char* what, long long centiseconds)
{
    report("zelmo: %s %lld.%02lld\n", what, centiseconds / 100, centiseconds % 100);
}

// A start in clock ticks since boot, in centiseconds.
long long centiseconds_of(long long ticks)
{
    const long hertz = sysconf(_SC_CLK_TCK);
    return hertz > 0 ? ticks * 100 / hertz : ticks;
}

// The time since boot, in centiseconds, as /proc/uptime gives it: suspended time counted, cut short.
long long uptime()
{
    timespec now {};
    (void)clock_gettime(CLOCK_BOOTTIME, &now);
    return now.tv_sec * 100LL + now.tv_nsec / 10'000'000;
}

} // namespace

int figures()
{
    reports = open_reports();
    if (reports < 0)
        return 1;
    const int vcsa = open("/dev/vcsa1", O_RDONLY | O_CLOEXEC);
    if (vcsa < 0)
        fail("open /dev/vcsa1");
    // Listening before the first look, so that no change after it goes unheard.
    const Watched watched {vcsa, listen_to_processes()};
    bool prompted = false;
    int settle = -1;
    bool changed = true;
    for (;;) {
        bool settled;
        const Found found = look_at_handoffs(vcsa, settled);
        // The prompt's figure is the hand-off's start, which no look that comes late moves; where a
        // hand-off became the program before any look saw it wait, its own start.
        if (!prompted && (found.asking >= 0 || found.became >= 0)) {
            report_figure("prompt", centiseconds_of(found.asking >= 0 ? found.asking : found.became));
            prompted = true;
        }
        if (found.became >= 0) {
            // Taken after the look: the program had been started by then.
            report_figure("shell", uptime());
            // Once on the wire: the demo may power the guest off next.
            (void)tcdrain(reports);
            return 0;
        }
        settle = next_settle(settle, settled, changed);
        changed = await_change(watched, settle);
    }
}

} // namespace agent
