// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// A stand-in shell that reports how it was started, one "key value" line each, to /dev/probe.
// It enumerates descriptors before it opens anything of its own.
//
// With arguments, which the keeper's tests give it and the hand-off never does, it is a turn's shell: its
// report goes at the end of /dev/probe, after the last turn's, with the time it started, and then it does
// what they say, in order:
//   exit N        ends with status N
//   kill N        dies of signal N
//   wait          says "waiting PID", waits for SIGHUP, SIGINT or SIGTERM, as a shell at its prompt, and
//                 says "caught N" and dies of it
//   ignore-hup    ignores SIGHUP from then on, as `trap '' HUP`
//   job           leaves a job in its session that ignores SIGHUP and waits: "job PID"
//   reader        leaves a process that ignores SIGHUP, leaves the session and reads tty1, opened without
//                 making it its terminal, until the read fails: "reader PID", then "reader_read N ERRNO AT"
//   reader-in-session   the same without leaving the session
//   own-session   gives tty1 up and waits for a child that takes it in a session of its own and does the
//                 rest, as a login starts the shell; then ends as the child did
// AT, and the time a turn started, are CLOCK_MONOTONIC's, in nanoseconds.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int max_fd = 64;

struct Descriptor {
    int flags;
    char target[PATH_MAX];
    unsigned long rdev;
};

long long monotonic_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// One line at the end of /dev/probe, in one write, as a signal handler may write it.
void say(const char* key, long long value, long long more = -1, long long at = -1)
{
    char line[128];
    int n = std::snprintf(line, sizeof line, "%s %lld", key, value);
    if (more >= 0)
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %lld", more);
    if (at >= 0)
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %lld", at);
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "\n");
    const int report = open("/dev/probe", O_WRONLY | O_APPEND | O_CLOEXEC);
    if (report >= 0) {
        (void)!write(report, line, static_cast<std::size_t>(n));
        close(report);
    }
}

void caught(int signal)
{
    say("caught", signal);
    std::signal(signal, SIG_DFL);
    raise(signal);
}

[[noreturn]] void wait_for_a_signal()
{
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
        struct sigaction was {};
        sigaction(signal, nullptr, &was);
        if (was.sa_handler != SIG_IGN)
            std::signal(signal, caught);
    }
    say("waiting", getpid());
    for (;;)
        pause();
}

// A child that ignores SIGHUP from its start: the turn may end, and hang up its group, before the child has
// run at all. Gives its number, in the parent.
pid_t fork_ignoring_hangups()
{
    const auto given = std::signal(SIGHUP, SIG_IGN);
    const pid_t child = fork();
    if (child != 0)
        std::signal(SIGHUP, given);
    return child;
}

[[noreturn]] void read_until_it_fails(bool leave_session, int ready)
{
    if (leave_session)
        setsid();
    const int console = open("/dev/tty1", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd)
        close(fd);
    say("reader", getpid());
    (void)!write(ready, "x", 1);
    close(ready);
    char byte;
    ssize_t n = 0;
    while ((n = read(console, &byte, 1)) > 0) {
    }
    say("reader_read", n, n < 0 ? errno : 0, monotonic_ns());
    _exit(0);
}

int act(char** actions);

