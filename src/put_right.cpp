// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// The first console put right for the next person, as a console is at boot. What the last program on it may
// have left behind: a keyboard that sends scancodes (a crashed X server), a console in graphics mode that
// draws nothing (a crashed framebuffer program), VT switching left to a process that is gone, line settings
// raw or without echo, output stopped by Ctrl-S; and, in the login records, a session whose login is gone
// but still shown as logged in.

#include "put_right.hpp"

#include "complain.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <utmpx.h>

namespace zelmo {
namespace {

// 'Y' or '1' where the kernel starts its consoles in UTF-8 mode, as it does unless told vt.default_utf8=0.
constexpr char default_utf8_path[] = "/sys/module/vt/parameters/default_utf8";

bool kernel_defaults_to_utf8()
{
    const int fd = open(default_utf8_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char value = '1';
    const ssize_t n = read(fd, &value, 1);
    close(fd);
    return n != 1 || value == 'Y' || value == '1';
}

// A virtual console's own state, which outlives whoever set it. Returns whether the keyboard gives Unicode.
bool reset_virtual_console(int console)
{
    if (ioctl(console, KDSETMODE, KD_TEXT) < 0)
        complain("KDSETMODE", errno);
    // A keyboard that gives characters keeps its mode, which the distribution chose at boot; one that
    // gives scancodes, or nothing, gets the kernel's own.
    int keyboard = K_UNICODE;
    if (ioctl(console, KDGKBMODE, &keyboard) < 0 || (keyboard != K_UNICODE && keyboard != K_XLATE)) {
        keyboard = kernel_defaults_to_utf8() ? K_UNICODE : K_XLATE;
        if (ioctl(console, KDSKBMODE, keyboard) < 0)
            complain("KDSKBMODE", errno);
    }
    const vt_mode automatic {VT_AUTO, 0, 0, 0, 0};
    if (ioctl(console, VT_SETMODE, &automatic) < 0)
        complain("VT_SETMODE", errno);
    return keyboard == K_UNICODE;
}

// What the line is to say of its characters: UTF-8 or not, as the keyboard gives them, or as it says now.
enum class characters { utf8, eight_bit, as_they_are };

// The line settings a console starts with, but for its speed and character size, which belong to the line.
void reset_line(int console, characters set)
{
    termios line {};
    if (tcgetattr(console, &line) < 0) {
        complain("tcgetattr", errno);
        return;
    }
    const tcflag_t utf8 = set == characters::as_they_are ? line.c_iflag & IUTF8
                          : set == characters::utf8     ? IUTF8
                                                        : 0;
    line.c_iflag = ICRNL | IXON | utf8;
    line.c_oflag = OPOST | ONLCR;
    line.c_cflag |= CREAD;
    line.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    constexpr cc_t initial[][2] = {
        {VINTR, 'C' & 037}, {VQUIT, '\\' & 037}, {VERASE, 0177}, {VKILL, 'U' & 037}, {VEOF, 'D' & 037},
        {VTIME, 0}, {VMIN, 1}, {VSTART, 'Q' & 037}, {VSTOP, 'S' & 037}, {VSUSP, 'Z' & 037},
        {VEOL, 0}, {VREPRINT, 'R' & 037}, {VDISCARD, 'O' & 037}, {VWERASE, 'W' & 037},
        {VLNEXT, 'V' & 037}, {VEOL2, 0},
    };
    for (const auto& [index, value] : initial)
        line.c_cc[index] = value;
    if (tcsetattr(console, TCSANOW, &line) < 0)
        complain("tcsetattr", errno);
}

} // namespace

void put_right(int console)
{
    // A serial line or a pseudo-terminal in tty1's place has no keyboard or screen of its own.
    char type = 0;
    auto set = characters::as_they_are;
    if (ioctl(console, KDGKBTYPE, &type) == 0)
        set = reset_virtual_console(console) ? characters::utf8 : characters::eight_bit;
    reset_line(console, set);
    // Output that Ctrl-S stopped starts again; keys typed before the prompt, scancodes among them, go.
    if (tcflow(console, TCOON) < 0)
        complain("tcflow", errno);
    (void)tcflush(console, TCIFLUSH);
}

namespace {

// The login records: utmp, the sessions logged in now, which who reads, and wtmp, every login and logout,
// which last reads. login writes a record for tty1 in each, but may leave marking the session ended to
// whatever started it, as after a getty, whose own start, or init, does it (shadow's leaves utmp so, and
// so does busybox's where it becomes the shell); here nothing else would, and who and last would show root
// logged in on tty1 long after the shell has gone.
// The paths are glibc's, the files' own (musl's <paths.h> names a utmp in /dev/null, on purpose).
constexpr char utmp_path[] = "/var/run/utmp";
constexpr char wtmp_path[] = "/var/log/wtmp";
constexpr char console_line[] = "tty1";

// A record of utmp and wtmp as glibc lays it out on disk, which the systems' login, who and last read and
// write. musl's struct utmpx is not laid out so (its time is 64 bits on x86-64), and its functions do nothing
// at all: the files are read and written here, alike with either C library. On x86-64 the session and the
// time are 32 bits, as on i386, whose programs share the files: 384 bytes. arm64 has no such neighbour, and
// glibc gives them 64 bits there: 400 bytes, with 4 of padding at the end.
#if defined(__x86_64__)
using record_word = int32_t;
constexpr size_t record_bytes = 384;
#elif defined(__aarch64__)
using record_word = int64_t;
constexpr size_t record_bytes = 400;
#else
#error "zelmo-keep-tty1 knows glibc's login records of x86-64 and arm64 only"
#endif
struct login_record {
    int16_t type;
    char pad[2];
    int32_t pid;
    char line[32]; // the terminal, without /dev/
    char id[4];
    char user[32];
    char host[256];
    int16_t termination;
    int16_t exit;
    record_word session;
    record_word tv_sec;
    record_word tv_usec;
    int32_t addr_v6[4];
    char unused[20];
};
static_assert(sizeof(login_record) == record_bytes);
static_assert(offsetof(login_record, pid) == 4 && offsetof(login_record, line) == 8 &&
              offsetof(login_record, id) == 40 && offsetof(login_record, user) == 44 &&
              offsetof(login_record, host) == 76 && offsetof(login_record, termination) == 332 &&
              offsetof(login_record, session) == 336);
static_assert(offsetof(login_record, tv_sec) == 336 + sizeof(record_word) &&
              offsetof(login_record, addr_v6) == 336 + 3 * sizeof(record_word) &&
              offsetof(login_record, unused) == 352 + 3 * sizeof(record_word));
constexpr ssize_t record_size = sizeof(login_record);

// The record types that matter here, as both C libraries number them.
enum record_type : int16_t {
    login_process = 6, // a getty's, waiting for a name
    user_process = 7,  // a session logged in
    dead_process = 8,  // a session ended
};
static_assert(login_process == LOGIN_PROCESS && user_process == USER_PROCESS && dead_process == DEAD_PROCESS);

// A login record file that is there, a regular file: never made here, where the system keeps none. A FIFO or
// a device in its place is neither read nor waited for.
int open_records(const char* path, int mode)
{
    const int fd = open(path, mode | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat file {};
    if (fstat(fd, &file) < 0 || !S_ISREG(file.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The whole file locked for writing, as glibc locks it to change a record, within about a second. glibc
// waits up to 10 s with an alarm; a lock held that long is stuck, and the next person waits for no one's.
// Tried again rather than waited for, so that no signal is needed to stop waiting. The lock goes when the
// file is closed.
bool lock_records(int fd)
{
    constexpr int tries = 100;
    constexpr timespec between {0, 10'000'000};
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    for (int tried = 0; tried < tries; ++tried) {
        if (fcntl(fd, F_SETLK, &whole) == 0)
            return true;
        if (errno != EACCES && errno != EAGAIN && errno != EINTR)
            return false;
        nanosleep(&between, nullptr);
    }
    return false;
}

int open_locked_records(const char* path, int mode)
{
    const int fd = open_records(path, mode);
    if (fd >= 0 && !lock_records(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A login of tty1 whose process is gone, not yet marked ended: a session logged in, or a getty's waiting.
// Only a process that certainly no longer exists counts: one that lives, even one of another user's, keeps
// its record.
bool is_gone_login(const login_record& record)
{
    return (record.type == user_process || record.type == login_process) &&
           strncmp(record.line, console_line, sizeof record.line) == 0 && record.pid > 0 &&
           kill(record.pid, 0) < 0 && errno == ESRCH;
}

// Appends a record at wtmp's end, over a record cut short by an append that failed, as glibc's updwtmp
// does; one that fails itself is cut off again.
void append_record(int wtmp, const login_record& record)
{
    struct stat file {};
    if (fstat(wtmp, &file) < 0)
        return;
    const off_t end = file.st_size - file.st_size % record_size;
    if (pwrite(wtmp, &record, sizeof record, end) != record_size) {
        const int cut = ftruncate(wtmp, end);
        (void)cut;
    }
}

} // namespace

// Marks ended, as init marks a login's record when its process dies, each record of a session on tty1 whose
// process is gone: in utmp in place (who no longer lists it), and with a logout record appended to wtmp
// (last shows when it ended). Where a file is missing, cut short or locked for too long, what cannot be done
// is left undone, unsaid: the records are the system's bookkeeping, and the turn goes on without them.

void end_gone_logins()
{
    const int utmp = open_locked_records(utmp_path, O_RDWR);
    if (utmp < 0)
        return;
    // Opened at the first session ended, if any is.
    int wtmp = -1;
    bool wtmp_opened = false;
    login_record record {};
    for (off_t at = 0; pread(utmp, &record, sizeof record, at) == record_size; at += record_size) {
        if (!is_gone_login(record))
            continue;
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        record.type = dead_process;
        memset(record.user, 0, sizeof record.user);
        memset(record.host, 0, sizeof record.host);
        // 32 bits on x86-64, as glibc writes it there.
        record.tv_sec = static_cast<record_word>(now.tv_sec);
        record.tv_usec = static_cast<record_word>(now.tv_nsec / 1000);
        if (pwrite(utmp, &record, sizeof record, at) != record_size)
            continue;
        if (!wtmp_opened) {
            wtmp_opened = true;
            wtmp = open_locked_records(wtmp_path, O_WRONLY);
        }
        if (wtmp < 0)
            continue;
        // Zero to the last byte, the padding at arm64's end too.
        login_record logout;
        memset(&logout, 0, sizeof logout);
        logout.type = dead_process;
        logout.pid = record.pid;
        memcpy(logout.line, record.line, sizeof logout.line);
        memcpy(logout.id, record.id, sizeof logout.id);
        logout.tv_sec = record.tv_sec;
        logout.tv_usec = record.tv_usec;
        append_record(wtmp, logout);
    }
    if (wtmp >= 0)
        close(wtmp);
    close(utmp);
}

} // namespace zelmo
