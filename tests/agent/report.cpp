// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#include "report.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

namespace agent {

namespace {

// How long the reports' port may take to appear, in milliseconds: far longer than any boot takes to make
// it, yet an end rather than a wait without one.
constexpr long long port_wait = 120'000;

// The reports' port as the boot tool names it on the kernel's command line, under /dev; amd64's where
// none is named.
void add_reports_port(Line& path)
{
    constexpr char option[] = "zelmo_reports=";
    const char* word = on_command_line(option);
    path.format("/dev/%s", word != nullptr ? word + sizeof option - 1 : "ttyS1");
}

} // namespace

int reports = STDOUT_FILENO;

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

long long milliseconds()
{
    timespec time {};
    (void)clock_gettime(CLOCK_MONOTONIC, &time);
    return time.tv_sec * 1000LL + time.tv_nsec / 1'000'000;
}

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

} // namespace agent