// The rest in a child of a session of its own, with tty1 as its terminal, once this process has given it up.
int in_own_session(char** rest)
{
    std::signal(SIGHUP, SIG_IGN);
    ioctl(0, TIOCNOTTY);
    std::signal(SIGHUP, SIG_DFL);
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        const int console = open("/dev/tty1", O_RDWR | O_CLOEXEC);
        if (console < 0 || ioctl(console, TIOCSCTTY, 0) != 0)
            _exit(98);
        for (int fd = 0; fd <= 2; ++fd)
            dup2(console, fd);
        say("own_session", getpid());
        _exit(act(rest));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int act(char** actions)
{
    for (char** action = actions; *action != nullptr; ++action) {
        const char* what = *action;
        const int number = action[1] != nullptr ? std::atoi(action[1]) : 0;
        if (std::strcmp(what, "exit") == 0)
            return number;
        if (std::strcmp(what, "kill") == 0) {
            std::signal(number, SIG_DFL);
            raise(number);
            return 99;
        }
        if (std::strcmp(what, "wait") == 0)
            wait_for_a_signal();
        if (std::strcmp(what, "ignore-hup") == 0) {
            std::signal(SIGHUP, SIG_IGN);
        } else if (std::strcmp(what, "job") == 0) {
            const pid_t job = fork_ignoring_hangups();
            if (job == 0) {
                for (;;)
                    pause();
            }
            say("job", job);
        } else if (std::strcmp(what, "reader") == 0 || std::strcmp(what, "reader-in-session") == 0) {
            // Once it has the console open.
            int ready[2];
            if (pipe2(ready, O_CLOEXEC) != 0)
                return 97;
            if (fork_ignoring_hangups() == 0)
                read_until_it_fails(std::strcmp(what, "reader") == 0, ready[1]);
            close(ready[1]);
            char byte;
            (void)!read(ready[0], &byte, 1);
            close(ready[0]);
        } else if (std::strcmp(what, "own-session") == 0) {
            return in_own_session(action + 1);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv, char** envp)
{
    // Started as init, it finds no /proc yet: it mounts one to look at itself. It may share its serial
    // port with the kernel's console: the kernel's messages stay off it from now on, out of the report.
    if (getpid() == 1) {
        if (access("/proc/self/stat", R_OK) != 0)
            mount("proc", "/proc", "proc", 0, nullptr);
        constexpr int console_level = 8; // SYSLOG_ACTION_CONSOLE_LEVEL
        klogctl(console_level, nullptr, 1);
    }

    static Descriptor fds[max_fd];
    for (int fd = 0; fd < max_fd; ++fd) {
        fds[fd].flags = fcntl(fd, F_GETFD);
        if (fds[fd].flags == -1)
            continue;
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, fds[fd].target, sizeof fds[fd].target - 1);
        fds[fd].target[n > 0 ? n : 0] = '\0';
        struct stat st {};
        fstat(fd, &st);
        fds[fd].rdev = st.st_rdev;
    }

    // pid (comm) state ppid pgrp session tty_nr tpgid: the comm may hold spaces, so start after ')'.
    int pgrp = 0, session = 0, tty_nr = 0, tpgid = 0;
    char stat[512] = {};
    const int stat_fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    const ssize_t stat_len = read(stat_fd, stat, sizeof stat - 1);
    close(stat_fd);
    if (const char* end = stat_len > 0 ? std::strrchr(stat, ')') : nullptr)
        std::sscanf(end + 1, " %*c %*d %d %d %d %d", &pgrp, &session, &tty_nr, &tpgid);

    const bool turn = argc > 1;
    FILE* report = std::fopen("/dev/probe", turn ? "ae" : "we");
    if (report == nullptr)
        return 99;
    std::fprintf(report, "argc %d\n", argc);
    for (int i = 0; i < argc; ++i)
        std::fprintf(report, "argv%d %s\n", i, argv[i] != nullptr ? argv[i] : "(null)");
    int envc = 0;
    while (envp != nullptr && envp[envc] != nullptr)
        ++envc;
    std::fprintf(report, "envc %d\n", envc);
    std::fprintf(report, "pid %d\npgrp %d\nsession %d\ntty_nr %d\ntpgid %d\n", getpid(), pgrp, session,
                 tty_nr, tpgid);
    char cwd[PATH_MAX] = {};
    std::fprintf(report, "cwd %s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
    std::fprintf(report, "fds");
    for (int fd = 0; fd < max_fd; ++fd)
        if (fds[fd].flags != -1)
            std::fprintf(report, " %d", fd);
    std::fprintf(report, "\n");
    for (int fd = 0; fd < max_fd; ++fd)
        if (fds[fd].flags != -1)
            std::fprintf(report, "fd%d %s\nfd%d_cloexec %d\nfd%d_rdev %lu\n", fd, fds[fd].target, fd,
                         (fds[fd].flags & FD_CLOEXEC) != 0 ? 1 : 0, fd, fds[fd].rdev);
    if (turn)
        std::fprintf(report, "started %lld\n", monotonic_ns());
    if (std::fclose(report) != 0)
        return 99;
    if (turn)
        return act(argv + 1);

    // Where nothing waits for it (it runs as init in a boot image), the probe hands over once more, to
    // whatever takes its report further. Elsewhere there is no such file.
    constexpr char then[] = "/bin/probe-then";
    if (access(then, X_OK) == 0)
        execl(then, then, static_cast<char*>(nullptr));
    return 0;
}
