// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// zelmo-keep-tty1 [--respawn] PROGRAM [ARGUMENT...]: keeps PROGRAM, the hand-off, on the first console, and
// stands where login stands between a getty's service and the person's shell. Each turn puts tty1 right for
// the next person and hangs up whatever the last session left with it open, unless another session holds
// it; then runs PROGRAM as a child, with tty1 as its standard input, output and error. The init's stop
// (TERM, HUP or INT) hangs the turn up, as logging out does, and kills what is left of it 2 s later. With
// --respawn it runs the turns itself, for an init that counts restarts.

#include "complain.hpp"
#include "put_right.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace zelmo {
namespace {

// As the hand-off, the shells and the skarnet tools end.
enum exit_status : int {
    unusable = 1, // no turn could run, or tty1 cannot be opened: the hand-off's own status where it cannot take tty1
    usage = 100,
    cannot_start = 126,
    not_found = 127,
};

constexpr char console_path[] = "/dev/tty1";
constexpr char usage_line[] = "usage: zelmo-keep-tty1 [--respawn] PROGRAM [ARGUMENT...]\n";

// No turn starts sooner than this after the last one did; one that could not have tty1, or start PROGRAM,
// is followed by the longer wait.
constexpr timespec pace {1, 0};
constexpr timespec unusable_pause {5, 0};
constexpr char unusable_tail[] = "; trying again in 5 s";
// How long a hung-up turn has to end before what is left of it is killed.
constexpr timespec kill_after {2, 0};

// Where the keeper's complaints go: descriptor 2, or, where the init gave a terminal there, that terminal
// opened for each one, so that the keeper holds no terminal between them.
char complaints_terminal[64];

// --- Time, signals and children ---

timespec now()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec later(timespec from, timespec by)
{
    from.tv_sec += by.tv_sec;
    from.tv_nsec += by.tv_nsec;
    if (from.tv_nsec >= 1'000'000'000) {
        from.tv_sec += 1;
        from.tv_nsec -= 1'000'000'000;
    }
    return from;
}

// The init's stop, and a child's end: held back from the start, and taken only by next_signal, so that none
// is missed between a look and a wait.
sigset_t waited_signals()
{
    sigset_t set;
    sigemptyset(&set);
    constexpr int waited[] = {SIGTERM, SIGHUP, SIGINT, SIGCHLD};
    for (const int signal : waited)
        sigaddset(&set, signal);
    return set;
}

// The next signal of those waited for, or 0 once UNTIL has passed (none: no limit).
int next_signal(const timespec* until)
{
    const sigset_t waited = waited_signals();
    for (;;) {
        int taken = 0;
        if (until == nullptr) {
            taken = sigwaitinfo(&waited, nullptr);
        } else {
            const timespec at = now();
            timespec left {until->tv_sec - at.tv_sec, until->tv_nsec - at.tv_nsec};
            if (left.tv_nsec < 0) {
                left.tv_sec -= 1;
                left.tv_nsec += 1'000'000'000;
            }
            if (left.tv_sec < 0)
                return 0;
            taken = sigtimedwait(&waited, nullptr, &left);
        }
        if (taken > 0)
            return taken;
        if (errno == EAGAIN)
            return 0;
    }
}

// What a turn told of itself before it became PROGRAM, through a pipe that closes once it has.
enum class hitch : char {
    none,         // it took tty1
    held,         // another session holds tty1: PROGRAM was started all the same, and says so
    no_console,   // tty1 cannot be opened
    cannot_start, // PROGRAM cannot be started
};

struct turn_report {
    hitch what = hitch::none;
    int error = 0;
};

struct turn {
    pid_t pid = 0; // the turn's process, the leader of its session; 0 once it has ended
    int status = 0; // once ended: its exit status, or 128 + the signal that ended it
    turn_report report;
};

// Every child that has ended, waited for: the turn, and what of its own the turn left behind, which comes
// to the keeper as orphans come to init.
void reap(turn& current)
{
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
        if (ended != current.pid)
            continue;
        current.pid = 0;
        current.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

// Ends the keeper by SIGNAL, the init's stop, as the init expects a stopped service to end.
[[noreturn]] void end_by(int signal)
{
    (void)::signal(signal, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal);
    // Held back until it is let through, and then taken before sigprocmask returns.
    (void)kill(getpid(), signal);
    (void)sigprocmask(SIG_UNBLOCK, &just, nullptr);
    _exit(128 + signal);
}

// --- What is left of a turn ---

// The fields of /proc/PID/stat that tell whose a process is.
struct process {
    char state = 0;
    pid_t parent = 0;
    pid_t session = 0;
    unsigned long terminal = 0; // its controlling terminal, as the kernel encodes the device's number
};

// The number that starts TEXT, and where it ends, or -1.
long number(const char*& text)
{
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    if (end == text)
        return -1;
    text = end;
    return value;
}

bool read_process(pid_t pid, process& found)
{
    // "/proc/" and the number, written backwards from the end.
    char path[32] = "/proc/";
    char digits[16];
    int count = 0;
    for (auto rest = static_cast<unsigned long>(pid); rest > 0 || count == 0; rest /= 10)
        digits[count++] = static_cast<char>('0' + rest % 10);
    char* at = path + strlen(path);
    while (count > 0)
        *at++ = digits[--count];
    constexpr char stat[] = "/stat";
    memcpy(at, stat, sizeof stat);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char line[1024];
    const ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0)
        return false;
    line[n] = '\0';
    // After the name, which may hold anything, ")" among it: state, parent, group, session, terminal.
    const char* field = strrchr(line, ')');
    if (field == nullptr || field[1] != ' ' || field[2] == '\0')
        return false;
    found.state = field[2];
    field += 3;
    const long parent = number(field);
    const long group = number(field);
    const long session = number(field);
    const long terminal = number(field);
    if (parent < 0 || group < 0 || session < 0 || terminal < 0)
        return false;
    found.parent = static_cast<pid_t>(parent);
    found.session = static_cast<pid_t>(session);
    found.terminal = static_cast<unsigned long>(terminal);
    return true;
}

// The kernel's encoding of a device's number in /proc/PID/stat.
unsigned long encoded(dev_t device)
{
    const unsigned long minor_number = minor(device);
    return (minor_number & 0xff) | (static_cast<unsigned long>(major(device)) << 8) | ((minor_number & ~0xffUL) << 12);
}

// Whether PID was started, however indirectly, by the keeper.
bool descends_from_keeper(pid_t pid)
{
    const pid_t keeper = getpid();
    process p;
    for (int depth = 0; depth < 256 && pid > 1 && read_process(pid, p); ++depth) {
        if (p.parent == keeper)
            return true;
        pid = p.parent;
    }
    return false;
}

enum class leftover { counted, killed };

// What is left of the turn whose session is SESSION: the processes of that session, and those of the keeper's
// that have tty1 as their controlling terminal (a login may start the shell in a session of its own),
// counted or killed. Gives how many there are.
int left_of_turn(pid_t session, leftover what)
{
    struct stat console {};
    const unsigned long terminal = stat(console_path, &console) == 0 ? encoded(console.st_rdev) : 0;
    DIR* processes = opendir("/proc");
    if (processes == nullptr)
        return 0;
    int left = 0;
    while (const dirent* entry = readdir(processes)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        process p;
        if (*end != '\0' || pid <= 0 || !read_process(static_cast<pid_t>(pid), p) || p.state == 'Z' ||
            p.state == 'X')
            continue;
        if (p.session != session && (terminal == 0 || p.terminal != terminal || !descends_from_keeper(static_cast<pid_t>(pid))))
            continue;
        ++left;
        if (what == leftover::killed)
            (void)kill(static_cast<pid_t>(pid), SIGKILL);
    }
    closedir(processes);
    return left;
}

// The init's stop: the turn hung up, as logging out does, where an interactive shell ignores the TERM that
// stops a service. SIGHUP goes to the session's leader, the shell that the hand-off became or the login it
// runs; once that leader ends, the kernel hangs tty1 up for what runs in it. What is still there 2 s later
// (a program that ignores the hangup) is killed, the leader's process group first, where /proc is missing.
[[noreturn]] void stop(turn& current, int signal)
{
    const pid_t session = current.pid;
    if (session != 0) {
        (void)kill(session, SIGHUP);
        (void)kill(session, SIGCONT);
        const timespec until = later(now(), kill_after);
        for (;;) {
            reap(current);
            if (current.pid == 0 && left_of_turn(session, leftover::counted) == 0)
                break;
            if (next_signal(&until) == 0) {
                // The leader's group by its number only while the leader is there to hold the number.
                if (current.pid != 0)
                    (void)kill(-session, SIGKILL);
                // Killed again at each end that comes, what was started meanwhile too, until nothing is left
                // and tty1 is free for whatever the init starts next.
                const timespec gone = later(now(), kill_after);
                do
                    reap(current);
                while ((left_of_turn(session, leftover::killed) > 0 || current.pid != 0) && next_signal(&gone) != 0);
                break;
            }
        }
    }
    end_by(signal);
}

// --- A turn ---

void tell(int report, hitch what, int error)
{
    const turn_report said {what, error};
    const ssize_t written = write(report, &said, sizeof said);
    (void)written;
}

// tty1 opened, and TAKEN as the turn's controlling terminal unless another session holds it; what is not
// so is told. Gives the descriptor, or -1.
int open_console(int report, bool& taken)
{
    // Without waiting for a carrier, where a serial line without CLOCAL stands in tty1's place; then
    // blocking again, as the program expects of its console.
    const int console = open(console_path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    taken = false;
    if (console < 0) {
        tell(report, hitch::no_console, errno);
        return -1;
    }
    (void)fcntl(console, F_SETFL, fcntl(console, F_GETFL) & ~O_NONBLOCK);
    // 0: never taken from another session, even by root.
    taken = ioctl(console, TIOCSCTTY, 0) == 0;
    if (!taken)
        tell(report, hitch::held, errno);
    return console;
}

// tty1 opened as the turn's controlling terminal, after whatever the last session left with it open has
// been hung up, and put right; or left as it is where another session holds it. Gives the descriptor, or -1.
int take_console(int report)
{
    bool taken = false;
    int console = open_console(report, taken);
    if (!taken)
        return console;
    // vhangup hangs up the caller's own terminal: every descriptor of tty1 stops working, this one too, and
    // tty1 no longer belongs to any session. The SIGHUP that it sends this session's leader is held back,
    // and dropped before PROGRAM starts.
    if (vhangup() < 0)
        complain("vhangup", errno);
    close(console);
    console = open_console(report, taken);
    if (taken) {
        put_right(console);
        end_gone_logins();
    }
    return console;
}

// The turn, in the child: tty1 taken, then PROGRAM, with every signal at its default and none held back, as
// an init starts a getty.
[[noreturn]] void run_turn(char* const program[], int report)
{
    // Never fails: a child leads no process group.
    (void)setsid();
    const int console = take_console(report);
    if (console < 0)
        _exit(unusable);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fd != console)
            (void)dup2(console, fd);
    }
    if (console > STDERR_FILENO)
        close(console);
    complaints_terminal[0] = '\0';
    // Setting SIGHUP ignored drops the one that vhangup sent.
    (void)signal(SIGHUP, SIG_IGN);
    for (int signal = 1; signal < NSIG; ++signal)
        (void)::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(program[0], program);
    const int error = errno;
    complain("cannot start", error, program[0]);
    tell(report, hitch::cannot_start, error);
    _exit(error == ENOENT ? not_found : cannot_start);
}

