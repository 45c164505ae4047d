#include "stand_in_console.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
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

// Keeps our own descriptors clear of 0-2 (ctest may start us with any of them closed) and out of
// every child that does not ask for them.
int high(int fd)
{
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return moved;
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

std::string temp_path(const char* stem)
{
    std::string path = fs::temp_directory_path() / (std::string(stem) + "-XXXXXX");
    const int fd = mkstemp(path.data());
    close(fd);
    return path;
}

// The folder laid over /bin, made once a test process and removed at its end.
struct StandInBin {
    fs::path dir;
    StandInBin()
    {
        std::string templ = fs::temp_directory_path() / "zelmo-bin-XXXXXX";
        dir = mkdtemp(templ.data());
        for (const char* name : {"shel", "other-shell", "with space"})
            fs::copy_file(PROBE_PATH, dir / name);
        fs::copy_file(PROBE_PATH, dir / fs::path(long_path()).filename());
        fs::copy_file(PROBE_PATH, dir / "not-executable");
        fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
        fs::create_directory(dir / "a-directory");
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    ~StandInBin()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

const fs::path& stand_in_bin()
{
    static const StandInBin bin;
    return bin.dir;
}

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
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::system_error(errno, std::generic_category(), path);
    close(fd);
}

struct Descriptors {
    int master = -1, slave = -1;
    int in_read = -1, in_write = -1, in_keep = -1; // the pipe, and our copy of its read end
    int null_write = -1, out = -1, err = -1, status_read = -1, status_write = -1;
    std::string slave_path, report_path;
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
[[noreturn]] void start_child(const Case& c, const Descriptors& d, const std::string& log_path)
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            fail(d.status_write, "unshare(CLONE_NEWNS)");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            fail(d.status_write, "unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        try {
            write_file("/proc/self/setgroups", "deny");
            write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        } catch (const std::system_error& e) {
            errno = e.code().value();
            fail(d.status_write, e.what());
        }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail(d.status_write, "making mounts private");

    const std::string bin = fs::canonical("/bin");
    const std::string lower = "lowerdir=" + stand_in_bin().string() + ":" + bin;
    if (mount("overlay", bin.c_str(), "overlay", MS_RDONLY, lower.c_str()) != 0)
        fail(d.status_write, "overlay over " + bin);

    // A /dev of our own: the console when the case has one, and where the stand-in shell reports.
    // What goes into it is opened first: a bind takes its source from this namespace's mounts only.
    const int console_source = open(d.slave_path.c_str(), O_PATH | O_CLOEXEC);
    const int report_source = open(d.report_path.c_str(), O_PATH | O_CLOEXEC);
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
        fail(d.status_write, "tmpfs over /dev");
    const auto bind = [&](int source, const char* target) {
        const int made = open(target, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        close(made);
        if (source < 0 || made < 0 ||
            mount(("/proc/self/fd/" + std::to_string(source)).c_str(), target, nullptr, MS_BIND,
                  nullptr) != 0)
            fail(d.status_write, std::string("binding ") + target);
    };
    bind(report_source, "/dev/probe");
    if (!c.no_console)
        bind(console_source, "/dev/tty1");

    if (c.group_leader && setpgid(0, 0) != 0)
        fail(d.status_write, "setpgid");

    int given[3] = {-1, d.out, d.err};
    switch (c.input) {
    case Input::pipe: given[0] = d.in_read; break;
    case Input::console: given[0] = d.slave; break;
    case Input::write_only: given[0] = d.null_write; break;
    }
    for (int fd = 0; fd < 3; ++fd) {
        const int from = c.descriptors_closed ? -1 : given[fd];
        if (from < 0 ? close(fd) != 0 && errno != EBADF : dup2(from, fd) != fd)
            fail(d.status_write, "descriptor " + std::to_string(fd));
    }
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    std::vector<std::string> arguments = c.arguments;
    std::string program = HANDOFF_PATH;
    if (!c.wrapper.empty()) {
        arguments = c.wrapper;
        for (auto& a : arguments)
            if (const auto at = a.find("{log}"); at != std::string::npos)
                a.replace(at, 5, log_path);
        arguments.emplace_back(HANDOFF_PATH);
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
    fail(d.status_write, "execve " + program);
}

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

// Waits (briefly) until `pid` sits in a read system call, and returns its peak resident memory so far.
long peak_rss_in_read(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    for (int tries = 0; tries < 200 && read_file(proc + "/syscall").rfind("0 ", 0) != 0; ++tries)
        usleep(5000);
    std::istringstream status(read_file(proc + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

} // namespace

std::vector<std::string> calls_between(const std::string& log, const std::string& from, const std::string& to)
{
    std::istringstream lines(log);
    const std::regex call(R"(^(?:\d+\s+)?(\w+)\()");
    std::vector<std::string> calls;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call) || (calls.empty() && m[1] != from))
            continue;
        calls.push_back(m[1]);
        if (calls.size() > 1 && m[1] == to)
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
    stand_in_bin(); // made here, not in a child
    d.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (d.master < 0 || grantpt(d.master) != 0 || unlockpt(d.master) != 0)
        throw std::system_error(errno, std::generic_category(), "pseudo-terminal");
    d.master = high(d.master);
    d.slave_path = ptsname(d.master);
    d.slave = high(open(d.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    fcntl(d.master, F_SETFL, O_NONBLOCK);

    // Exact bytes both ways: no output processing, no echo.
    termios settings{};
    tcgetattr(d.slave, &settings);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    tcsetattr(d.slave, TCSANOW, &settings);
    tcgetattr(d.slave, &settings);

    struct stat console{};
    fstat(d.slave, &console);
    o.console_rdev = console.st_rdev;
    const unsigned long maj = major(console.st_rdev), min = minor(console.st_rdev);
    o.tty_nr = (min & 0xffU) | (maj << 8) | ((min & ~0xffUL) << 12);

    int in[2], status[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    d.in_read = high(in[0]);
    d.in_write = high(in[1]);
    d.in_keep = fcntl(d.in_read, F_DUPFD_CLOEXEC, 10);
    d.status_read = high(status[0]);
    d.status_write = high(status[1]);
    d.null_write = high(open("/dev/null", O_WRONLY | O_CLOEXEC));
    d.out = high(memfd_create("out", MFD_CLOEXEC));
    d.err = high(memfd_create("err", MFD_CLOEXEC));
    d.report_path = temp_path("zelmo-probe");
    const std::string log_path = temp_path("zelmo-log");

    o.given[0] = c.input == Input::pipe         ? fd_name(d.in_read)
                 : c.input == Input::write_only ? fd_name(d.null_write)
                                                : "console";
    o.given[1] = fd_name(d.out);
    o.given[2] = fd_name(d.err);
    if (c.descriptors_closed)
        o.given = {{0, ""}, {1, ""}, {2, ""}};
    char cwd[PATH_MAX];
    o.cwd = getcwd(cwd, sizeof cwd);

    const pid_t holder = c.console_held ? hold_console(d.slave) : 0;
    if (holder < 0)
        throw std::runtime_error("could not hand the console to another session");

    const pid_t child = fork();
    if (child == 0)
        start_child(c, d, log_path);
    o.pid = child;
    close(d.status_write);
    close(d.in_read);

    const std::string failed = read_all(d.status_read);
    bool fed = false;
    const bool typed = c.input == Input::console || c.descriptors_closed;
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    int wait_status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &wait_status, failed.empty() ? WNOHANG : 0);
        o.console += read_all(d.master);
        if (done == child)
            break;
        // The answer goes in once the prompt is out and the hand-off waits for it, as a person types.
        if (!fed && !o.console.empty()) {
            fed = true;
            if (c.wrapper.empty())
                o.peak_rss_kib = peak_rss_in_read(child);
            const int to = typed ? d.master : d.in_write;
            (void)!write(to, c.answer.data(), c.answer.size());
            close(d.in_write);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &wait_status, 0);
            break;
        }
        pollfd p{d.master, POLLIN, 0};
        poll(&p, 1, 20);
    }
    if (!fed)
        close(d.in_write);
    o.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    if (!failed.empty() && failed.rfind("execve", 0) != 0)
        o.skipped = "no stand-in console here (" + failed + ")";
    else if (!failed.empty())
        throw std::runtime_error(failed);

    if (holder > 0) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    termios after{};
    tcgetattr(d.slave, &after);
    o.settings_kept = same_settings(settings, after);
    // Only now: the flag is shared with the hand-off's descriptor 0.
    fcntl(d.in_keep, F_SETFL, O_NONBLOCK);
    o.unread = read_all(d.in_keep);
    lseek(d.out, 0, SEEK_SET);
    lseek(d.err, 0, SEEK_SET);
    o.out = read_all(d.out);
    o.err = read_all(d.err);
    o.probe = parse_report(read_file(d.report_path));
    o.log = read_file(log_path);
    std::remove(d.report_path.c_str());
    std::remove(log_path.c_str());
    for (int fd : {d.master, d.slave, d.in_keep, d.null_write, d.out, d.err, d.status_read})
        close(fd);
    return o;
}

} // namespace stand_in
