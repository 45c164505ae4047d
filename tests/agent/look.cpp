// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#include "look.hpp"

#include "report.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace agent {

namespace {

// As many processes on tty1 as are followed; a shell and its jobs are a handful.
constexpr size_t most_followed = 256;

// Only the first followed_count entries count. A look sets that count to 0 and refills the array
// from the start, so older numbers beyond it are stale.
pid_t followed[most_followed];

} // namespace

void add_screen(Page& text, int vcsa, const char* tag)
{
    // vcsa: rows, columns, the cursor's column and row, then a character and its attribute a cell.
    static unsigned char cells[4 + 2 * 32768];
    // Reading from offset 0 gives the size, the cursor and the cells in one go. Fewer than 4
    // bytes, or an error, count as a screen of no rows, so only the header and the end line are
    // written.
    const ssize_t n = pread(vcsa, cells, sizeof cells, 0);
    const size_t rows = n >= 4 ? cells[0] : 0;
    const size_t cols = n >= 4 ? cells[1] : 0;
    text.format("zelmo: screen %s rows %zu cols %zu x %d y %d\n", tag, rows, cols, n >= 4 ? cells[2] : 0,
                n >= 4 ? cells[3] : 0);
    // The cells that really arrived, at two bytes each: 80 columns by 25 rows give n = 4004 and so
    // 2000 cells. Both loops stop there, so a short read never shows bytes left from an earlier
    // call.
    const size_t shown = n >= 4 ? (static_cast<size_t>(n) - 4) / 2 : 0;
    for (size_t row = 0; row < rows && row * cols < shown; ++row) {
        char line[256];
        size_t length = 0;
        // The column count comes from one byte, 255 at most, so a whole row fits in the line.
        for (size_t col = 0; col < cols && col < sizeof line && row * cols + col < shown; ++col)
            line[length++] = static_cast<char>(cells[4 + 2 * (row * cols + col)]);
        // The row as it stands, whatever its bytes are.
        text.add("zelmo: |");
        text.add(line, length);
        text.add("\n");
    }
    text.add("zelmo: end\n");
}

bool after_root_prompt(int vcsa)
{
    unsigned char head[4];
    // Two characters must stand before the cursor on its own row; with x below 2 the offset would
    // reach into the row above, or before the cells.
    if (pread(vcsa, head, sizeof head, 0) != sizeof head || head[2] < 2)
        return false;
    const size_t cols = head[1];
    const size_t x = head[2];
    const size_t y = head[3];
    unsigned char cells[4];
    // With 80 columns, y = 3 and x = 2 this is 4 + 2 * (240 + 2 - 2) = 484. The four bytes there
    // are two characters, each followed by its attribute, hence cells 0 and 2 below.
    const auto at = static_cast<off_t>(sizeof head + 2 * (y * cols + x - 2));
    return pread(vcsa, cells, sizeof cells, at) == sizeof cells && cells[0] == '#' && cells[2] == ' ';
}

size_t followed_count = 0;

bool is_followed(pid_t pid)
{
    for (size_t i = 0; i < followed_count; ++i) {
        if (followed[i] == pid)
            return true;
    }
    return false;
}

// Once the array is full, further processes are dropped without notice, and is_followed then
// answers false for them.
void follow(long pid)
{
    if (followed_count < most_followed)
        followed[followed_count++] = static_cast<pid_t>(pid);
}

const char* proc_path(Line& path, long pid, const char* leaf)
{
    // format appends, so a path used before must be emptied first. The pointer given back is into
    // PATH and holds only as long as PATH is left unchanged.
    path.clear();
    path.format("/proc/%ld/%s", pid, leaf);
    return path.data();
}