// Starts a turn; gives it with its process, 0 where none could start.
turn start_turn(char* const program[])
{
    turn started;
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0) {
        complain("pipe", errno);
        started.status = unusable;
        return started;
    }
    started.pid = fork();
    if (started.pid == 0) {
        close(report[0]);
        run_turn(program, report[1]);
    }
    close(report[1]);
    if (started.pid < 0) {
        complain("fork", errno);
        started.pid = 0;
        started.status = unusable;
    } else {
        // The end of the pipe comes with PROGRAM's start, or the child's end; the last word counts (held,
        // then cannot start).
        turn_report said;
        for (ssize_t n = 0; (n = read(report[0], &said, sizeof said)) != 0;) {
            if (n == sizeof said)
                started.report = said;
            else if (n < 0 && errno != EINTR)
                break;
        }
    }
    close(report[0]);
    return started;
}

// Until the turn has ended, or the init stops the keeper.
void await_end(turn& current)
{
    for (;;) {
        reap(current);
        if (current.pid == 0)
            return;
        const int signal = next_signal(nullptr);
        if (signal != SIGCHLD)
            stop(current, signal);
    }
}

// Until UNTIL, or the init stops the keeper; children that end meanwhile are waited for.
void pause_until(const timespec& until, turn& last)
{
    for (;;) {
        const int signal = next_signal(&until);
        reap(last);
        if (signal == 0)
            return;
        if (signal != SIGCHLD)
            end_by(signal);
    }
}

