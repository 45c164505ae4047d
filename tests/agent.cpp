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
// command line, a count of the whole machine at each new prompt (the census, below). It sleeps in poll until the
// kernel wakes it: /dev/vcsa1 when the screen or the cursor changes, the process connector when a process
// forks, execs, leaves its session or ends. That a process has come to wait in a read, nothing tells: so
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

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/kd.h>
#include <linux/netlink.h>
#include <linux/vt.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// tty1 as /proc/PID/stat numbers a controlling terminal: major 4, minor 1.
constexpr long tty1 = (4 << 8) | 1;
// The first and the longest pause between two looks while a process on tty1 runs, in milliseconds.
constexpr int first_settle = 10;
constexpr int last_settle = 160;
// As many processes on tty1 as are followed; a shell and its jobs are a handful.
constexpr size_t most_followed = 256;
// How long the reports' port may take to appear, in milliseconds: far longer than any boot takes to make
// it, yet an end rather than a wait without one.
constexpr long long port_wait = 120'000;

// Text built up in place, cut short where it would overflow CAPACITY bytes (a zero byte after it
// included).
template <size_t capacity>
class Text {
public:
    void add(const char* text, size_t size)
    {
        size = size < sizeof data_ - 1 - size_ ? size : sizeof data_ - 1 - size_;
        memcpy(data_ + size_, text, size);
        size_ += size;
        data_[size_] = '\0';
    }
    void add(const char* text) { add(text, strlen(text)); }
    // What snprintf writes for FORMAT and ARGUMENTS; FORMAT as it is, without them.
    template <typename... Arguments>
    void format(const char* format, Arguments... arguments)
    {
        if constexpr (sizeof...(Arguments) == 0) {
            add(format);
        } else {
            const int n = snprintf(data_ + size_, sizeof data_ - size_, format, arguments...);
            if (n > 0)
                size_ = static_cast<size_t>(n) < sizeof data_ - size_ ? size_ + static_cast<size_t>(n) : sizeof data_ - 1;
        }
    }
    void clear()
    {
        size_ = 0;
        data_[0] = '\0';
    }
    [[nodiscard]] const char* data() const { return data_; }
    [[nodiscard]] size_t size() const { return size_; }
    bool operator==(const Text& other) const
    {
        return size_ == other.size_ && memcmp(data_, other.data_, size_) == 0;
    }

private:
    char data_[capacity] {};
    size_t size_ = 0;
};

// A line, or a path; a look.
using Line = Text<512>;
using Page = Text<1 << 16>;

int reports = STDOUT_FILENO;
// Whether this agent is the watch, which alone reports the processes that a signal ended.
bool watching = false;

