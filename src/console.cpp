// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#include "console.hpp"

#include "message.hpp"
#include "status.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zelmo {
namespace {

constexpr char console_path[] = "/dev/tty1";
constexpr char open_failed[] = "Failed to open /dev/tty1\n";
constexpr char ioctl_failed[] = "ioctl TIOCSCTTY";
static_assert(sizeof open_failed == 26);
static_assert(sizeof ioctl_failed == 16);

[[noreturn]] void give_up_with_errno(const char* call)
{
    perror(call);
    exit(console_unavailable);
}

template <size_t N>
[[noreturn]] void give_up(const char (&message)[N])
{
    write_message(STDERR_FILENO, message);
    exit(console_unavailable);
}

} // namespace

int take_console()
{
    // Inits that keep a program on a console (busybox init, sysvinit, systemd) start it as the leader of
    // a session of its own, where setsid fails: that process already has what setsid would give it.
    if (setsid() < 0 && getsid(0) != getpid())
        give_up_with_errno("setsid");

    // Neither O_NOCTTY nor O_CLOEXEC: the console is meant to stay open in the shell.
    const int console = open(console_path, O_RDWR);
    if (console == -1)
        give_up(open_failed);

    // 0, not 1: a console that another session holds is never stolen, even by root.
    if (ioctl(console, TIOCSCTTY, 0) < 0)
        give_up(ioctl_failed);

    return console;
}

} // namespace zelmo
