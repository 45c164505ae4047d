// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// zelmo-reset-tty1 PROGRAM [ARGUMENT...]: puts the first console right for the next person, as a console
// is at boot, then becomes PROGRAM. What the last program on it may have left behind: a keyboard that sends
// scancodes (a crashed X server), a console in graphics mode that draws nothing (a crashed framebuffer
// program), VT switching left to a process that is gone, line settings raw or without echo, output stopped
// by Ctrl-S. A tty1 that another session holds is left as it is: the hand-off never takes it either.

#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// As the shells and the skarnet tools end.
enum exit_status : int {
    usage = 100,
    cannot_start = 126,
    not_found = 127,
};

constexpr char console_path[] = "/dev/tty1";
// 'Y' or '1' where the kernel starts its consoles in UTF-8 mode, as it does unless told vt.default_utf8=0.
constexpr char default_utf8_path[] = "/sys/module/vt/parameters/default_utf8";
constexpr char usage_line[] = "usage: zelmo-reset-tty1 PROGRAM [ARGUMENT...]\n";

// One line, "zelmo-reset-tty1: WHAT: WHY", or "zelmo-reset-tty1: WHAT: ABOUT: WHY", in one write.
void complain(const char* what, int error, const char* about = "")
{
    constexpr char name[] = "zelmo-reset-tty1: ";
    constexpr char separator[] = ": ";
    const char* why = strerror(error);
    const size_t about_size = strlen(about);
    iovec pieces[] = {
        {const_cast<char*>(name), sizeof name - 1},
        {const_cast<char*>(what), strlen(what)},
        {const_cast<char*>(separator), about_size > 0 ? sizeof separator - 1 : 0},
        {const_cast<char*>(about), about_size},
        {const_cast<char*>(separator), sizeof separator - 1},
        {const_cast<char*>(why), strlen(why)},
        {const_cast<char*>("\n"), 1},
    };
    const ssize_t written = writev(STDERR_FILENO, pieces, sizeof pieces / sizeof pieces[0]);
    (void)written;
}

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

// tty1 is put right by whoever may: this process where tty1 is already its session's terminal (busybox init
// starts it so, and so do the scripts of s6, OpenRC and the init recipe, whose sh opens tty1 as a session's
// leader), or else a child that makes tty1 its terminal for the while, in a session of its own. That fails
// where another session holds tty1, and nothing is touched.
void reset_console()
{
    const int console = open(console_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A tty1 that cannot be opened: the program that follows says so, if it takes tty1 itself.
    if (console < 0)
        return;
    pid_t session = 0;
    if (ioctl(console, TIOCGSID, &session) == 0) {
        // Even from outside the foreground: SIGTTOU held back for the while, as it was given after.
        sigset_t ttou;
        sigset_t given;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, &given);
        put_right(console);
        sigprocmask(SIG_SETMASK, &given, nullptr);
    } else if (const pid_t child = fork(); child == 0) {
        if (setsid() < 0 || ioctl(console, TIOCSCTTY, 0) < 0)
            _exit(1);
        put_right(console);
        // tty1 is let go before the child ends, for a session leader's end would hang it up. Letting it go
        // sends SIGHUP to the child's own process group.
        (void)signal(SIGHUP, SIG_IGN);
        (void)ioctl(console, TIOCNOTTY);
        _exit(0);
    } else if (child < 0) {
        complain("fork", errno);
    } else {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(console);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        const ssize_t written = write(STDERR_FILENO, usage_line, sizeof usage_line - 1);
        (void)written;
        return usage;
    }
    // The process, its session, its descriptors and its signals stay as they were, for the program.
    reset_console();
    execvp(argv[1], argv + 1);
    const int error = errno;
    complain("cannot start", error, argv[1]);
    return error == ENOENT ? not_found : cannot_start;
}
