// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// zelmo-reset-tty1 before the real hand-off, on a stand-in console. A pseudo-terminal has no keyboard or
// screen of its own: what the program does to a virtual console's is shown by the boots.

#include "stand_in_test.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

using stand_in::at;
using stand_in::Case;
using stand_in::Input;
using stand_in::Leads;

using namespace std::string_literals;

Case reset_first(Case c)
{
    if (c.wrapper.empty())
        c.wrapper = {RESET_PATH};
    return c;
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
    RUN(o, row.c);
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

} // namespace