// After a turn that could not have tty1 or start PROGRAM, says why, and gives the time of the next one.
timespec next_start(const turn& last, const timespec& started, const char* program)
{
    const turn_report& report = last.report;
    // A hand-off started while another session held tty1 ends with status 1, unless that session let go
    // in time: then it was a turn like any other.
    if (report.what == hitch::none || (report.what == hitch::held && last.status != unusable))
        return later(started, pace);
    if (report.what == hitch::held)
        complain("cannot take /dev/tty1", report.error, "", unusable_tail);
    else if (report.what == hitch::no_console)
        complain("cannot open /dev/tty1", report.error, "", unusable_tail);
    else
        complain("cannot start", report.error, program, unusable_tail);
    return later(now(), unusable_pause);
}

// The name that opens the terminal on descriptor 2 again, into complaints_terminal, or nothing. Where /dev
// was mounted after the terminal was opened (an initramfs's /init mounts devtmpfs over the /dev/console
// that the kernel opened for it), ttyname_r finds no node that is the same file, and the name that /proc
// gives is taken if it is a node of the same device.
void name_complaints_terminal()
{
    complaints_terminal[0] = '\0';
    if (isatty(STDERR_FILENO) == 0 || ttyname_r(STDERR_FILENO, complaints_terminal, sizeof complaints_terminal) == 0)
        return;
    complaints_terminal[0] = '\0';
    struct stat opened {};
    struct stat named {};
    const ssize_t n = readlink("/proc/self/fd/2", complaints_terminal, sizeof complaints_terminal - 1);
    if (n > 0 && complaints_terminal[0] == '/') {
        complaints_terminal[n] = '\0';
        if (fstat(STDERR_FILENO, &opened) == 0 && stat(complaints_terminal, &named) == 0 &&
            S_ISCHR(named.st_mode) && named.st_rdev == opened.st_rdev)
            return;
    }
    complaints_terminal[0] = '\0';
}

