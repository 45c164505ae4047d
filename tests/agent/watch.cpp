// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#include "watch.hpp"

#include "look.hpp"
#include "report.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace agent {

namespace {

// The first and the longest pause between two looks while a process on tty1 runs, in milliseconds.
constexpr int first_settle = 10;
constexpr int last_settle = 160;

// Whether this agent is the watch, which alone reports the processes that a signal ended.
bool watching = false;

} // namespace

int listen_to_processes()
{
    const int events = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (events < 0)
        fail("socket");
    // Events come by the hundred while an init boots: room enough that the kernel drops none of them.
    const int room = 8 << 20;
    (void)setsockopt(events, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    address.nl_pid = static_cast<__u32>(getpid());
    if (bind(events, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("bind");
    // A netlink header, a connector message, its operation.
    alignas(nlmsghdr) char listen[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(listen);
    header->nlmsg_len = sizeof listen;
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = static_cast<__u32>(getpid());
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    memcpy(message->data, &op, sizeof op);
    if (send(events, listen, sizeof listen, 0) != static_cast<ssize_t>(sizeof listen))
        fail("send");
    return events;
}

namespace {

// "zelmo: killed PID SIGNAL", once it has left the port: a line written as the machine goes down still
// reaches the host.
void report_killed(pid_t pid, int signal)
{
    report("zelmo: killed %d %d\n", static_cast<int>(pid), signal);
    (void)tcdrain(reports);
}

// One event, reported if a signal ended a process. Gives whether it concerns tty1: a process on it forked,
// exec'd, changed or ended, or any process began a session, as one that takes tty1 does first.
bool take_event(const proc_event& event)
{
    const auto& data = event.event_data;
    switch (event.what) {
    case proc_event::PROC_EVENT_FORK:
        return is_followed(data.fork.parent_tgid);
    case proc_event::PROC_EVENT_SID:
        return true;
    case proc_event::PROC_EVENT_EXIT: {
        // A process ends with its last thread; exit_code is its wait status.
        const auto status = static_cast<int>(data.exit.exit_code);
        if (watching && data.exit.process_pid == data.exit.process_tgid && WIFSIGNALED(status))
            report_killed(data.exit.process_tgid, WTERMSIG(status));
        return is_followed(data.exit.process_tgid);
    }
    default:
        // exec, ptrace, comm, core dump, ids: all name the process first, as exec does.
        return is_followed(data.exec.process_tgid);
    }
}

// The events that have come, each taken. Gives whether any concerns tty1. Only the kernel's messages of
// the process connector are read, and each only as far as it goes: the event is copied out of it, aligned
// as an event must be, and what the message lacks of it stays zero.
bool take_events(int events)
{
    bool concerns_tty1 = false;
    alignas(nlmsghdr) static char buffer[1 << 16];
    for (;;) {
        sockaddr_nl sender {};
        socklen_t sender_size = sizeof sender;
        ssize_t n = recvfrom(events, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
        // ENOBUFS: the kernel dropped events while this one lagged: look, to be sure.
        if (n < 0 && errno == ENOBUFS)
            concerns_tty1 = true;
        else if (n < 0 && errno == EAGAIN)
            return concerns_tty1;
        else if (n < 0 && errno != EINTR)
            fail("recv");
        if (sender.nl_pid != 0)
            continue;
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); n > 0 && NLMSG_OK(header, n);
             header = NLMSG_NEXT(header, n)) {
            const size_t size = header->nlmsg_len - NLMSG_LENGTH(0);
            cn_msg message {};
            if (size < sizeof message)
                continue;
            memcpy(&message, NLMSG_DATA(header), sizeof message);
            if (message.id.idx != CN_IDX_PROC || message.id.val != CN_VAL_PROC || message.len > size - sizeof message
                || message.len < offsetof(proc_event, event_data))
                continue;
            proc_event event {};
            memcpy(&event, static_cast<const char*>(NLMSG_DATA(header)) + sizeof message,
                   message.len < sizeof event ? message.len : sizeof event);
            concerns_tty1 = take_event(event) || concerns_tty1;
        }
    }
}

} // namespace

bool await_change(const Watched& watched, int settle)
{
    const long long deadline = milliseconds() + settle;
    for (;;) {
        const long long left = settle < 0 ? -1 : deadline - milliseconds();
        pollfd waits[] = {{watched.vcsa, POLLPRI, 0}, {watched.events, POLLIN, 0}};
        const int n = poll(waits, 2, static_cast<int>(left < 0 && settle >= 0 ? 0 : left));
        if (n < 0 && errno != EINTR)
            fail("poll");
        if (n == 0)
            return false;
        if (n < 0)
            continue;
        // A screen that can no longer be watched, or a connector that hung up, would wake every poll at once.
        if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            give_up("poll: /dev/vcsa1 can no longer be watched");
        if ((waits[1].revents & (POLLHUP | POLLNVAL)) != 0)
            give_up("poll: the process connector hung up");
        // POLLERR on the connector: the kernel dropped events (ENOBUFS), which recv tells and clears.
        const bool changed = (waits[0].revents & POLLPRI) != 0;
        if (((waits[1].revents & (POLLIN | POLLERR)) != 0 && take_events(watched.events)) || changed)
            return true;
    }
}

int next_settle(int settle, bool settled, bool changed)
{
    if (settled)
        return -1;
    if (changed || settle < 0)
        return first_settle;
    return settle * 2 < last_settle ? settle * 2 : last_settle;
}

namespace {

// --- The census of the soak boots ---
//
// With zelmo_census on the kernel's command line, the watch counts the whole machine once at each new
// prompt, before the look that shows it:
//
//     zelmo: census PID processes P descriptors D zombies Z turn TP TD page K rss NAME:PID:KIB:ANON...
//
// PID is the hand-off that asks; P, D and Z are every process but the agent, their open descriptors and
// the zombies among them; TP and TD the most processes on tty1, and their descriptors, that a look saw
// since the census before (what one turn has); K the page's size in KiB; and NAME:PID:KIB:ANON the
// resident size of init, of each supervisor and of the keeper, and its anonymous part, in KiB. So that
// what turns leave behind shows, turn after turn, in the same moment of each.

struct Census {
    bool on = false;
    long last_prompt = 0;
    long turn_processes = 0;
    long turn_descriptors = 0;
};
Census census;

// What supervises the keeper under the inits that have supervisors, and the keeper itself (off tty1: its
// turn, before it runs the hand-off, has the keeper's name too).
constexpr const char* residents[] = {"runsvdir", "runsv", "s6-svscan", "s6-supervise", "supervise-daemon",
                                     "zelmo-keep-tty1"};

long count_descriptors(long pid)
{
    Line path;
    const int fds = open(proc_path(path, pid, "fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0)
        return 0;
    alignas(dirent64) static char entries[1 << 14];
    long count = 0;
    for (;;) {
        const long n = syscall(SYS_getdents64, fds, entries, sizeof entries);
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
    }
    (void)close(fds);
    return count;
}

// PID's resident size in KiB, and of it the anonymous pages (the heap, the stacks: where a leak grows; the
// rest is the program's own files, whose pages come in as code first runs), page by page as smaps_rollup
// adds them up (the status lines' counters lag behind); -1 where it cannot be read.
void add_resident(Page& text, const char* name, long pid)
{
    Line path;
    static char rollup[4096];
    long rss = -1;
    long anonymous = -1;
    if (read_file(proc_path(path, pid, "smaps_rollup"), rollup, sizeof rollup) > 0) {
        const char* rss_line = strstr(rollup, "\nRss:");
        const char* anonymous_line = strstr(rollup, "\nAnonymous:");
        rss = rss_line != nullptr ? strtol(rss_line + 5, nullptr, 10) : -1;
        anonymous = anonymous_line != nullptr ? strtol(anonymous_line + 11, nullptr, 10) : -1;
    }
    text.format(" %s:%ld:%ld:%ld", name, pid, rss, anonymous);
}

// PROCESS's name where it is init, a supervisor or the keeper, or nullptr. The kernel keeps 15 bytes of a
// name: supervise-daemon is "supervise-daemo".
const char* resident_name(const Process& process)
{
    if (process.pid == 1)
        return process.name;
    if (process.terminal == tty1)
        return nullptr;
    for (const char* name : residents) {
        if (strcmp(process.name, name) == 0 ||
            (strlen(process.name) == 15 && strncmp(process.name, name, 15) == 0))
            return name;
    }
    return nullptr;
}

void report_census(long prompt)
{
    static Page residents_text;
    residents_text.clear();
    long processes = 0;
    long descriptors = 0;
    long zombies = 0;
    each_process([&](const Process& process) {
        ++processes;
        if (process.state == 'Z') {
            ++zombies;
            return;
        }
        descriptors += count_descriptors(process.pid);
        if (const char* name = resident_name(process); name != nullptr)
            add_resident(residents_text, name, process.pid);
    });
    static Page text;
    text.clear();
    text.format("zelmo: census %ld processes %ld descriptors %ld zombies %ld turn %ld %ld page %ld rss", prompt,
                processes, descriptors, zombies, census.turn_processes, census.turn_descriptors,
                sysconf(_SC_PAGESIZE) / 1024);
    text.add(residents_text.data(), residents_text.size());
    text.add("\n");
    say(text);
}

// What this look sees on tty1, for the census: the turn's processes and descriptors, and a census where a
// new hand-off asks.
void follow_for_census()
{
    long processes = 0;
    long descriptors = 0;
    long asking = 0;
    each_process([&](const Process& process) {
        if (process.terminal != tty1)
            return;
        ++processes;
        descriptors += count_descriptors(process.pid);
        char call[64];
        read_call(process.pid, call);
        if (strcmp(process.name, "zelmo-handoff") == 0 && process.pid == process.group &&
            process.group == process.foreground && waits_in(call, SYS_read))
            asking = process.pid;
    });
    census.turn_processes = processes > census.turn_processes ? processes : census.turn_processes;
    census.turn_descriptors = descriptors > census.turn_descriptors ? descriptors : census.turn_descriptors;
    if (asking == 0 || asking == census.last_prompt)
        return;
    report_census(asking);
    census.last_prompt = asking;
    census.turn_processes = processes;
    census.turn_descriptors = descriptors;
}

// A look, written where it differs from the last one. Gives false while a process on tty1 moves.
bool look(const Watched& watched)
{
    static Page last;
    static Page now;
    static Page screen;
    // The screen first: whatever the processes show next happened after it, as a program writes its
    // prompt before it reads and its greeting before it becomes the shell. Reading it also tells the
    // kernel that this change has been seen.
    screen.clear();
    add_screen(screen, watched.vcsa, "now");
    now.clear();
    now.add("zelmo: look\n");
    const bool settled = add_processes(now);
    if (census.on)
        follow_for_census();
    add_modes(now);
    now.add(screen.data(), screen.size());
    if (!(now == last)) {
        say(now);
        last.clear();
        last.add(now.data(), now.size());
    }
    return settled;
}

// Once PID 1 is systemd.
bool under_systemd()
{
    char name[16];
    return read_file("/proc/1/comm", name, sizeof name) > 0 && strcmp(name, "systemd\n") == 0;
}

} // namespace

int watch()
{
    watching = true;
    reports = open_reports();
    if (reports < 0)
        return 1;
    // What ends as the machine goes down is reported up to an init's final KILL; but not under systemd,
    // whose last step waits out its stop timeout for any process that outlives its TERM.
    if (!under_systemd())
        (void)signal(SIGTERM, SIG_IGN);
    // The C library's text for ENOENT, as the hand-off built with it writes it.
    report("zelmo: enoent %s\n", strerror(ENOENT));
    const int vcsa = open("/dev/vcsa1", O_RDONLY | O_CLOEXEC);
    if (vcsa < 0)
        fail("open /dev/vcsa1");
    const Watched watched {vcsa, listen_to_processes()};
    census.on = on_command_line("zelmo_census") != nullptr;
    report("zelmo: agent listens\n");

    int settle = -1;
    bool changed = true;
    for (;;) {
        settle = next_settle(settle, look(watched), changed);
        changed = await_change(watched, settle);
    }
}

} // namespace agent
