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
#include <fstream>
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

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
    Fd other_master, other_slave; // a second terminal, for a session that controls another one
    std::string slave_path;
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
    if (uid != 0 || unshare(CLONE_NEWNS) != 0) {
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
    // A getty wants /dev/null, and keeps its records in utmp and wtmp: this machine's own stay as they are.
    if (!c.program.empty())
        bind(null_source, "/dev/null");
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
    switch (c.input) {
    case Input::pipe: given[0] = d.in_read.get(); break;
    case Input::console: given[0] = d.slave.get(); break;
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

Outcome run(const Case& c)
{
    Outcome o;
    Descriptors d;
    scratch(); // made here, not in a child
    d.slave_path = open_pseudo_terminal(d.master, d.slave);
    if (c.leads == Leads::other_terminal)
        open_pseudo_terminal(d.other_master, d.other_slave);
    fcntl(d.master.get(), F_SETFL, O_NONBLOCK);

    // Exact bytes both ways: no output processing, no echo.
    termios settings{};
    tcgetattr(d.slave.get(), &settings);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    tcsetattr(d.slave.get(), TCSANOW, &settings);
    tcgetattr(d.slave.get(), &settings);

    struct stat console{};
    fstat(d.slave.get(), &console);
    o.console_rdev = console.st_rdev;
    const unsigned long maj = major(console.st_rdev), min = minor(console.st_rdev);
    o.tty_nr = (min & 0xffU) | (maj << 8) | ((min & ~0xffUL) << 12);

    int in[2], status[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    d.in_read = high(in[0], "pipe");
    d.in_write = high(in[1], "pipe");
    if (pipe2(status, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    d.status_read = high(status[0], "pipe");
    d.status_write = high(status[1], "pipe");
    d.in_keep = high(dup(d.in_read.get()), "pipe");
    d.null_write = high(open("/dev/null", O_WRONLY | O_CLOEXEC), "/dev/null");
    d.out = high(memfd_create("out", MFD_CLOEXEC), "memfd");
    d.err = high(memfd_create("err", MFD_CLOEXEC), "memfd");
    const ScratchFile report("report");
    const ScratchFile log("log");

    o.given[0] = c.input == Input::pipe         ? fd_name(d.in_read.get())
                 : c.input == Input::write_only ? fd_name(d.null_write.get())
                                                : "console";
    o.given[1] = fd_name(d.out.get());
    o.given[2] = fd_name(d.err.get());
    if (c.descriptors_closed)
        o.given = {{0, ""}, {1, ""}, {2, ""}};
    char cwd[PATH_MAX];
    o.cwd = getcwd(cwd, sizeof cwd);

    (void)!write(d.master.get(), c.typed_ahead.data(), c.typed_ahead.size());
    if (c.output_stopped)
        tcflow(d.slave.get(), TCOOFF);
    const Process holder(c.console_held ? hold_console(d.slave.get()) : 0);
    if (holder.pid < 0)
        throw std::runtime_error("could not hand the console to another session");

    Process child(fork());
    if (child.pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (child.pid == 0)
        start_child(c, d, report.path, log.path);
    o.pid = child.pid;
    d.status_write.reset();
    d.in_read.reset();

    const std::string failed = read_all(d.status_read.get());
    bool fed = false;
    const bool typed = c.input == Input::console || c.descriptors_closed;
    auto deadline = std::chrono::steady_clock::now() + time_limit;
    int wait_status = 0;
    // With a prompt to wait for: the prompts seen, how far the console has been searched for them, the
    // answers typed, and whether the program has been told to stop.
    int prompts = 0, answered = 0;
    std::size_t searched = 0;
    bool stopping = false;
    for (;;) {
        const pid_t done = waitpid(child.pid, &wait_status, failed.empty() ? WNOHANG : 0);
        o.console += read_all(d.master.get());
        if (done == child.pid) {
            child.pid = 0;
            break;
        }
        for (std::size_t at; !c.prompt.empty() && (at = o.console.find(c.prompt, searched)) != std::string::npos;) {
            ++prompts;
            searched = at + c.prompt.size();
        }
        if (prompts > answered && !stopping) {
            if (c.wrapper.empty())
                o.rss_kib.push_back(status_kib(child.pid, "VmRSS:"));
            if (answered < c.answers) {
                (void)!write(d.master.get(), c.answer.data(), c.answer.size());
                ++answered;
                deadline = std::chrono::steady_clock::now() + time_limit;
            } else {
                if (c.wrapper.empty())
                    o.peak_at_stop_kib = status_kib(child.pid, "VmHWM:");
                kill(-child.pid, SIGTERM);
                stopping = true;
            }
        }
        // The answer goes in once the prompt is out and the hand-off waits for it, as a person types.
        if (c.prompt.empty() && !fed && !o.console.empty()) {
            fed = true;
            if (c.wrapper.empty())
                o.peak_rss_kib = peak_rss_in_read(child.pid);
            const int to = typed ? d.master.get() : d.in_write.get();
            (void)!write(to, c.answer.data(), c.answer.size());
            d.in_write.reset();
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &wait_status, 0);
            child.pid = 0;
            break;
        }
        pollfd p{d.master.get(), POLLIN, 0};
        poll(&p, 1, 20);
    }
    d.in_write.reset();
    o.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    if (!failed.empty() && failed.rfind("execve", 0) != 0)
        o.skipped = "no stand-in console here (" + failed + ")";
    else if (!failed.empty())
        throw std::runtime_error(failed);

    tcgetattr(d.slave.get(), &o.settings);
    o.settings_kept = same_settings(settings, o.settings);
    // Only now: the flag is shared with the hand-off's descriptor 0.
    fcntl(d.in_keep.get(), F_SETFL, O_NONBLOCK);
    o.unread = read_all(d.in_keep.get());
    lseek(d.out.get(), 0, SEEK_SET);
    lseek(d.err.get(), 0, SEEK_SET);
    o.out = read_all(d.out.get());
    o.err = read_all(d.err.get());
    o.probe = parse_report(read_file(report.path));
    o.log = read_file(log.path);
    return o;
}

} // namespace stand_in