// Nothing of the keeper's holds a terminal while a turn runs: SysRq-K, which kills whatever has tty1 open,
// ends the turn and not the keeper, and the turn's hangup of tty1 takes nothing of the keeper's. Descriptors
// 0 to 2 that are terminals, or closed, become /dev/null, and the terminal that the init may have made the
// keeper's own is given up.
void let_terminals_go()
{
    name_complaints_terminal();
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (null >= 0 && fd != null && (fcntl(fd, F_GETFD) < 0 || isatty(fd) != 0))
            (void)dup2(null, fd);
    }
    if (null > STDERR_FILENO)
        close(null);
    const int own = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (own < 0)
        return;
    // Letting it go sends SIGHUP to its foreground, the keeper itself.
    struct sigaction given {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGHUP, &ignore, &given);
    (void)ioctl(own, TIOCNOTTY);
    close(own);
    (void)sigaction(SIGHUP, &given, nullptr);
}

} // namespace

void complain(const char* what, int error, const char* about, const char* tail)
{
    constexpr char name[] = "zelmo-keep-tty1: ";
    constexpr char separator[] = ": ";
    int fd = STDERR_FILENO;
    if (complaints_terminal[0] != '\0') {
        // Never held up by a terminal whose output is stopped.
        fd = open(complaints_terminal, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
    }
    const char* why = strerror(error);
    const size_t about_size = strlen(about);
    iovec pieces[] = {
        {const_cast<char*>(name), sizeof name - 1},
        {const_cast<char*>(what), strlen(what)},
        {const_cast<char*>(separator), about_size > 0 ? sizeof separator - 1 : 0},
        {const_cast<char*>(about), about_size},
        {const_cast<char*>(separator), sizeof separator - 1},
        {const_cast<char*>(why), strlen(why)},
        {const_cast<char*>(tail), strlen(tail)},
        {const_cast<char*>("\n"), 1},
    };
    const ssize_t written = writev(fd, pieces, sizeof pieces / sizeof pieces[0]);
    (void)written;
    if (fd != STDERR_FILENO)
        close(fd);
}

} // namespace zelmo

int main(int argc, char* argv[])
{
    using namespace zelmo;
    const bool respawn = argc > 1 && strcmp(argv[1], "--respawn") == 0;
    char* const* program = argv + (respawn ? 2 : 1);
    if (program >= argv + argc || program[0][0] == '-') {
        const ssize_t written = write(STDERR_FILENO, usage_line, sizeof usage_line - 1);
        (void)written;
        return usage;
    }
    // Whatever the init held back is let through, so that the hangup that giving up its terminal sends
    // is dropped while ignored, not kept for later as a stop.
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    let_terminals_go();
    // A child's end is a signal to wait for, never one that the init's SIG_IGN would make the kernel drop.
    (void)signal(SIGCHLD, SIG_DFL);
    // A complaint to a log whose reader has gone is lost, and the keeper goes on.
    (void)signal(SIGPIPE, SIG_IGN);
    const sigset_t waited = waited_signals();
    (void)sigprocmask(SIG_BLOCK, &waited, nullptr);
    // What the turn leaves behind comes to the keeper, to be waited for, and killed with it at a stop.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (;;) {
        const timespec started = now();
        turn current = start_turn(program);
        await_end(current);
        if (!respawn) {
            // The turn could not say so on tty1: the init's log has it.
            if (current.report.what == hitch::no_console)
                complain("cannot open /dev/tty1", current.report.error);
            return current.status;
        }
        pause_until(next_start(current, started, program[0]), current);
    }
}
