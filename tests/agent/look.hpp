// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#pragma once

#include "report.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace agent {

// tty1 as /proc/PID/stat numbers a controlling terminal: major 4, minor 1.
constexpr long tty1 = (4 << 8) | 1;

// tty1's screen, after its size and cursor, one "zelmo: |" line a row.
void add_screen(Page& text, int vcsa, const char* tag);

// Whether tty1's cursor stands after root's prompt, "# ", as a person looks for it before typing: the shell's
// own look-ups (/bin/shel's reading of the password database through a pipe) wait in a read too.
bool after_root_prompt(int vcsa);

// The processes whose events are worth a look: those on tty1 at the last look, and those awaited.
extern size_t followed_count;
bool is_followed(pid_t pid);
void follow(long pid);

// /proc/PID/LEAF.
const char* proc_path(Line& path, long pid, const char* leaf);

// A process as /proc/PID/stat shows it.
struct Process {
    long pid = 0;
    char name[64] {};
    char state = '\0';
    long group = 0;
    long session = 0;
    long terminal = 0;
    long foreground = 0;
    // When it started, in clock ticks since boot: what tells it from a later process given its number.
    long long start = 0;
};

// PID's stat; false where it has gone.
bool read_process(long pid, Process& process);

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

bool waits_in(const char* call, long number);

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

// The processes on tty1, in the order of their numbers, which are followed from now on. Gives false while
// any of them moves.
bool add_processes(Page& text);

// tty1's modes, as the next person meets them. A child of the moment opens tty1 and reads them: SysRq-K
// kills every process that holds tty1 open, and the agent must live on to tell what follows. Where SysRq-K
// kills the child, the modes of that look are not known.
void add_modes(Page& text);

// What a crashed X server or framebuffer program leaves: the console on standard input with its keyboard
// sending scancodes (raw), or its screen in graphics mode, drawing nothing.
int leave(const char* what);

// What is on tty1, "PID (NAME)" a line.
int list_tty1();

} // namespace agent
