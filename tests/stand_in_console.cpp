// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#include "stand_in_console.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace stand_in {
namespace {

namespace fs = std::filesystem;

constexpr auto time_limit = std::chrono::seconds(10);

// Owns a descriptor: closed however the run ends, an exception included.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Keeps our own descriptors clear of 0-2 (ctest may start us with any of them closed) and out of
// every child that does not ask for them.
Fd high(int fd, const char* what)
{
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), what);
    const Fd given(fd);
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (moved < 0)
        throw std::system_error(errno, std::generic_category(), what);
    return Fd(moved);
}

std::string read_all(int fd)
{
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// By read(2): a stream would throw where the file of a process that has just ended fails to read.
std::string read_file(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string bytes = read_all(fd);
    close(fd);
    return bytes;
}

std::string fd_name(int fd)
{
    char target[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// A folder of this test process's own, for the stand-in shells and the files that a run fills in; it
// goes at the end of the process. One left behind by a process that was killed goes with the next.
struct Scratch {
    static constexpr char stem[] = "zelmo-stand-in-";
    fs::path dir;

    Scratch()
    {
        const fs::path temp = fs::temp_directory_path();
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(temp, ignored)) {
            const std::string name = entry.path().filename();
            if (name.rfind(stem, 0) != 0)
                continue;
            const long owner = std::strtol(name.c_str() + sizeof stem - 1, nullptr, 10);
            if (owner > 0 && kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH)
                fs::remove_all(entry.path(), ignored);
        }
        dir = temp / (stem + std::to_string(getpid()));
        fs::remove_all(dir, ignored);
        fs::create_directory(dir);
        lay_stand_in_shells(dir / "bin");
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // The folder laid over /bin.
    static void lay_stand_in_shells(const fs::path& bin)
    {
        fs::create_directory(bin);
        for (const char* name : {"shel", "other-shell", "with space"})
            fs::copy_file(PROBE_PATH, bin / name);
        fs::copy_file(PROBE_PATH, bin / fs::path(long_path()).filename());
        fs::copy_file(PROBE_PATH, bin / "not-executable");
        fs::permissions(bin / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
        fs::create_directory(bin / "a-directory");
        fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
};

const fs::path& scratch()
{
    static const Scratch folder;
    return folder.dir;
}

// A file of one run in the scratch folder, removed however the run ends.
struct ScratchFile {
    std::string path;

    explicit ScratchFile(const char* stem)
    {
        static unsigned made = 0;
        path = scratch() / (std::string(stem) + "-" + std::to_string(++made));
        const Fd created(open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
        if (created.get() < 0)
            throw std::system_error(errno, std::generic_category(), path);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() { std::remove(path.c_str()); }
};

std::map<std::string, std::string> parse_report(const std::string& text)
{
    std::map<std::string, std::string> report;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        report[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return report;
}

void write_file(const char* path, const std::string& text)
{
    const Fd fd(open(path, O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0 || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::system_error(errno, std::generic_category(), path);
}

struct Descriptors {
    Fd master, slave;
    Fd in_read, in_write, in_keep; // the pipe, and our copy of its read end
    Fd null_write, out, err, status_read, status_write;
    // Where the child says which mount namespace it made, and waits until this process holds it: a
    // namespace's number is another's once it has gone.
    Fd namespace_here, namespace_there;
    Fd other_master, other_slave; // a second terminal, for a session that controls another one
    std::string slave_path;
};

// What the child tells of the namespaces it made: its mount namespace, by the number of its inode, and
// whether it had to make a user namespace for it.
struct Made {
    ino_t mounts = 0;
    bool user_namespace = false;
};

// Tells the parent what failed in the child, and ends the child.
[[noreturn]] void fail(int status_fd, const std::string& what)
{
    const std::string message = what + ": " + std::strerror(errno);
    (void)!write(status_fd, message.data(), message.size());
    _exit(111);
}

// Runs in the child: a private mount namespace with the stand-in console and shells, descriptors 0-2
// as the case wants, then the hand-off. Says on the status pipe what failed, if anything does.
[[noreturn]] void start_child(const Case& c, const Descriptors& d, const std::string& report_path,
                              const std::string& log_path)
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // Root without CAP_SYS_ADMIN (as in many containers) gets a mount namespace the way everyone else
    // does: inside a user namespace of its own.
    Made made;
    if (uid != 0 || unshare(CLONE_NEWNS) != 0) {
        made.user_namespace = true;
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            fail(d.status_write.get(), "unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        try {
            write_file("/proc/self/setgroups", "deny");
            write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        } catch (const std::system_error& e) {
            errno = e.code().value();
            fail(d.status_write.get(), e.what());
        }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail(d.status_write.get(), "making mounts private");

    const std::string bin = fs::canonical("/bin");
    const std::string lower = "lowerdir=" + (scratch() / "bin").string() + ":" + bin;
    if (mount("overlay", bin.c_str(), "overlay", MS_RDONLY, lower.c_str()) != 0)
        fail(d.status_write.get(), "overlay over " + bin);

    // A /dev of our own: the console when the case has one, and where the stand-in shell reports.
    // What goes into it is opened first: a bind takes its source from this namespace's mounts only.
    const int console_source = open(d.slave_path.c_str(), O_PATH | O_CLOEXEC);
    const int report_source = open(report_path.c_str(), O_PATH | O_CLOEXEC);
    const int null_source = open("/dev/null", O_PATH | O_CLOEXEC);
    const int tty_source = open("/dev/tty", O_PATH | O_CLOEXEC);
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
        fail(d.status_write.get(), "tmpfs over /dev");
    const auto bind = [&](int source, const char* target) {
        const int made = open(target, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        close(made);
        if (source < 0 || made < 0 ||
            mount(("/proc/self/fd/" + std::to_string(source)).c_str(), target, nullptr, MS_BIND,
                  nullptr) != 0)
            fail(d.status_write.get(), std::string("binding ") + target);
    };
    bind(report_source, "/dev/probe");
    if (!c.no_console)
        bind(console_source, "/dev/tty1");
    // A getty and the keeper want /dev/null and /dev/tty (each process's own terminal), as every system
    // has them. A getty keeps its records in utmp and wtmp: this machine's own stay as they are.
    bind(null_source, "/dev/null");
    bind(tty_source, "/dev/tty");
    if (!c.records.empty()) {
        // Both opened before either is bound, which could hide the other (a TMPDIR in /run).
        const int run_source = open((c.records + "/run").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int log_source = open((c.records + "/log").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (const auto& [source, target] :
             {std::pair{run_source, "/var/run"}, std::pair{log_source, "/var/log"}}) {
            std::error_code error;
            const std::string folder = fs::canonical(target, error);
            if (error)
                errno = error.value();
            if (source < 0 || error ||
                mount(("/proc/self/fd/" + std::to_string(source)).c_str(), folder.c_str(), nullptr, MS_BIND,
                      nullptr) != 0)
                fail(d.status_write.get(), std::string("binding over ") + target);
        }
    } else if (!c.program.empty()) {
        for (const char* records : {"/run", "/var/log"})
            if (mount("tmpfs", records, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
                fail(d.status_write.get(), std::string("tmpfs over ") + records);
    }

    struct stat mounts {};
    if (stat("/proc/self/ns/mnt", &mounts) != 0)
        fail(d.status_write.get(), "the mount namespace");
    made.mounts = mounts.st_ino;
    char held = 0;
    if (write(d.namespace_there.get(), &made, sizeof made) != static_cast<ssize_t>(sizeof made) ||
        read(d.namespace_there.get(), &held, 1) != 1)
        fail(d.status_write.get(), "handing over the mount namespace");

    switch (c.leads) {
    case Leads::nothing: break;
    case Leads::group:
        if (setpgid(0, 0) != 0)
            fail(d.status_write.get(), "setpgid");
        break;
    case Leads::session:
    case Leads::console:
    case Leads::other_terminal: {
        if (setsid() < 0)
            fail(d.status_write.get(), "setsid");
        const int terminal = c.leads == Leads::console ? d.slave.get() : d.other_slave.get();
        if (c.leads != Leads::session && ioctl(terminal, TIOCSCTTY, 0) != 0)
            fail(d.status_write.get(), "taking a controlling terminal");
        break;
    }
    }

    int given[3] = {-1, d.out.get(), d.err.get()};
    int console = d.slave.get();
    if (c.output_on_console) {
        console = open("/dev/tty1", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (console < 0)
            fail(d.status_write.get(), "opening /dev/tty1");
        given[1] = given[2] = console;
    }
    switch (c.input) {
    case Input::pipe: given[0] = d.in_read.get(); break;
    case Input::console: given[0] = console; break;
    case Input::write_only: given[0] = d.null_write.get(); break;
    }
    for (int fd = 0; fd < 3; ++fd) {
        const int from = c.descriptors_closed ? -1 : given[fd];
        if (from < 0 ? close(fd) != 0 && errno != EBADF : dup2(from, fd) != fd)
            fail(d.status_write.get(), "descriptor " + std::to_string(fd));
    }
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    std::vector<std::string> arguments = c.arguments;
    std::string program = c.program.empty() ? HANDOFF_PATH : c.program;
    if (!c.wrapper.empty()) {
        arguments = c.wrapper;
        for (auto& a : arguments)
            if (const auto at = a.find("{log}"); at != std::string::npos)
                a.replace(at, 5, log_path);
        arguments.push_back(program);
        if (!c.program.empty())
            arguments.insert(arguments.end(), c.arguments.begin() + 1, c.arguments.end());
        program = arguments.front();
    }
    std::vector<char*> argv;
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = c.environment;
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    fail(d.status_write.get(), "execve " + program);
}

// A process of ours, killed and reaped however the run ends unless it was reaped before.
struct Process {
    pid_t pid = 0;
    Process() = default;
    explicit Process(pid_t started) : pid(started) {}
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Another session that takes the console as its controlling terminal and keeps it until killed.
pid_t hold_console(int slave)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t holder = fork();
    if (holder == 0) {
        if (setsid() >= 0 && ioctl(slave, TIOCSCTTY, 0) == 0)
            (void)!write(ready[1], "x", 1);
        // The console stays ours without a descriptor; holding the test's pipes would stall it.
        close_range(0, ~0U, 0);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte;
    const bool held = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!held && holder > 0) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        return -1;
    }
    return holder;
}

bool has_ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

// The figure in kB that `pid`'s status gives on the line that starts with `field`, or 0.
long status_kib(pid_t pid, const std::string& field)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(field.size()));
    return 0;
}

// Waits (briefly) until `pid` sits in a read system call, or has ended, and returns its peak resident
// memory so far.
long peak_rss_in_read(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    for (int tries = 0; tries < 200 && !has_ended(pid) && read_file(proc + "/syscall").rfind("0 ", 0) != 0;
         ++tries)
        usleep(5000);
    return status_kib(pid, "VmHWM:");
}

// Opens a fresh pseudo-terminal, neither end becoming anyone's controlling terminal, and returns the
// path of its slave.
std::string open_pseudo_terminal(Fd& master, Fd& slave)
{
    master = high(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "pseudo-terminal");
    if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0)
        throw std::system_error(errno, std::generic_category(), "pseudo-terminal");
    std::string path = ptsname(master.get());
    slave = high(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC), "pseudo-terminal");
    return path;
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// A call as strace writes it, "[PID ]NAME(FIRST, ...": its name and first argument, if the line is one. By
// hand rather than with <regex>, which takes longer to compile than all the rest of this file.
bool call_in(const std::string& line, std::string& name, std::string& first)
{
    const auto is = [&line](std::size_t i, auto test) {
        return i < line.size() && test(static_cast<unsigned char>(line[i]));
    };
    std::size_t digits = 0, blanks;
    while (is(digits, ::isdigit))
        ++digits;
    for (blanks = digits; is(blanks, ::isspace);)
        ++blanks;
    const std::size_t start = digits > 0 && blanks > digits ? blanks : 0;
    std::size_t end = start;
    while (is(end, [](unsigned char c) { return std::isalnum(c) || c == '_'; }))
        ++end;
    if (end == start || end >= line.size() || line[end] != '(')
        return false;
    name = line.substr(start, end - start);
    first = line.substr(end + 1, line.find_first_of(",)", end + 1) - (end + 1));
    return true;
}

} // namespace

std::vector<std::string> calls_between(const std::string& log, const std::string& from, const std::string& to)
{
    std::istringstream lines(log);
    std::vector<std::string> calls;
    std::string name, first;
    for (std::string line; std::getline(lines, line);) {
        if (!call_in(line, name, first) || (calls.empty() && name != from))
            continue;
        calls.push_back(name);
        // `to` may name the first argument too, as "read(0".
        if (calls.size() > 1 && (name == to || name + "(" + first == to))
            break;
    }
    return calls;
}

std::string long_path()
{
    return "/bin/" + std::string(122, 'L');
}

// Everything of one run: the console's two ends, the pipes and files it is given, the program's process and
// the other session's that holds the console, where one does.
struct Live::State {
    using clock = Live::clock;

    Descriptors d;
    const ScratchFile report{"report"};
    const ScratchFile log{"log"};
    Process holder;
    Process child;
    pid_t program = 0; // the child's process, kept once it has been waited for
    termios start_settings{};
    Made made;
    Fd mounts; // the stand-in's mount namespace, held
    std::string failed; // what the child said went wrong before it could start the program
    std::string skipped;
    std::string console;
    std::string given[3];
    unsigned long tty_nr = 0, console_rdev = 0;
    int status = -1;
    int signalled = 0;
    bool ended = false;
    clock::time_point ended_at;

    explicit State(const Case& c)
    {
        scratch(); // made here, not in a child
        d.slave_path = open_pseudo_terminal(d.master, d.slave);
        if (c.leads == Leads::other_terminal)
            open_pseudo_terminal(d.other_master, d.other_slave);
        fcntl(d.master.get(), F_SETFL, O_NONBLOCK);

        // Exact bytes both ways: no output processing, no echo.
        tcgetattr(d.slave.get(), &start_settings);
        start_settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        start_settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        tcsetattr(d.slave.get(), TCSANOW, &start_settings);
        tcgetattr(d.slave.get(), &start_settings);

        struct stat slave{};
        fstat(d.slave.get(), &slave);
        console_rdev = slave.st_rdev;
        const unsigned long maj = major(slave.st_rdev), min = minor(slave.st_rdev);
        tty_nr = (min & 0xffU) | (maj << 8) | ((min & ~0xffUL) << 12);

        int in[2], status_pipe[2], made_pair[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(status_pipe, O_CLOEXEC) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, made_pair) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        d.in_read = high(in[0], "pipe");
        d.in_write = high(in[1], "pipe");
        d.status_read = high(status_pipe[0], "pipe");
        d.status_write = high(status_pipe[1], "pipe");
        d.namespace_here = high(made_pair[0], "socket");
        d.namespace_there = high(made_pair[1], "socket");
        d.in_keep = high(dup(d.in_read.get()), "pipe");
        d.null_write = high(open("/dev/null", O_WRONLY | O_CLOEXEC), "/dev/null");
        d.out = high(memfd_create("out", MFD_CLOEXEC), "memfd");
        d.err = high(memfd_create("err", MFD_CLOEXEC), "memfd");

        given[0] = c.input == Input::pipe         ? fd_name(d.in_read.get())
                   : c.input == Input::write_only ? fd_name(d.null_write.get())
                                                  : "console";
        given[1] = fd_name(d.out.get());
        given[2] = fd_name(d.err.get());

        (void)!write(d.master.get(), c.typed_ahead.data(), c.typed_ahead.size());
        if (c.output_stopped)
            tcflow(d.slave.get(), TCOOFF);
        holder.pid = c.console_held ? hold_console(d.slave.get()) : 0;
        if (holder.pid < 0)
            throw std::runtime_error("could not hand the console to another session");

        child.pid = fork();
        if (child.pid < 0)
            throw std::system_error(errno, std::generic_category(), "fork");
        if (child.pid == 0)
            start_child(c, d, report.path, log.path);
        program = child.pid;
        d.status_write.reset();
        d.namespace_there.reset();
        d.in_read.reset();

        // The namespace held before the child goes on, so that what runs in it can be told by it.
        if (read(d.namespace_here.get(), &made, sizeof made) == static_cast<ssize_t>(sizeof made)) {
            mounts = Fd(open(("/proc/" + std::to_string(child.pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
            struct stat held{};
            if (mounts.get() < 0 || fstat(mounts.get(), &held) != 0 || held.st_ino != made.mounts)
                made.mounts = 0;
            (void)send(d.namespace_here.get(), "x", 1, MSG_NOSIGNAL);
        } else {
            made = Made{};
        }
        d.namespace_here.reset();
        failed = read_all(d.status_read.get());
        if (failed.empty())
            return;
        int wait_status = 0;
        waitpid(child.pid, &wait_status, 0);
        child.pid = 0;
        end_with(wait_status);
        if (failed.rfind("execve", 0) == 0)
            throw std::runtime_error(failed);
        skipped = "no stand-in console here (" + failed + ")";
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Whatever is left in the stand-in's namespace, killed, the program first: the keeper's turns and what
    // they left behind outlive it where it is killed.
    ~State()
    {
        end_now();
        for (int round = 0; round < 200; ++round) {
            const std::vector<pid_t> left = processes();
            if (left.empty())
                break;
            for (const pid_t pid : left)
                kill(pid, SIGKILL);
            usleep(10'000);
        }
    }

    void end_now()
    {
        if (child.pid <= 0)
            return;
        kill(child.pid, SIGKILL);
        int wait_status = 0;
        waitpid(child.pid, &wait_status, 0);
        child.pid = 0;
        if (!ended) {
            end_with(wait_status);
        }
    }

    void end_with(int wait_status)
    {
        ended = true;
        ended_at = clock::now();
        status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        signalled = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    }

    // What came on the console, and whether the program has ended.
    void look()
    {
        console += read_all(d.master.get());
        if (ended || child.pid <= 0)
            return;
        int wait_status = 0;
        if (waitpid(child.pid, &wait_status, WNOHANG) != child.pid)
            return;
        child.pid = 0;
        end_with(wait_status);
        console += read_all(d.master.get());
    }

    // A moment's wait for the console. With no descriptor of its own end open anywhere (between a hangup
    // and the next open), the master reads nothing and polls as hung up at once: then it is a plain wait.
    void pause() const
    {
        pollfd p{d.master.get(), POLLIN, 0};
        if (poll(&p, 1, 10) > 0 && (p.revents & POLLIN) == 0)
            usleep(10'000);
    }

    bool await(const std::function<bool()>& done, clock::duration limit)
    {
        const auto deadline = clock::now() + limit;
        for (;;) {
            look();
            if (done())
                return true;
            if (clock::now() > deadline)
                return false;
            pause();
        }
    }

    std::vector<pid_t> processes() const
    {
        std::vector<pid_t> found;
        if (made.mounts == 0)
            return found;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
            const std::string name = entry.path().filename();
            char* end = nullptr;
            const long pid = std::strtol(name.c_str(), &end, 10);
            struct stat mounts{};
            Stat st;
            if (*end != '\0' || pid <= 0 || pid == getpid() ||
                stat(("/proc/" + name + "/ns/mnt").c_str(), &mounts) != 0 || mounts.st_ino != made.mounts ||
                !stat_of(static_cast<pid_t>(pid), st) || st.state == 'Z' || st.state == 'X')
                continue;
            found.push_back(static_cast<pid_t>(pid));
        }
        return found;
    }

    termios settings() const
    {
        termios now{};
        const Fd slave(open(d.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (slave.get() >= 0)
            tcgetattr(slave.get(), &now);
        return now;
    }
};

Live::Live(const Case& c) : state_(std::make_unique<State>(c)) {}

Live::~Live() = default;

const std::string& Live::skipped() const
{
    return state_->skipped;
}

pid_t Live::pid() const
{
    return state_->program;
}

pid_t Live::holder() const
{
    return state_->holder.pid;
}

unsigned long Live::tty_nr() const
{
    return state_->tty_nr;
}

unsigned long Live::console_rdev() const
{
    return state_->console_rdev;
}

bool Live::in_user_namespace() const
{
    return state_->made.user_namespace;
}

bool Live::await(const std::function<bool()>& done, clock::duration limit)
{
    return state_->await(done, limit);
}

bool Live::await_console(const std::string& text, int count, clock::duration limit)
{
    const std::string& seen = state_->console;
    return await(
        [&] {
            int found = 0;
            for (auto at = seen.find(text); at != std::string::npos; at = seen.find(text, at + text.size()))
                ++found;
            return found >= count;
        },
        limit);
}

bool Live::await_end(clock::duration limit)
{
    return await([this] { return state_->ended; }, limit);
}

void Live::type(const std::string& keys)
{
    (void)!write(state_->d.master.get(), keys.data(), keys.size());
}

void Live::signal(int number)
{
    // Never once it has been waited for: its number may be another's by then.
    if (state_->child.pid > 0)
        kill(state_->child.pid, number);
}

void Live::secure_attention_key()
{
    // The master tells the session of its other end.
    pid_t session = 0;
    if (ioctl(state_->d.master.get(), TIOCGSID, &session) != 0)
        session = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        char* end = nullptr;
        const long pid = std::strtol(entry.path().filename().c_str(), &end, 10);
        Stat st;
        if (*end != '\0' || pid <= 0 || pid == getpid() || !stat_of(static_cast<pid_t>(pid), st))
            continue;
        if ((session > 0 && st.session == session) || st.tty_nr == state_->tty_nr ||
            !descriptors_of(static_cast<pid_t>(pid), state_->console_rdev).empty())
            kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

const std::string& Live::console()
{
    state_->look();
    return state_->console;
}

namespace {

std::string whole(int fd)
{
    std::string bytes;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n <= 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

} // namespace

std::string Live::out() const
{
    return whole(state_->d.out.get());
}

std::string Live::err() const
{
    return whole(state_->d.err.get());
}

std::string Live::report() const
{
    return read_file(state_->report.path);
}

std::string Live::log() const
{
    return read_file(state_->log.path);
}

bool Live::ended() const
{
    return state_->ended;
}

int Live::status() const
{
    return state_->status;
}

int Live::signalled() const
{
    return state_->signalled;
}

Live::clock::time_point Live::ended_at() const
{
    return state_->ended_at;
}

termios Live::settings() const
{
    return state_->settings();
}

std::vector<pid_t> Live::processes() const
{
    return state_->processes();
}

bool stat_of(pid_t pid, Stat& found)
{
    const std::string line = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos)
        return false;
    std::istringstream fields(line.substr(name_end + 1));
    fields >> found.state >> found.parent >> found.group >> found.session >> found.tty_nr;
    return !fields.fail();
}

std::vector<int> descriptors_of(pid_t pid, unsigned long device)
{
    std::vector<int> found;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        struct stat file{};
        if (stat(entry.path().c_str(), &file) == 0 && S_ISCHR(file.st_mode) && file.st_rdev == device)
            found.push_back(std::stoi(entry.path().filename()));
    }
    return found;
}

std::vector<std::string> values(const std::string& report, const std::string& key)
{
    std::vector<std::string> found;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + " ", 0) == 0)
            found.push_back(line.substr(key.size() + 1));
    }
    return found;
}

Outcome run(const Case& c)
{
    Outcome o;
    Live::State s(c);
    o.console_rdev = s.console_rdev;
    o.tty_nr = s.tty_nr;
    o.given = {{0, s.given[0]}, {1, s.given[1]}, {2, s.given[2]}};
    if (c.descriptors_closed)
        o.given = {{0, ""}, {1, ""}, {2, ""}};
    char cwd[PATH_MAX];
    o.cwd = getcwd(cwd, sizeof cwd);
    o.pid = s.program;
    o.skipped = s.skipped;
    o.in_user_namespace = s.made.user_namespace;

    bool fed = false;
    const bool typed = c.input == Input::console || c.descriptors_closed || c.types_on_console;
    // For a program that asks again and again: the prompts seen, how far the console has been searched for
    // them, and the answers typed, each within a time limit of its own.
    int prompts = 0;
    int answered = 0;
    std::size_t searched = 0;
    const auto next_prompt = [&] {
        for (std::size_t at; (at = s.console.find(c.prompt, searched)) != std::string::npos;) {
            ++prompts;
            searched = at + c.prompt.size();
        }
        return s.ended || prompts > answered;
    };
    while (!c.prompt.empty() && s.await(next_prompt, time_limit) && !s.ended) {
        if (c.wrapper.empty())
            o.rss_kib.push_back(status_kib(s.child.pid, "VmRSS:"));
        if (answered == c.answers) {
            if (c.wrapper.empty())
                o.peak_at_stop_kib = status_kib(s.child.pid, "VmHWM:");
            kill(-s.child.pid, SIGTERM);
            break;
        }
        (void)!write(s.d.master.get(), c.answer.data(), c.answer.size());
        ++answered;
    }
    // The answer goes in once the prompt is out and the hand-off waits for it, as a person types.
    s.await(
        [&] {
            if (c.prompt.empty() && !fed && !s.ended && !s.console.empty()) {
                fed = true;
                if (c.wrapper.empty())
                    o.peak_rss_kib = peak_rss_in_read(s.child.pid);
                const int to = typed ? s.d.master.get() : s.d.in_write.get();
                (void)!write(to, c.answer.data(), c.answer.size());
                s.d.in_write.reset();
            }
            return s.ended;
        },
        time_limit);
    s.end_now();
    s.d.in_write.reset();
    o.status = s.status;
    o.console = s.console;

    o.settings = s.settings();
    o.settings_kept = same_settings(s.start_settings, o.settings);
    // Only now: the flag is shared with the hand-off's descriptor 0.
    fcntl(s.d.in_keep.get(), F_SETFL, O_NONBLOCK);
    o.unread = read_all(s.d.in_keep.get());
    o.out = whole(s.d.out.get());
    o.err = whole(s.d.err.get());
    o.probe = parse_report(read_file(s.report.path));
    o.log = read_file(s.log.path);
    return o;
}

} // namespace stand_in