bool read_process(long pid, Process& process)
{
    Line path;
    char stat[1024];
    if (read_file(proc_path(path, pid, "stat"), stat, sizeof stat) <= 0)
        return false;
    // After the command's name in brackets, which may hold anything: state ppid pgrp session tty_nr tpgid,
    // 13 fields more, then starttime.
    const char* name = strchr(stat, '(');
    // The last bracket, since the name may hold brackets itself: in "7 (a) b) S 1" the name is "a)
    // b". PROCESS is left untouched when the checks below fail.
    const char* fields = strrchr(stat, ')');
    if (name == nullptr || fields == nullptr || fields < name || fields[1] != ' ')
        return false;
    process.pid = pid;
    (void)snprintf(process.name, sizeof process.name, "%.*s", static_cast<int>(fields - name - 1), name + 1);
    process.state = fields[2];
    // From here each strtol skips the space before its number and leaves NEXT behind it, so the
    // order of the calls is the order of the fields. The first, the parent, is dropped.
    char* next = const_cast<char*>(fields + 3);
    (void)strtol(next, &next, 10);
    process.group = strtol(next, &next, 10);
    process.session = strtol(next, &next, 10);
    process.terminal = strtol(next, &next, 10);
    process.foreground = strtol(next, &next, 10);
    for (int field = 0; field < 13; ++field)
        (void)strtoll(next, &next, 10);
    process.start = strtoll(next, &next, 10);
    return true;
}

bool waits_in(const char* call, long number)
{
    char* end;
    const long n = strtol(call, &end, 10);
    // Without the test that digits were read, an empty call, from a process that has gone, would
    // pass for number 0, which is read on amd64. "running" fails the same test.
    return end != call && *end == '\0' && n == number;
}

namespace {

// A "zelmo: proc" line for PROCESS, which is on tty1. Gives false while it moves: running, or ending.
bool add_process(Page& text, const Process& process)
{
    char call[64];
    read_call(process.pid, call);
    Line path;
    char exe[256];
    // readlink adds no zero byte, so the name is printed by its length, and as nothing where the
    // link cannot be read.
    const ssize_t length = readlink(proc_path(path, process.pid, "exe"), exe, sizeof exe);
    text.format("zelmo: proc %ld %ld %ld %ld %s %.*s\n", process.pid, process.session, process.group,
                process.foreground, call[0] != '\0' ? call : "gone", length > 0 ? static_cast<int>(length) : 0, exe);
    return call[0] != '\0' && strcmp(call, "running") != 0 && length > 0 && process.state != 'R'
           && process.state != 'Z';
}

} // namespace

bool add_processes(Page& text)
{
    bool settled = true;
    followed_count = 0;
    each_process([&](const Process& process) {
        if (process.terminal != tty1)
            return;
        // add_process stands first so that it runs for each process: the other way round, the
        // first one that moves would cut off the lines of those after it.
        settled = add_process(text, process) && settled;
        follow(process.pid);
    });
    return settled;
}

namespace {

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
        // A mode is taken only below the all-ones value, so it can neither pass for unknown nor
        // spill into its neighbour's bits.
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
    // Text (0), unicode (3) and auto (0) give 3 << 2 = 12. With all unknown it is 127, so the
    // seven bits always fit in an exit status.
    return screen | keyboard << keyboard_shift | switching << switching_shift;
}

} // namespace

void add_modes(Page& text)
{
    // This stands where fork fails or a signal ends the child, and then prints as three question
    // marks.
    int modes = unknown_modes;
    if (const pid_t child = fork(); child == 0) {
        // _exit, so that the child neither runs the exit handlers nor flushes the output buffers
        // it has copied from its parent.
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
    // The ranges are tested before the tables are indexed; the tables follow the numeric order of
    // the kernel's constants.
    text.format("zelmo: modes %s %s %s\n", screen == KD_TEXT || screen == KD_GRAPHICS ? screens[screen] : "?",
                keyboard >= K_RAW && keyboard <= K_OFF ? keyboards[keyboard] : "?",
                switching == VT_AUTO || switching == VT_PROCESS ? switchings[switching] : "?");
}

int leave(const char* what)
{
    // Status 2 for an unknown word, 1 where the ioctl fails. The mode belongs to the console, not
    // to the descriptor, so it outlasts this process.
    const bool raw = strcmp(what, "raw") == 0;
    if (!raw && strcmp(what, "graphics") != 0)
        return 2;
    if (raw ? ioctl(STDIN_FILENO, KDSKBMODE, K_RAW) < 0 : ioctl(STDIN_FILENO, KDSETMODE, KD_GRAPHICS) < 0) {
        perror(raw ? "KDSKBMODE" : "KDSETMODE");
        return 1;
    }
    return 0;
}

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

} // namespace agent
