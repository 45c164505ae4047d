// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// A stand-in shell that reports how it was started, one "key value" line each, to /dev/probe.
// It enumerates descriptors before it opens anything of its own.

#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int max_fd = 64;

struct Descriptor {
    int flags;
    char target[PATH_MAX];
    unsigned long rdev;
};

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

    FILE* report = std::fopen("/dev/probe", "we");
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
    if (std::fclose(report) != 0)
        return 99;

    // Where nothing waits for it (it runs as init in a boot image), the probe hands over once more, to
    // whatever takes its report further. Elsewhere there is no such file.
    constexpr char then[] = "/bin/probe-then";
    if (access(then, X_OK) == 0)
        execl(then, then, static_cast<char*>(nullptr));
    return 0;
}