void say(const char* text, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(reports, text, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

template <size_t capacity>
void say(const Text<capacity>& text)
{
    say(text.data(), text.size());
}

// One report: what snprintf writes for FORMAT and ARGUMENTS, a line, sent at once.
template <typename... Arguments>
void report(const char* format, Arguments... arguments)
{
    Line line;
    line.format(format, arguments...);
    say(line);
}

// The end of the agent, with its reason as a report.
[[noreturn]] void give_up(const char* why)
{
    report("zelmo: agent failed: %s\n", why);
    _exit(1);
}

[[noreturn]] void fail(const char* call)
{
    report("zelmo: agent failed: %s: %s\n", call, strerror(errno));
    _exit(1);
}

// Milliseconds on a clock that only goes forward.
long long milliseconds()
{
    timespec time {};
    (void)clock_gettime(CLOCK_MONOTONIC, &time);
    return time.tv_sec * 1000LL + time.tv_nsec / 1'000'000;
}

// The start of FILE, up to SIZE - 1 bytes and a zero; -1 when it cannot be read.
ssize_t read_file(const char* file, char* data, size_t size)
{
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t n = read(fd, data, size - 1);
    (void)close(fd);
    data[n < 0 ? 0 : n] = '\0';
    return n;
}

// The word of the kernel's command line that starts with PREFIX, or nullptr; it lasts until the next call.
const char* on_command_line(const char* prefix)
{
    static char line[4096];
    if (read_file("/proc/cmdline", line, sizeof line) > 0) {
        for (char* word = strtok(line, " \n"); word != nullptr; word = strtok(nullptr, " \n")) {
            if (strncmp(word, prefix, strlen(prefix)) == 0)
                return word;
        }
    }
    return nullptr;
}

// The reports' port as the boot tool names it on the kernel's command line, under /dev; amd64's where
// none is named.
void add_reports_port(Line& path)
{
    constexpr char option[] = "zelmo_reports=";
    const char* word = on_command_line(option);
    path.format("/dev/%s", word != nullptr ? word + sizeof option - 1 : "ttyS1");
}

// The reports' port, opened once its driver has made it: a port that a module drives appears late. A
// virtio console's node even comes before the console behind it (hvc makes all its nodes at once, and
// its first console after): until then it cannot be opened, and nothing tells when it can, so it is
// tried again every 10 ms. -1, with errno, where it cannot be opened or has not come within port_wait.
int open_reports()
{
    Line path;
    add_reports_port(path);
    // Watched before the first try, so that a port made in between still wakes the wait.
    const int dev = inotify_init1(IN_CLOEXEC);
    if (dev < 0)
        return -1;
    const long long deadline = milliseconds() + port_wait;
    int port = -1;
    int why = 0;
    if (inotify_add_watch(dev, "/dev", IN_CREATE) < 0)
        why = errno;
    while (why == 0) {
        port = open(path.data(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        why = port >= 0 ? 0 : errno;
        const long long left = deadline - milliseconds();
        if (port >= 0 || (why != ENOENT && why != ENODEV && why != ENXIO) || left <= 0)
            break;
        // No such node yet: a wait for it; a node without its port yet: a wait of 10 ms.
        pollfd made {dev, POLLIN, 0};
        const int waited = poll(&made, 1, static_cast<int>(why == ENOENT || left < 10 ? left : 10));
        why = waited < 0 && errno != EINTR ? errno : 0;
        alignas(inotify_event) char events[4096];
        if (why == 0 && (made.revents & POLLIN) != 0 && read(dev, events, sizeof events) < 0 && errno != EINTR)
            why = errno;
    }
    (void)close(dev);
    errno = why;
    return port;
}

// tty1's screen, after its size and cursor, one "zelmo: |" line a row.
void add_screen(Page& text, int vcsa, const char* tag)
{
    // vcsa: rows, columns, the cursor's column and row, then a character and its attribute a cell.
    static unsigned char cells[4 + 2 * 32768];
    const ssize_t n = pread(vcsa, cells, sizeof cells, 0);
    const size_t rows = n >= 4 ? cells[0] : 0;
    const size_t cols = n >= 4 ? cells[1] : 0;
    text.format("zelmo: screen %s rows %zu cols %zu x %d y %d\n", tag, rows, cols, n >= 4 ? cells[2] : 0,
                n >= 4 ? cells[3] : 0);
    const size_t shown = n >= 4 ? (static_cast<size_t>(n) - 4) / 2 : 0;
    for (size_t row = 0; row < rows && row * cols < shown; ++row) {
        char line[256];
        size_t length = 0;
        for (size_t col = 0; col < cols && col < sizeof line && row * cols + col < shown; ++col)
            line[length++] = static_cast<char>(cells[4 + 2 * (row * cols + col)]);
        // The row as it stands, whatever its bytes are.
        text.add("zelmo: |");
        text.add(line, length);
        text.add("\n");
    }
    text.add("zelmo: end\n");
}

// Whether tty1's cursor stands after root's prompt, "# ", as a person looks for it before typing: the shell's
// own look-ups (/bin/shel's reading of the password database through a pipe) wait in a read too.
bool after_root_prompt(int vcsa)
{
    unsigned char head[4];
    if (pread(vcsa, head, sizeof head, 0) != sizeof head || head[2] < 2)
        return false;
    const size_t cols = head[1];
    const size_t x = head[2];
    const size_t y = head[3];
    unsigned char cells[4];
    const auto at = static_cast<off_t>(sizeof head + 2 * (y * cols + x - 2));
    return pread(vcsa, cells, sizeof cells, at) == sizeof cells && cells[0] == '#' && cells[2] == ' ';
}

// The processes whose events are worth a look: those on tty1 at the last look, and those awaited.
pid_t followed[most_followed];
size_t followed_count = 0;

bool is_followed(pid_t pid)
{
    for (size_t i = 0; i < followed_count; ++i) {
        if (followed[i] == pid)
            return true;
    }
    return false;
}

void follow(long pid)
{
    if (followed_count < most_followed)
        followed[followed_count++] = static_cast<pid_t>(pid);
}

// /proc/PID/LEAF.
const char* proc_path(Line& path, long pid, const char* leaf)
{
    path.clear();
    path.format("/proc/%ld/%s", pid, leaf);
    return path.data();
}

// A process as /proc/PID/stat shows it.
struct Process {
    long pid = 0;
    char name[64] {};
    char state = '\0';
    long group = 0;
    long session = 0;
    long terminal = 0;
    long foreground = 0;
};

// PID's stat; false where it has gone.
bool read_process(long pid, Process& process)
{
    Line path;
    char stat[1024];
    if (read_file(proc_path(path, pid, "stat"), stat, sizeof stat) <= 0)
        return false;
    // After the command's name in brackets, which may hold anything: state ppid pgrp session tty_nr tpgid ...
    const char* name = strchr(stat, '(');
    const char* fields = strrchr(stat, ')');
    if (name == nullptr || fields == nullptr || fields < name || fields[1] != ' ')
        return false;
    process.pid = pid;
    (void)snprintf(process.name, sizeof process.name, "%.*s", static_cast<int>(fields - name - 1), name + 1);
    process.state = fields[2];
    char* next = const_cast<char*>(fields + 3);
    (void)strtol(next, &next, 10);
    process.group = strtol(next, &next, 10);
    process.session = strtol(next, &next, 10);
    process.terminal = strtol(next, &next, 10);
    process.foreground = strtol(next, &next, 10);
    return true;
}

// The system call that PID waits in, as /proc/PID/syscall begins: its number, or "running"; "" where it
// has gone.
template <size_t size>
void read_call(long pid, char (&call)[size])
{
    Line path;
    if (read_file(proc_path(path, pid, "syscall"), call, size) <= 0)
        call[0] = '\0';
    call[strcspn(call, " \n")] = '\0';
}

bool waits_in(const char* call, long number)
{
    char* end;
    const long n = strtol(call, &end, 10);
    return end != call && *end == '\0' && n == number;
}

// Calls TAKE with each process in /proc but this one, in the order of their numbers. /proc is opened
// afresh for each look: a look may come before /proc is mounted.
template <typename Take>
void each_process(Take take)
{
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return;
    alignas(dirent64) static char entries[1 << 15];
    for (;;) {
        const long n = syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            char* end;
            const long pid = strtol(entry->d_name, &end, 10);
            Process process;
            if (*end == '\0' && pid > 0 && pid != getpid() && read_process(pid, process))
                take(process);
        }
    }
    (void)close(proc);
}

// A "zelmo: proc" line for PROCESS, which is on tty1. Gives false while it moves: running, or ending.
bool add_process(Page& text, const Process& process)
{
    char call[64];
    read_call(process.pid, call);
    Line path;
    char exe[256];
    const ssize_t length = readlink(proc_path(path, process.pid, "exe"), exe, sizeof exe);
    text.format("zelmo: proc %ld %ld %ld %ld %s %.*s\n", process.pid, process.session, process.group,
                process.foreground, call[0] != '\0' ? call : "gone", length > 0 ? static_cast<int>(length) : 0, exe);
    return call[0] != '\0' && strcmp(call, "running") != 0 && length > 0 && process.state != 'R'
           && process.state != 'Z';
}

// The processes on tty1, in the order of their numbers, which are followed from now on. Gives false while
// any of them moves.
bool add_processes(Page& text)
{
    bool settled = true;
    followed_count = 0;
    each_process([&](const Process& process) {
        if (process.terminal != tty1)
            return;
        settled = add_process(text, process) && settled;
        follow(process.pid);
    });
    return settled;
}

// The kernel's process connector, told to send every event of every process.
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

// What is watched: tty1's screen, and the process connector.
struct Watched {
    int vcsa;
    int events;
};

// Sleeps until the screen changes, an event concerns tty1 or, where SETTLE is not -1, SETTLE ms have
// passed since it began, whatever came meanwhile. Gives whether it was woken by a change.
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

// How long to wait for a change before the next look, in milliseconds, after a wait of SETTLE (-1: none)
// that a change ended or not (CHANGED), and a look that found all SETTLED or not: -1 while all is still;
// while something moves, ever longer pauses, started afresh by a change: a program that has just written
// its prompt reads next.
int next_settle(int settle, bool settled, bool changed)
{
    if (settled)
        return -1;
    if (changed || settle < 0)
        return first_settle;
    return settle * 2 < last_settle ? settle * 2 : last_settle;
}

// tty1's modes, as a child's exit status gives them back: the screen in bits 0-1, the keyboard in bits 2-4
// and VT switching in bits 5-6, each all ones where it could not be told.
constexpr int screen_bits = 3;
constexpr int keyboard_shift = 2;
constexpr int keyboard_bits = 7;
constexpr int switching_shift = 5;
constexpr int switching_bits = 3;
constexpr int unknown_modes = screen_bits | keyboard_bits << keyboard_shift | switching_bits << switching_shift;

int read_modes()
{
    int screen = screen_bits;
    int keyboard = keyboard_bits;
    int switching = switching_bits;
    const int console = open("/dev/tty1", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (console >= 0) {
        int mode = 0;
        if (ioctl(console, KDGETMODE, &mode) == 0 && mode >= 0 && mode < screen_bits)
            screen = mode;
        if (ioctl(console, KDGKBMODE, &mode) == 0 && mode >= 0 && mode < keyboard_bits)
            keyboard = mode;
        // Its mode is a char, signed or not as the board has it.
        vt_mode vt {};
        if (ioctl(console, VT_GETMODE, &vt) == 0 && static_cast<unsigned char>(vt.mode) < switching_bits)
            switching = static_cast<unsigned char>(vt.mode);
        close(console);
    }
    return screen | keyboard << keyboard_shift | switching << switching_shift;
}

// tty1's modes, as the next person meets them. A child of the moment opens tty1 and reads them: SysRq-K
// kills every process that holds tty1 open, and the agent must live on to tell what follows. Where SysRq-K
// kills the child, the modes of that look are not known.
void add_modes(Page& text)
{
    int modes = unknown_modes;
    if (const pid_t child = fork(); child == 0) {
        _exit(read_modes());
    } else if (child > 0) {
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
        }
        if (ended == child && WIFEXITED(status))
            modes = WEXITSTATUS(status);
    }
    const int screen = modes & screen_bits;
    const int keyboard = modes >> keyboard_shift & keyboard_bits;
    const int switching = modes >> switching_shift & switching_bits;
    const char* screens[] = {"text", "graphics"};
    const char* keyboards[] = {"raw", "xlate", "mediumraw", "unicode", "off"};
    const char* switchings[] = {"auto", "process"};
    text.format("zelmo: modes %s %s %s\n", screen == KD_TEXT || screen == KD_GRAPHICS ? screens[screen] : "?",
                keyboard >= K_RAW && keyboard <= K_OFF ? keyboards[keyboard] : "?",
                switching == VT_AUTO || switching == VT_PROCESS ? switchings[switching] : "?");
}

// What a crashed X server or framebuffer program leaves: the console on standard input with its keyboard
// sending scancodes (raw), or its screen in graphics mode, drawing nothing.
int leave(const char* what)
{
    const bool raw = strcmp(what, "raw") == 0;
    if (!raw && strcmp(what, "graphics") != 0)
        return 2;
    if (raw ? ioctl(STDIN_FILENO, KDSKBMODE, K_RAW) < 0 : ioctl(STDIN_FILENO, KDSETMODE, KD_GRAPHICS) < 0) {
        perror(raw ? "KDSKBMODE" : "KDSETMODE");
        return 1;
    }
    return 0;
}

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

// What `zelmo-agent await` waits for.
struct Awaited {
    enum class What { asking, read, running, prompt, shell, free } what;
    long pid;
    const char* name;
};

// WHAT as the command line gives it; false where it names nothing known.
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

// Status 0 once a look finds AWAITED; 1 once SECONDS have passed without it, where SECONDS is not -1.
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

// What is on tty1, "PID (NAME)" a line.
int list_tty1()
{
    Page text;
    each_process([&](const Process& process) {
        if (process.terminal == tty1)
            text.format("%ld (%s)\n", process.pid, process.name);
    });
    say(text);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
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
