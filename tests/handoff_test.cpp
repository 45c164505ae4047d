// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// The real static hand-off on a stand-in console.

#include "stand_in_test.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <string>
#include <utility>

namespace {

using stand_in::at;
using stand_in::Case;
using stand_in::Input;
using stand_in::Leads;
using stand_in::Outcome;

using namespace std::string_literals;

const std::string prompt = "\nEnter path to shell (nothing for /bin/shel): \0"s;
const std::string greeting = "\x1b[2J\x1b[0;0H"
                             "welcome to Zelmo - a distro made by an idiot with no C experience that still "
                             "somehow works\n\n\0"s;

// The console opened for reading and writing and nothing more, as descriptor 3, in strace's words: glibc's
// open() is the openat system call, musl's the open system call, and musl's adds O_LARGEFILE, which changes
// nothing on a 64-bit machine.
bool opens_console(const std::string& log)
{
    for (const std::string call : {"openat(AT_FDCWD, ", "open("})
        for (const std::string flags : {"O_RDWR", "O_RDWR|O_LARGEFILE"})
            if (log.find(call + "\"/dev/tty1\", " + flags + ") = 3\n") != std::string::npos)
                return true;
    return false;
}

// The shell started with its path alone and an empty environment, not a null one:
// execve("/bin/shel", ["/bin/shel"], 0xADDRESS /* 0 vars */).
bool starts_shell(const std::string& log)
{
    const std::string call = "execve(\"/bin/shel\", [\"/bin/shel\"], 0x";
    const std::string no_variables = " /* 0 vars */)";
    for (auto at = log.find(call); at != std::string::npos; at = log.find(call, at + 1)) {
        const std::size_t address = at + call.size();
        std::size_t end = address;
        while (end < log.size() && ((log[end] >= '0' && log[end] <= '9') || (log[end] >= 'a' && log[end] <= 'f')))
            ++end;
        if (end > address && log.compare(end, no_variables.size(), no_variables) == 0)
            return true;
    }
    return false;
}

// The C library's text for `error`, as the build under test writes it: glibc and musl word some errors
// differently.
std::string error_text(int error)
{
    const std::string command = ERROR_TEXT_PATH " " + std::to_string(error);
    FILE* helper = popen(command.c_str(), "re");
    if (helper == nullptr)
        return "(no error-text helper)";
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, helper) != nullptr;
    pclose(helper);
    std::string text = read ? line : "(no answer from error-text)";
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The line that reports a failed start of a path shown as `shown`.
std::string failed_start(const std::string& shown, int error)
{
    return "Failed to start \"" + shown + "\": " + error_text(error) + "\n";
}

// Every table row has a name, which is how it prints.
struct Named {
    const char* name;
};

std::ostream& operator<<(std::ostream& os, const Named& row)
{
    return os << row.name;
}

Case answering(std::string answer, Input input = Input::pipe)
{
    Case c;
    c.answer = std::move(answer);
    c.input = input;
    return c;
}

// The hand-off became `path`: the same process, leading its session with the console as controlling
// terminal, with argv = { path }, no environment, descriptors 0-2 as given, the console's descriptor
// open across exec, and the working directory and terminal settings as they were.
void expect_handed_over(const Outcome& o, const std::string& path, int console_fd = 3)
{
    ASSERT_FALSE(o.probe.empty()) << "no shell started; stderr: " << o.err;
    EXPECT_EQ(o.console, prompt + greeting);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(at(o, "argc"), "1");
    EXPECT_EQ(at(o, "argv0"), path);
    EXPECT_EQ(at(o, "envc"), "0");
    const std::string pid = std::to_string(o.pid);
    EXPECT_EQ(at(o, "pid"), pid);
    EXPECT_EQ(at(o, "session"), pid);
    EXPECT_EQ(at(o, "pgrp"), pid);
    EXPECT_EQ(at(o, "tpgid"), pid);
    EXPECT_EQ(at(o, "tty_nr"), std::to_string(o.tty_nr));
    EXPECT_EQ(at(o, "cwd"), o.cwd);
    EXPECT_TRUE(o.settings_kept) << "terminal settings changed";

    std::set<int> open{console_fd};
    for (const auto& [fd, given] : o.given) {
        const std::string key = "fd" + std::to_string(fd);
        if (given.empty())
            continue;
        open.insert(fd);
        if (given == "console")
            EXPECT_EQ(at(o, key + "_rdev"), std::to_string(o.console_rdev)) << key;
        else
            EXPECT_EQ(at(o, key), given) << key;
        EXPECT_EQ(at(o, key + "_cloexec"), "0") << key;
    }
    std::string open_fds;
    for (int fd : open)
        open_fds += (open_fds.empty() ? "" : " ") + std::to_string(fd);
    EXPECT_EQ(at(o, "fds"), open_fds);
    const std::string console = "fd" + std::to_string(console_fd);
    EXPECT_EQ(at(o, console), "/dev/tty1");
    EXPECT_EQ(at(o, console + "_rdev"), std::to_string(o.console_rdev));
    EXPECT_EQ(at(o, console + "_cloexec"), "0");
}

// --- Answers that start a shell ---

struct Started : Named {
    std::string answer;
    std::string path;
    Input input = Input::pipe;
    Leads leads = Leads::nothing;
};

class Starts : public testing::TestWithParam<Started> {};

TEST_P(Starts, TheChosenShell)
{
    const Started& row = GetParam();
    Case c = answering(row.answer, row.input);
    c.leads = row.leads;
    RUN(o, c);
    expect_handed_over(o, row.path);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Starts,
    testing::Values(Started{{"enter_alone"}, "\n", "/bin/shel"},
                    Started{{"path_and_newline"}, "/bin/other-shell\n", "/bin/other-shell"},
                    Started{{"path_without_newline"}, "/bin/other-shell", "/bin/other-shell"},
                    Started{{"path_with_space"}, "/bin/with space\n", "/bin/with space"},
                    Started{{"path_of_127_bytes"}, stand_in::long_path() + "\n", stand_in::long_path()},
                    Started{{"enter_alone_on_the_console"}, "\n", "/bin/shel", Input::console},
                    Started{{"path_on_the_console"}, "/bin/other-shell\n", "/bin/other-shell", Input::console},
                    // As inits start a console program: the session it already leads is kept.
                    Started{{"leading_its_session"}, "\n", "/bin/shel", Input::pipe, Leads::session},
                    Started{{"leading_its_session_on_the_console"}, "/bin/other-shell\n", "/bin/other-shell",
                            Input::console, Leads::console}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Answers whose start fails: reported on descriptor 2 after the greeting ---

struct Failed : Named {
    std::string answer;
    Input input;
    std::string shown; // the path as the failure line shows it
    int error;
    int status;
    std::string unread = "";
};

class Reports : public testing::TestWithParam<Failed> {};

TEST_P(Reports, TheFailedStart)
{
    const Failed& row = GetParam();
    RUN(o, answering(row.answer, row.input));
    EXPECT_EQ(o.console, prompt + greeting);
    EXPECT_EQ(o.err, failed_start(row.shown, row.error));
    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.unread, row.unread);
    EXPECT_TRUE(o.probe.empty());
}

const std::string path_127 = "/bin/" + std::string(122, 'x');

std::string repeated(const std::string& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Reports,
    testing::Values(
        Failed{{"missing"}, "/bin/missing\n", Input::pipe, "/bin/missing", ENOENT, 127},
        Failed{{"not_executable"}, "/bin/not-executable\n", Input::pipe, "/bin/not-executable", EACCES, 126},
        Failed{{"directory"}, "/bin/a-directory\n", Input::pipe, "/bin/a-directory", EACCES, 126},
        Failed{{"bytes_128_without_newline"}, path_127 + "y", Input::pipe, path_127, ENAMETOOLONG, 126},
        Failed{{"longer_line_rest_unread"}, path_127 + "y/and/the/rest\n", Input::pipe, path_127, ENAMETOOLONG,
               126, "/and/the/rest\n"},
        Failed{{"escape_sequence_shown"}, "/bin/sh\x1b[D\t\\\n", Input::pipe, "/bin/sh\\e[D\\t\\\\", ENOENT,
               127},
        // The longest line there is: 127 bytes that each take four to show, whole and in one write.
        Failed{{"longest_shown_path"}, std::string(127, '\x01') + "\n", Input::pipe, repeated("\\x01", 127), ENOENT,
               127},
        Failed{{"end_of_input"}, "", Input::pipe, "", ENOENT, 127},
        Failed{{"read_error"}, "", Input::write_only, "", ENOENT, 127}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Arguments and environment given to the hand-off change nothing ---

struct Given : Named {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
};

class Ignores : public testing::TestWithParam<Given> {};

TEST_P(Ignores, ArgumentsAndEnvironment)
{
    Case c = answering("\n");
    c.arguments = GetParam().arguments;
    c.environment = GetParam().environment;
    RUN(o, c);
    expect_handed_over(o, "/bin/shel");
}

INSTANTIATE_TEST_SUITE_P(
    Given, Ignores,
    testing::Values(Given{{"no_argv0"}, {}, {}},
                    Given{{"arguments"}, {"zelmo-handoff", "/bin/other-shell", "--help"}, {}},
                    Given{{"environment"}, {"zelmo-handoff"}, {"SHELL=/bin/other-shell", "PATH=/nowhere"}},
                    Given{{"both"}, {"/bin/other-shell", "-c", "x"}, {"HOME=/", "TERM=dumb"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Set-up failures: one fixed message on descriptor 2, status 1, nothing on the console ---

struct SetUp : Named {
    Case c;
    std::string err;
    int setsid_error = 0; // when set, err is what perror makes of "setsid" and this error
};

Case setup(void (*change)(Case&))
{
    Case c = answering("\n");
    change(c);
    return c;
}

class Fails : public testing::TestWithParam<SetUp> {};

TEST_P(Fails, ToTakeTheConsole)
{
    const auto& row = GetParam();
    RUN(o, row.c);
    EXPECT_EQ(o.err, row.setsid_error != 0 ? "setsid: " + error_text(row.setsid_error) + "\n" : row.err);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.console, "");
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.probe.empty());
}

INSTANTIATE_TEST_SUITE_P(
    SetUp, Fails,
    testing::Values(SetUp{{"group_leader"}, setup([](Case& c) { c.leads = Leads::group; }), "", EPERM},
                    SetUp{{"no_console"}, setup([](Case& c) { c.no_console = true; }),
                          "Failed to open /dev/tty1\n\0"s},
                    SetUp{{"console_held_by_another_session"}, setup([](Case& c) { c.console_held = true; }),
                          "ioctl TIOCSCTTY\0"s},
                    SetUp{{"session_controlling_another_terminal"},
                          setup([](Case& c) { c.leads = Leads::other_terminal; }), "ioctl TIOCSCTTY\0"s},
                    SetUp{{"group_leader_without_descriptors"}, setup([](Case& c) {
                              c.leads = Leads::group;
                              c.descriptors_closed = true;
                          }),
                          ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Started with no descriptors open: the console becomes 0 and the answer comes from it ---

TEST(NoDescriptors, ConsoleBecomesZeroAndGivesTheAnswer)
{
    Case c = answering("/bin/other-shell\n");
    c.descriptors_closed = true;
    RUN(o, c);
    expect_handed_over(o, "/bin/other-shell", 0);
}

// --- Exactly these system calls from taking the session to starting the shell ---

struct Traced : Named {
    std::vector<std::string> starter; // what starts the hand-off under strace
    std::vector<std::string> calls;   // "open" stands for the C library's own
};

class SystemCalls : public testing::TestWithParam<Traced> {};

TEST_P(SystemCalls, FromSetsidToExecveTheMinimum)
{
    if (access(stand_in::strace.front().c_str(), X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    Case c = answering("\n");
    c.wrapper = stand_in::strace;
    c.wrapper.insert(c.wrapper.end(), GetParam().starter.begin(), GetParam().starter.end());
    RUN(o, c);
    ASSERT_FALSE(o.probe.empty()) << o.log;

    // glibc's open() is the openat system call, musl's the open system call.
    std::vector<std::string> expected = GetParam().calls;
    for (auto& call : expected)
        if (call == "open" && std::string(ZELMO_LIBC) == "glibc")
            call = "openat";
    const std::string handoff = o.log.substr(o.log.find("execve(\"" HANDOFF_PATH "\""));
    EXPECT_EQ(stand_in::calls_between(handoff, "setsid", "execve"), expected) << o.log;

    // And with these arguments: the console opened for reading and writing and nothing more (musl's
    // open adds O_LARGEFILE, which changes nothing on a 64-bit machine), and the shell given its path alone
    // and an empty environment, not a null one.
    const std::string handing_over = handoff.substr(0, handoff.find("execve(\"/bin/shel\"") + 80);
    EXPECT_TRUE(opens_console(handing_over)) << handing_over;
    EXPECT_TRUE(starts_shell(handing_over)) << handing_over;
}

// Under strace the hand-off is strace's child: setsid(1) makes it the leader of a session first, as an
// init does. Whether it leads its session is asked only once setsid has failed.
INSTANTIATE_TEST_SUITE_P(
    Sessions, SystemCalls,
    testing::Values(Traced{{"new_session"}, {}, {"setsid", "open", "ioctl", "write", "read", "write", "execve"}},
                    Traced{{"session_kept"},
                           {"/usr/bin/setsid"},
                           {"setsid", "getsid", "getpid", "open", "ioctl", "write", "read", "write", "execve"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
