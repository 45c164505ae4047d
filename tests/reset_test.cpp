// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// zelmo-reset-tty1 before the real hand-off, on a stand-in console. A pseudo-terminal has no keyboard or
// screen of its own: what the program does to a virtual console's is shown by the boots.

#include "stand_in_test.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

namespace {

using stand_in::at;
using stand_in::Case;
using stand_in::Input;
using stand_in::Leads;

using namespace std::string_literals;
namespace fs = std::filesystem;

// A folder of this test's own, with run/ and log/, for the stand-in's /var/run and /var/log, gone with it.
// Named as the stand-in's own scratch folders are, so that one left by a test that was killed goes with the
// next run, as theirs do.
struct RecordsFolder {
    fs::path path;

    RecordsFolder()
    {
        std::string name =
            (fs::temp_directory_path() / ("zelmo-stand-in-" + std::to_string(getpid()) + "-records-XXXXXX")).string();
        if (mkdtemp(name.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), name);
        path = name;
        fs::create_directory(path / "run");
        fs::create_directory(path / "log");
    }
    RecordsFolder(const RecordsFolder&) = delete;
    RecordsFolder& operator=(const RecordsFolder&) = delete;
    ~RecordsFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// A case with login records of its own, empty where it lays none, so that this machine's utmp and wtmp
// stay as they are.
Case own_records(Case c)
{
    static const RecordsFolder none;
    if (c.records.empty())
        c.records = none.path;
    return c;
}

Case reset_first(Case c)
{
    if (c.wrapper.empty())
        c.wrapper = {RESET_PATH};
    return own_records(std::move(c));
}

// A console as it starts: the line settings of a fresh console, whatever the last program left.
void expect_sane(const termios& line)
{
    EXPECT_EQ(line.c_iflag & ~IUTF8, tcflag_t(ICRNL | IXON));
    EXPECT_EQ(line.c_oflag, tcflag_t(OPOST | ONLCR));
    EXPECT_EQ(line.c_lflag, tcflag_t(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN));
    EXPECT_TRUE(line.c_cflag & CREAD);
    EXPECT_EQ(line.c_cc[VINTR], 3);
    EXPECT_EQ(line.c_cc[VERASE], 0177);
    EXPECT_EQ(line.c_cc[VMIN], 1);
}

struct Spoiled {
    const char* name;
    Case c;
    std::string shell;
    bool by_a_shell = false; // a shell's child runs it, not the process the case starts
};

std::ostream& operator<<(std::ostream& os, const Spoiled& row)
{
    return os << row.name;
}

class PutsRight : public testing::TestWithParam<Spoiled> {};

// The line put right, and the hand-off then runs as ever: the same process, in the session it makes, and
// the shell chosen after the prompt, whatever was typed before it.
TEST_P(PutsRight, TheLineThenHandsOver)
{
    const Spoiled& row = GetParam();
    RUN(o, reset_first(row.c));
    ASSERT_FALSE(o.probe.empty()) << "no shell started; stderr: " << o.err << "; console: " << o.console;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(at(o, "argv0"), row.shell);
    const std::string pid = at(o, "pid");
    if (!row.by_a_shell) {
        EXPECT_EQ(pid, std::to_string(o.pid));
    }
    EXPECT_EQ(at(o, "session"), pid);
    EXPECT_EQ(at(o, "tpgid"), pid);
    EXPECT_EQ(at(o, "tty_nr"), std::to_string(o.tty_nr));
    EXPECT_NE(o.console.find("Enter path to shell (nothing for /bin/shel): "), std::string::npos) << o.console;
    expect_sane(o.settings);
}

Case spoiled(Input input, Leads leads, std::string answer, bool stopped, std::string typed_ahead = "")
{
    Case c;
    c.input = input;
    c.leads = leads;
    c.answer = std::move(answer);
    c.output_stopped = stopped;
    c.typed_ahead = std::move(typed_ahead);
    return c;
}

Case with(Case c, void (*change)(Case&))
{
    change(c);
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Console, PutsRight,
    testing::Values(
        // The stand-in console starts without echo or output processing, as a shell may leave it.
        Spoiled{"raw_line", spoiled(Input::pipe, Leads::nothing, "\n", false), "/bin/shel"},
        // Without TCOON the prompt would never come; without the flush the line typed before it would
        // be the answer.
        Spoiled{"output_stopped_and_typed_ahead",
                spoiled(Input::console, Leads::nothing, "/bin/other-shell\n", true, "/bin/typo\n"),
                "/bin/other-shell"},
        // As busybox init and systemd start it: the session and its terminal are already the process's.
        Spoiled{"session_already_holds_the_console",
                spoiled(Input::console, Leads::console, "/bin/other-shell\n", true, "/bin/typo\n"),
                "/bin/other-shell"},
        Spoiled{"session_without_terminal", spoiled(Input::pipe, Leads::session, "\n", true), "/bin/shel"},
        // As the loop of sysvinit and finit starts it: a subshell of a session's leader, which has no
        // terminal. (A command's redirect may be made by the leader itself, which would then take tty1.)
        Spoiled{"child_of_a_session_leader", with(spoiled(Input::console, Leads::session, "\n", true), [](Case& c) {
                    c.wrapper = {"/bin/sh", "-c", "(exec \"$0\" \"$1\") </dev/tty1; exit $?", RESET_PATH};
                }),
                "/bin/shel", true},
        // A program named without a folder is found along PATH, as the chain-loading tools find theirs.
        Spoiled{"program_found_along_path", with(spoiled(Input::pipe, Leads::nothing, "\n", false), [](Case& c) {
                    c.wrapper = {"/bin/sh", "-c", "PATH=${1%/*} exec \"$0\" \"${1##*/}\"", RESET_PATH};
                }),
                "/bin/shel"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing is touched on a console that is held or missing, and the hand-off's own failure is all that
// is said; a program that cannot start is said once, with the shells' statuses, and the usage without one.
struct Untouched {
    const char* name;
    Case c;
    std::string err;
    int status;
    bool kept = true; // the console's settings: a program that cannot start comes after the reset
};

std::ostream& operator<<(std::ostream& os, const Untouched& row)
{
    return os << row.name;
}

class LeavesAlone : public testing::TestWithParam<Untouched> {};

TEST_P(LeavesAlone, TheConsole)
{
    const Untouched& row = GetParam();
    RUN(o, own_records(row.c));
    EXPECT_EQ(o.err, row.err);
    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(o.console, "");
    EXPECT_EQ(o.settings_kept, row.kept);
    EXPECT_TRUE(o.probe.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Console, LeavesAlone,
    testing::Values(
        Untouched{"held_by_another_session", with(reset_first({}), [](Case& c) { c.console_held = true; }),
                  "ioctl TIOCSCTTY\0"s, 1},
        Untouched{"missing", with(reset_first({}), [](Case& c) { c.no_console = true; }),
                  "Failed to open /dev/tty1\n\0"s, 1},
        Untouched{"no_program", with({}, [](Case& c) { c.wrapper = {"/bin/sh", "-c", "exec \"$0\"", RESET_PATH}; }),
                  "usage: zelmo-reset-tty1 PROGRAM [ARGUMENT...]\n", 100},
        Untouched{"program_missing", with(reset_first({}), [](Case& c) {
                      c.program = "/bin/no-such-program";
                      c.arguments = {"no-such-program"};
                  }),
                  "zelmo-reset-tty1: cannot start: /bin/no-such-program: No such file or directory\n", 127, false},
        Untouched{"program_not_executable", with(reset_first({}), [](Case& c) {
                      c.program = "/bin/not-executable";
                      c.arguments = {"not-executable"};
                  }),
                  "zelmo-reset-tty1: cannot start: /bin/not-executable: Permission denied\n", 126, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The login records, utmp and wtmp, are laid and read with glibc's struct utmp, as the systems' login, who
// and last lay them out (384 bytes on x86-64, 400 on arm64): the test has glibc whatever C library the
// program was built against.

// Whose a record's process is.
enum class Process {
    gone,  // a process that has ended
    alive, // this test's own
    none,  // no process: a boot's record
};

struct Login {
    short type;
    const char* line;
    Process process;
    bool ended; // what the program is to do with it: mark it ended, or leave it as it is
};

// Who else has utmp locked while the program runs.
enum class Lock {
    none,
    for_a_moment, // another process, for less than the program waits
    for_good,     // this test, until the run ends: the program stops waiting and goes on
};

struct Records {
    const char* name;
    std::vector<Login> logins; // utmp's records, in order
    bool utmp = true;
    bool wtmp = true;
    // The first bytes of a record for a gone session on tty1, after each file's last whole record, as a
    // write cut short leaves them: never a record of its own.
    std::size_t cut_short = 0;
    Lock lock = Lock::none;
    bool held = false;  // another session holds tty1
    bool holds = false; // the program's own session holds tty1, as busybox init starts it
};

std::ostream& operator<<(std::ostream& os, const Records& row)
{
    return os << row.name;
}

// The number of a process that has ended: a child of ours, reaped.
pid_t gone_process()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// A record as login writes it, in utmp and in wtmp, for a session of root's on LINE.
utmp record(short type, const char* line, pid_t pid)
{
    utmp r{};
    r.ut_type = type;
    r.ut_pid = pid;
    std::strncpy(r.ut_line, line, sizeof r.ut_line);
    const std::size_t length = std::strlen(line);
    std::strncpy(r.ut_id, line + (length > 4 ? length - 4 : 0), sizeof r.ut_id);
    if (type == USER_PROCESS)
        std::strncpy(r.ut_user, "root", sizeof r.ut_user);
    else if (type == LOGIN_PROCESS)
        std::strncpy(r.ut_user, "LOGIN", sizeof r.ut_user);
    std::strncpy(r.ut_host, "console.example", sizeof r.ut_host);
    r.ut_session = pid;
    r.ut_tv.tv_sec = 1'700'000'000;
    r.ut_tv.tv_usec = 123'456;
    return r;
}

std::string bytes(const utmp& r)
{
    return {reinterpret_cast<const char*>(&r), sizeof r};
}

utmp record_at(const std::string& file, std::size_t index)
{
    utmp r{};
    std::memcpy(&r, file.data() + index * sizeof r, sizeof r);
    return r;
}

std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void lay(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    return names;
}

// utmp's whole file locked for writing, as glibc locks it, by another process for `moment`: returns once
// it is, and the process, to be reaped.
pid_t lock_for(const fs::path& utmp_file, std::chrono::milliseconds moment)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t locker = fork();
    if (locker == 0) {
        const int fd = open(utmp_file.c_str(), O_RDWR | O_CLOEXEC);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (fd >= 0 && fcntl(fd, F_SETLK, &whole) == 0)
            (void)!write(ready[1], "x", 1);
        const timespec pause{0, static_cast<long>(moment.count()) * 1'000'000};
        nanosleep(&pause, nullptr);
        _exit(0);
    }
    close(ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) != 1 && locker > 0) {
        waitpid(locker, nullptr, 0);
        close(ready[0]);
        return -1;
    }
    close(ready[0]);
    return locker;
}

class EndsTheLogin : public testing::TestWithParam<Records> {};

// Before each turn, a session on tty1 that login recorded and whose process has gone is marked ended, as
// init marks a login's: DEAD_PROCESS in utmp, without its user and host, and a logout record at wtmp's end,
// so that who no longer lists it and last shows when it ended. Nothing else is changed, no file is made,
// and the turn goes on as ever, whatever the files are.
TEST_P(EndsTheLogin, GoneFromTty1)
{
    const Records& row = GetParam();
    const RecordsFolder folder;
    const fs::path utmp_file = folder.path / "run" / "utmp";
    const fs::path wtmp_file = folder.path / "log" / "wtmp";
    const pid_t gone = gone_process();
    std::string utmp_before;
    std::string wtmp_before;
    for (const Login& login : row.logins) {
        const pid_t pid = login.process == Process::gone    ? gone
                          : login.process == Process::alive ? getpid()
                                                            : 0;
        utmp_before += bytes(record(login.type, login.line, pid));
        // What login appended to wtmp when it logged the session in.
        wtmp_before += bytes(record(login.type, login.line, pid));
    }
    const std::string cut_short = bytes(record(USER_PROCESS, "tty1", gone)).substr(0, row.cut_short);
    if (row.utmp)
        lay(utmp_file, utmp_before + cut_short);
    if (row.wtmp)
        lay(wtmp_file, wtmp_before + cut_short);

    // Ours until the run ends, or another process's for a moment.
    int locked = -1;
    pid_t locker = 0;
    if (row.lock == Lock::for_good) {
        locked = open(utmp_file.c_str(), O_RDWR | O_CLOEXEC);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(locked, F_SETLK, &whole), 0) << std::strerror(errno);
    } else if (row.lock == Lock::for_a_moment) {
        locker = lock_for(utmp_file, std::chrono::milliseconds(300));
        ASSERT_GT(locker, 0);
    }
    Case c = reset_first({});
    c.answer = "\n";
    c.records = folder.path;
    c.console_held = row.held;
    if (row.holds) {
        c.leads = Leads::console;
        c.input = Input::console;
    }
    const auto started = std::chrono::steady_clock::now();
    const std::time_t from = std::time(nullptr);
    RUN(o, c);
    const std::time_t to = std::time(nullptr);
    const auto took = std::chrono::steady_clock::now() - started;
    if (locked >= 0)
        close(locked);
    if (locker > 0)
        waitpid(locker, nullptr, 0);

    // The turn as ever; a lock that stays is waited for a moment only.
    if (row.held) {
        EXPECT_TRUE(o.probe.empty());
        EXPECT_EQ(o.err, "ioctl TIOCSCTTY\0"s);
        EXPECT_EQ(o.status, 1);
    } else {
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(at(o, "argv0"), "/bin/shel");
    }
    EXPECT_LT(took, std::chrono::seconds(5));
    // Nothing made where there was nothing.
    using names = std::vector<std::string>;
    EXPECT_EQ(names_in(folder.path / "run"), row.utmp ? names{"utmp"} : names{});
    EXPECT_EQ(names_in(folder.path / "log"), row.wtmp ? names{"wtmp"} : names{});
    if (!row.utmp)
        return;

    const std::string utmp_after = contents(utmp_file);
    ASSERT_EQ(utmp_after.size(), utmp_before.size() + cut_short.size());
    EXPECT_EQ(utmp_after.substr(utmp_before.size()), cut_short) << "what follows the last whole record";
    std::vector<utmp> logouts;
    for (std::size_t i = 0; i < row.logins.size(); ++i) {
        const utmp was = record_at(utmp_before, i);
        const utmp is = record_at(utmp_after, i);
        if (!row.logins[i].ended) {
            EXPECT_EQ(bytes(is), bytes(was)) << "record " << i << " changed";
            continue;
        }
        // As init leaves it: the same record, ended now, without its user and host.
        EXPECT_GE(is.ut_tv.tv_sec, from) << "record " << i;
        EXPECT_LE(is.ut_tv.tv_sec, to) << "record " << i;
        utmp ended = was;
        ended.ut_type = DEAD_PROCESS;
        std::memset(ended.ut_user, 0, sizeof ended.ut_user);
        std::memset(ended.ut_host, 0, sizeof ended.ut_host);
        ended.ut_tv = is.ut_tv;
        EXPECT_EQ(bytes(is), bytes(ended)) << "record " << i << ": type " << is.ut_type << ", user "
                                           << std::string(is.ut_user, strnlen(is.ut_user, sizeof is.ut_user));
        // The logout record that last pairs with the login: the same line, id and process, no user.
        utmp logout{};
        logout.ut_type = DEAD_PROCESS;
        logout.ut_pid = was.ut_pid;
        std::memcpy(logout.ut_line, was.ut_line, sizeof logout.ut_line);
        std::memcpy(logout.ut_id, was.ut_id, sizeof logout.ut_id);
        logout.ut_tv = is.ut_tv;
        logouts.push_back(logout);
    }
    if (!row.wtmp)
        return;

    // What was there stays, and a logout record for each session ended follows, over a record cut short.
    const std::string wtmp_after = contents(wtmp_file);
    if (logouts.empty()) {
        EXPECT_EQ(wtmp_after, wtmp_before + cut_short);
        return;
    }
    ASSERT_EQ(wtmp_after.size(), wtmp_before.size() + logouts.size() * sizeof(utmp));
    EXPECT_EQ(wtmp_after.substr(0, wtmp_before.size()), wtmp_before);
    for (std::size_t i = 0; i < logouts.size(); ++i) {
        EXPECT_EQ(bytes(record_at(wtmp_after, row.logins.size() + i)), bytes(logouts[i]))
            << "logout record " << i;
    }
}

Records records(const char* name, std::vector<Login> logins, void (*change)(Records&) = nullptr)
{
    Records row{name, std::move(logins)};
    if (change != nullptr)
        change(row);
    return row;
}

INSTANTIATE_TEST_SUITE_P(
    Console, EndsTheLogin,
    testing::Values(
        // As /bin/shel leaves it: login's record of root's session, its shell gone.
        records("session_gone", {{USER_PROCESS, "tty1", Process::gone, true}}),
        // A getty's own, which a getty's start or init marks, where it has died without either.
        records("getty_gone", {{LOGIN_PROCESS, "tty1", Process::gone, true}}),
        records("session_alive", {{USER_PROCESS, "tty1", Process::alive, false}}),
        records("another_line", {{USER_PROCESS, "tty2", Process::gone, false}}),
        // Only tty1's logins whose process has gone, each of them; the records of boots, of init and of
        // sessions already ended stay, and so does a record cut short at utmp's end.
        records("among_others",
                {{BOOT_TIME, "~", Process::none, false},
                 {INIT_PROCESS, "tty1", Process::gone, false},
                 {USER_PROCESS, "tty1", Process::gone, true},
                 {USER_PROCESS, "pts/0", Process::alive, false},
                 {DEAD_PROCESS, "tty1", Process::gone, false},
                 {USER_PROCESS, "tty10", Process::gone, false},
                 {USER_PROCESS, "tty1", Process::gone, true}},
                [](Records& row) { row.cut_short = 100; }),
        records("without_wtmp", {{USER_PROCESS, "tty1", Process::gone, true}},
                [](Records& row) { row.wtmp = false; }),
        records("no_files", {}, [](Records& row) { row.utmp = row.wtmp = false; }),
        records("utmp_locked_for_a_moment", {{USER_PROCESS, "tty1", Process::gone, true}},
                [](Records& row) { row.lock = Lock::for_a_moment; }),
        records("utmp_locked_for_good", {{USER_PROCESS, "tty1", Process::gone, false}},
                [](Records& row) { row.lock = Lock::for_good; }),
        records("session_holds_the_console", {{USER_PROCESS, "tty1", Process::gone, true}},
                [](Records& row) { row.holds = true; }),
        records("console_held", {{USER_PROCESS, "tty1", Process::gone, false}},
                [](Records& row) { row.held = true; })),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
