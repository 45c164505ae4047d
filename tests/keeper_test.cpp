// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// zelmo-keep-tty1 on a stand-in console, with the real hand-off or a stand-in shell as its program: each
// turn on a console put right, with what the last session left hung up; the init's stop; --respawn's pace;
// SysRq-K. A pseudo-terminal has no keyboard or screen of its own: what the keeper does to a virtual
// console's is shown by the boots. The stand-in is a pseudo-terminal, whose session leader's end hangs up
// nothing: what a turn leaves with it open goes on reading until the keeper hangs it up.

#include "stand_in_test.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <sstream>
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
using stand_in::Live;

using namespace std::string_literals;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = Live::clock;

const std::string prompt = "\nEnter path to shell (nothing for /bin/shel): \0"s;
const std::string usage = "usage: zelmo-keep-tty1 [--respawn] PROGRAM [ARGUMENT...]\n";
// How long a hung-up turn has to end before what is left of it is killed, less what a look may take.
constexpr auto kill_after = 1900ms;
// Long enough for anything that is to happen at all, on the slowest machine.
constexpr auto ever = 30s;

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

// The keeper before the case's program, with login records of its own, empty where the case lays none, so
// that this machine's utmp and wtmp stay as they are. The keeper gives the turn the console: the answer is
// typed there.
Case kept(Case c, bool respawn = false)
{
    static const RecordsFolder none;
    if (c.records.empty())
        c.records = none.path;
    if (c.wrapper.empty())
        c.wrapper = {KEEPER_PATH};
    if (respawn)
        c.wrapper.insert(c.wrapper.begin() + 1, "--respawn");
    c.types_on_console = true;
    return c;
}

// A turn whose program is the stand-in shell itself, doing what ACTIONS say (tests/probe.cpp).
Case shell_doing(std::vector<std::string> actions)
{
    Case c;
    c.program = "/bin/shel";
    c.arguments = {"shel"};
    c.arguments.insert(c.arguments.end(), actions.begin(), actions.end());
    return c;
}

Case with(Case c, void (*change)(Case&))
{
    change(c);
    return c;
}

bool alive(pid_t pid)
{
    stand_in::Stat st;
    return stand_in::stat_of(pid, st) && st.state != 'Z' && st.state != 'X';
}

std::vector<long long> numbers(const std::vector<std::string>& texts)
{
    std::vector<long long> found;
    for (const std::string& text : texts)
        found.push_back(std::stoll(text));
    return found;
}

// The times at which the turns' stand-in shells started, by the clock that Live's is.
std::vector<Clock::time_point> turn_starts(const Live& live)
{
    std::vector<Clock::time_point> starts;
    for (const long long ns : numbers(stand_in::values(live.report(), "started")))
        starts.emplace_back(std::chrono::nanoseconds(ns));
    return starts;
}

int count(const std::string& text, const std::string& part)
{
    int found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++found;
    return found;
}

// What a turn that takes the console says where the stand-in comes from a user namespace: vhangup needs the
// machine's CAP_SYS_TTY_CONFIG, which no namespace's root has. The turn goes on without the hangup.
const std::string no_hangup = "zelmo-keep-tty1: vhangup: Operation not permitted\n";

// The keeper's complaints, less that one where it is due; none of it elsewhere.
std::string but_no_hangup(std::string err, bool user_namespace)
{
    if (!user_namespace)
        return err;
    for (auto at = err.find(no_hangup); at != std::string::npos; at = err.find(no_hangup))
        err.erase(at, no_hangup.size());
    return err;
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

// The other session still holds the console, never hung up: it would have died of the SIGHUP.
void expect_held(const Live& live)
{
    stand_in::Stat holder;
    ASSERT_TRUE(stand_in::stat_of(live.holder(), holder) && holder.state != 'Z') << "the holder has gone";
    EXPECT_EQ(holder.tty_nr, live.tty_nr());
}

// --- The console put right before the hand-off ---

struct Spoiled {
    const char* name;
    Case c;
    std::string shell;
};

std::ostream& operator<<(std::ostream& os, const Spoiled& row)
{
    return os << row.name;
}

class PutsRight : public testing::TestWithParam<Spoiled> {};

// The line put right, and the hand-off then runs as ever, in the turn's process: leading a session of its
// own with the console as its terminal, and the shell chosen after the prompt, whatever was typed before it.
TEST_P(PutsRight, TheLineThenHandsOver)
{
    const Spoiled& row = GetParam();
    RUN(o, kept(row.c));
    ASSERT_FALSE(o.probe.empty()) << "no shell started; stderr: " << o.err << "; console: " << o.console;
    // The keeper's complaints go to its descriptor 2, which may be the console: never waited for there
    // while its output is stopped, before it is put right.
    const bool said = o.in_user_namespace;
    EXPECT_EQ(o.err, said && !row.c.output_on_console ? no_hangup : "");
    EXPECT_EQ(o.console.find(no_hangup) != std::string::npos,
              said && row.c.output_on_console && !row.c.output_stopped)
        << o.console;
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(at(o, "argv0"), row.shell);
    const std::string pid = at(o, "pid");
    EXPECT_NE(pid, std::to_string(o.pid)) << "the keeper itself became the hand-off";
    EXPECT_EQ(at(o, "session"), pid);
    EXPECT_EQ(at(o, "tpgid"), pid);
    EXPECT_EQ(at(o, "tty_nr"), std::to_string(o.tty_nr));
    // The console on 0 to 2, and the hand-off's own descriptor of it: nothing of the keeper's.
    EXPECT_EQ(at(o, "fds"), "0 1 2 3");
    for (const char* fd : {"fd0", "fd1", "fd2", "fd3"})
        EXPECT_EQ(at(o, fd + "_rdev"s), std::to_string(o.console_rdev)) << fd;
    EXPECT_NE(o.console.find(prompt), std::string::npos) << o.console;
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

INSTANTIATE_TEST_SUITE_P(
    Keeper, PutsRight,
    testing::Values(
        // The stand-in console starts without echo or output processing, as a shell may leave it.
        Spoiled{"raw_line", spoiled(Input::pipe, Leads::nothing, "\n", false), "/bin/shel"},
        // Without TCOON the prompt would never come; without the flush the line typed before it would
        // be the answer.
        Spoiled{"output_stopped_and_typed_ahead",
                spoiled(Input::console, Leads::nothing, "/bin/other-shell\n", true, "/bin/typo\n"),
                "/bin/other-shell"},
        // As busybox init and systemd start it: the session and its terminal are already the keeper's,
        // which gives them up for the turn.
        Spoiled{"session_already_holds_the_console",
                with(spoiled(Input::console, Leads::console, "/bin/other-shell\n", true, "/bin/typo\n"),
                     [](Case& c) { c.output_on_console = true; }),
                "/bin/other-shell"},
        Spoiled{"session_without_terminal", spoiled(Input::pipe, Leads::session, "\n", true), "/bin/shel"},
        // As the loop of sysvinit and finit starts it: a subshell of a session's leader, which has no
        // terminal, with the console as its input.
        Spoiled{"child_of_a_session_leader", with(spoiled(Input::console, Leads::session, "\n", true), [](Case& c) {
                    c.wrapper = {"/bin/sh", "-c", "(exec \"$0\" \"$1\") </dev/tty1; exit $?", KEEPER_PATH};
                }),
                "/bin/shel"},
        // A program named without a folder is found along PATH, as the chain-loading tools find theirs.
        Spoiled{"program_found_along_path", with(spoiled(Input::pipe, Leads::nothing, "\n", false), [](Case& c) {
                    c.wrapper = {"/bin/sh", "-c", "PATH=${1%/*} exec \"$0\" \"${1##*/}\"", KEEPER_PATH};
                }),
                "/bin/shel"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- One turn: its status is the keeper's ---

// The turn's status passed on, its exit status or 128 + the signal that ended it, the console's settings
// put right or, where another session holds the console or there is none, untouched; a program that cannot
// start is said on the console with the shells' statuses, and misuse said with the usage.
struct Ending {
    const char* name;
    Case c;
    int status;
    std::string console; // all that came on the console
    std::string err;
    bool put_right = true;
};

std::ostream& operator<<(std::ostream& os, const Ending& row)
{
    return os << row.name;
}

class OneTurn : public testing::TestWithParam<Ending> {};

TEST_P(OneTurn, EndsWithItsStatus)
{
    const Ending& row = GetParam();
    LIVE(live, kept(row.c));
    ASSERT_TRUE(live.await_end(ever));
    EXPECT_EQ(live.status(), row.status);
    EXPECT_EQ(live.signalled(), 0) << "the keeper itself was killed";
    EXPECT_EQ(live.console(), row.console);
    const bool takes_it = !row.c.console_held && !row.c.no_console && row.status != 100;
    EXPECT_EQ(live.err(), (takes_it && live.in_user_namespace() ? no_hangup : "") + row.err);
    EXPECT_EQ(live.out(), "");
    if (row.put_right)
        expect_sane(live.settings());
    else
        EXPECT_EQ(live.settings().c_lflag & ECHO, 0U) << "the console was put right";
    if (row.c.console_held)
        expect_held(live);
}

INSTANTIATE_TEST_SUITE_P(
    Keeper, OneTurn,
    testing::Values(
        Ending{"exit_status", shell_doing({"exit", "42"}), 42, "", ""},
        Ending{"killed_by_a_signal", shell_doing({"kill", "10"}), 128 + SIGUSR1, "", ""},
        // A shell that dies of SIGTERM is no stop of the keeper's.
        Ending{"killed_by_sigterm", shell_doing({"kill", "15"}), 128 + SIGTERM, "", ""},
        // Left alone: the hand-off started all the same says why it cannot have it.
        Ending{"held_by_another_session", with({}, [](Case& c) { c.console_held = true; }), 1,
               "ioctl TIOCSCTTY\0"s, "", false},
        // Said where the init keeps what the keeper says: tty1 cannot show it.
        Ending{"missing", with({}, [](Case& c) { c.no_console = true; }), 1, "",
               "zelmo-keep-tty1: cannot open /dev/tty1: No such file or directory\n", false},
        Ending{"program_missing", with({}, [](Case& c) {
                   c.program = "/bin/no-such-program";
                   c.arguments = {"no-such-program"};
               }),
               127, "zelmo-keep-tty1: cannot start: /bin/no-such-program: No such file or directory\r\n", ""},
        // Its word that it cannot start the program is the last: the status is the failed start's.
        Ending{"held_and_program_missing", with({}, [](Case& c) {
                   c.console_held = true;
                   c.program = "/bin/no-such-program";
                   c.arguments = {"no-such-program"};
               }),
               // The line as the holder's settings give it: left as they were.
               127, "zelmo-keep-tty1: cannot start: /bin/no-such-program: No such file or directory\n", "", false},
        Ending{"program_not_executable", with({}, [](Case& c) {
                   c.program = "/bin/not-executable";
                   c.arguments = {"not-executable"};
               }),
               126, "zelmo-keep-tty1: cannot start: /bin/not-executable: Permission denied\r\n", ""},
        Ending{"no_program", with({}, [](Case& c) { c.wrapper = {"/bin/sh", "-c", "exec \"$0\"", KEEPER_PATH}; }),
               100, "", usage, false},
        Ending{"respawn_without_program",
               with({}, [](Case& c) { c.wrapper = {"/bin/sh", "-c", "exec \"$0\" --respawn", KEEPER_PATH}; }), 100,
               "", usage, false},
        Ending{"unknown_option", with({}, [](Case& c) { c.wrapper = {KEEPER_PATH, "--once"}; }), 100, "", usage,
               false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The init's stop ---

struct Stop {
    const char* name;
    std::vector<std::string> shell; // what the turn's stand-in shell does; none: the hand-off, at its prompt
    int signal;
    std::vector<std::string> caught; // the signals that the turn's shells caught, each once
    bool stubborn = false;           // something of the turn outlives the hangup: killed 2 s after the stop
    bool respawn = false;
};

std::ostream& operator<<(std::ostream& os, const Stop& row)
{
    return os << row.name;
}

// The turn there: the prompt on the console, or the stand-in shell waiting for a signal.
bool turn_is_there(Live& live, bool at_the_prompt)
{
    if (at_the_prompt)
        return live.await_console(prompt, 1, ever);
    return live.await([&] { return !stand_in::values(live.report(), "waiting").empty(); }, ever);
}

class Stops : public testing::TestWithParam<Stop> {};

// The stop hangs the turn up, as logging out does: its leader gets SIGHUP (the shell catches it, and dies
// of it), never the stop's own signal. Once nothing of the turn is left the keeper ends, by the signal it
// got; what outlives the hangup is killed 2 s after the stop, and not before.
TEST_P(Stops, TheTurnHungUp)
{
    const Stop& row = GetParam();
    LIVE(live, kept(row.shell.empty() ? Case{} : shell_doing(row.shell), row.respawn));
    ASSERT_TRUE(turn_is_there(live, row.shell.empty())) << live.console() << live.report();
    const auto stopped = Clock::now();
    live.signal(row.signal);
    ASSERT_TRUE(live.await_end(ever));
    const auto took = live.ended_at() - stopped;
    EXPECT_EQ(live.signalled(), row.signal);
    EXPECT_EQ(stand_in::values(live.report(), "caught"), row.caught) << live.report();
    if (row.stubborn) {
        EXPECT_GE(took, kill_after);
        EXPECT_LT(took, ever);
    }
    // Nothing of it outlives the keeper for long: what was killed is gone in a moment.
    EXPECT_TRUE(live.await([&] { return live.processes().empty(); }, 10s)) << live.processes().size() << " left";
    EXPECT_EQ(live.err(), live.in_user_namespace() ? no_hangup : "");
}

INSTANTIATE_TEST_SUITE_P(
    Keeper, Stops,
    testing::Values(Stop{"term_at_the_prompt", {}, SIGTERM, {}},
                    Stop{"term", {"wait"}, SIGTERM, {"1"}},
                    Stop{"hup", {"wait"}, SIGHUP, {"1"}},
                    Stop{"int", {"wait"}, SIGINT, {"1"}},
                    Stop{"term_while_respawning", {"wait"}, SIGTERM, {"1"}, false, true},
                    // As `trap '' HUP` at the shell's prompt.
                    Stop{"shell_ignores_the_hangup", {"ignore-hup", "wait"}, SIGTERM, {}, true},
                    // As `trap '' HUP; sleep 77 &`: the shell dies of the hangup, its job is killed.
                    Stop{"job_ignores_the_hangup", {"job", "wait"}, SIGHUP, {"1"}, true},
                    // As a login that starts the shell in a session of its own: the login ends of the hangup,
                    // the shell, with tty1 as its terminal, is killed.
                    Stop{"shell_in_a_session_of_its_own", {"own-session", "wait"}, SIGINT, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A turn that ends of the hangup ends the keeper at once, not when the kill would come: stopped together
// with one whose job outlives the hangup, it has ended while that job still lives.
TEST(Stop, EndsOnceNothingOfTheTurnIsLeft)
{
    LIVE(plain, kept(shell_doing({"wait"})));
    LIVE(stubborn, kept(shell_doing({"job", "wait"})));
    ASSERT_TRUE(turn_is_there(plain, false));
    ASSERT_TRUE(turn_is_there(stubborn, false));
    const std::vector<std::string> job = stand_in::values(stubborn.report(), "job");
    ASSERT_EQ(job.size(), 1U);
    stubborn.signal(SIGTERM);
    plain.signal(SIGTERM);
    ASSERT_TRUE(plain.await_end(ever));
    EXPECT_EQ(plain.signalled(), SIGTERM);
    EXPECT_TRUE(alive(std::stoi(job.front()))) << "the other keeper's kill came first";
    EXPECT_FALSE(stubborn.ended());
    ASSERT_TRUE(stubborn.await_end(ever));
    EXPECT_EQ(stubborn.signalled(), SIGTERM);
}

// --- --respawn ---

// Where each turn shows.
enum class Shows {
    report, // its stand-in shell's report, with the time it started
    err,    // the keeper's complaint after it
    console,
};

struct Pace {
    const char* name;
    Case c;
    Shows where;
    std::string each;    // what each turn adds there, but for a report
    Clock::duration gap; // at least, from one turn's start to the next's
    int turns = 3;
    std::string err;     // what the keeper says, for each turn
};

std::ostream& operator<<(std::ostream& os, const Pace& row)
{
    return os << row.name;
}

// The pauses, less what the looks between polls may take from them.
constexpr auto short_pause = 950ms;
constexpr auto long_pause = 4500ms;

class Respawns : public testing::TestWithParam<Pace> {};

// No turn sooner than 1 s after the last one started; 5 s, with a word of why, after one that could not have
// tty1 or start the program, but not after a shell that ends with status 1. A stop between turns ends the
// keeper at once.
TEST_P(Respawns, AtItsPace)
{
    const Pace& row = GetParam();
    LIVE(live, kept(row.c, true));
    std::vector<Clock::time_point> seen;
    const auto turns = [&] {
        if (row.where == Shows::report) {
            seen = turn_starts(live);
            return static_cast<int>(seen.size()) >= row.turns;
        }
        const int now = count(row.where == Shows::err ? live.err() : live.console(), row.each);
        while (static_cast<int>(seen.size()) < now)
            seen.push_back(Clock::now());
        return now >= row.turns;
    };
    // The long pause, for every turn but the last, and a little more.
    ASSERT_TRUE(live.await(turns, (row.turns - 1) * (row.gap + 5s) + ever))
        << seen.size() << " turns; console: " << live.console() << "; stderr: " << live.err();
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i] - seen[i - 1], row.gap) << "between turns " << i << " and " << i + 1;
        // Not the long pause where the short one is due.
        if (row.gap < long_pause) {
            EXPECT_LT(seen[i] - seen[i - 1], 4s) << "between turns " << i << " and " << i + 1;
        }
    }
    // The keeper's word on the last turn comes once the turn has ended, in the pause that follows.
    if (!row.err.empty()) {
        EXPECT_TRUE(live.await([&] { return count(live.err(), row.err) >= row.turns; }, ever)) << live.err();
    }
    const auto stopped = Clock::now();
    live.signal(SIGTERM);
    ASSERT_TRUE(live.await_end(ever));
    EXPECT_EQ(live.signalled(), SIGTERM);
    if (row.gap >= long_pause) {
        EXPECT_LT(live.ended_at() - stopped, 3s) << "the pause was waited out";
    }
    std::string said;
    for (int i = 0; i < row.turns; ++i)
        said += row.err;
    EXPECT_EQ(but_no_hangup(live.err(), live.in_user_namespace()), said);
    if (row.c.console_held)
        expect_held(live);
}

INSTANTIATE_TEST_SUITE_P(
    Keeper, Respawns,
    testing::Values(
        Pace{"shell_ends", shell_doing({"exit", "0"}), Shows::report, "", short_pause},
        Pace{"shell_ends_with_status_1", shell_doing({"exit", "1"}), Shows::report, "", short_pause},
        Pace{"held_by_another_session", with({}, [](Case& c) { c.console_held = true; }), Shows::err,
             "cannot take", long_pause, 2,
             "zelmo-keep-tty1: cannot take /dev/tty1: Operation not permitted; trying again in 5 s\n"},
        Pace{"console_missing", with({}, [](Case& c) { c.no_console = true; }), Shows::err, "cannot open",
             long_pause, 2, "zelmo-keep-tty1: cannot open /dev/tty1: No such file or directory; trying again in 5 s\n"},
        Pace{"program_missing", with({}, [](Case& c) {
                 c.program = "/bin/no-such-program";
                 c.arguments = {"no-such-program"};
             }),
             Shows::console,
             "zelmo-keep-tty1: cannot start: /bin/no-such-program: No such file or directory\r\n", long_pause, 2,
             "zelmo-keep-tty1: cannot start: /bin/no-such-program: No such file or directory; trying again in 5 s\n"},
        // Where the keeper's descriptor 2 is the console, its complaints go there, the console opened for
        // each: between turns the keeper holds nothing of it.
        Pace{"program_not_executable_said_on_the_console", with({}, [](Case& c) {
                 c.program = "/bin/not-executable";
                 c.arguments = {"not-executable"};
                 c.leads = Leads::session;
                 c.input = Input::console;
                 c.output_on_console = true;
             }),
             Shows::console, "zelmo-keep-tty1: cannot start: /bin/not-executable: Permission denied; trying again in 5 s\r\n",
             long_pause, 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Nothing of the keeper's on the console ---

// How an init starts the keeper.
struct Start {
    const char* name;
    Case c;
    bool respawn;
    bool terminals = true; // descriptors 0 to 2 were the console, or closed: /dev/null now
};

std::ostream& operator<<(std::ostream& os, const Start& row)
{
    return os << row.name;
}

class HoldsNothing : public testing::TestWithParam<Start> {};

// While a turn runs the keeper has no descriptor of the console and no controlling terminal, however the init
// started it: SysRq-K, which kills whatever has the console open or as its terminal, kills the turn and
// not the keeper, which ends with the turn's status, or starts the next.
TEST_P(HoldsNothing, SoSysRqKKillsTheTurnOnly)
{
    const Start& row = GetParam();
    LIVE(live, kept(row.c, row.respawn));
    ASSERT_TRUE(live.await_console(prompt, 1, ever)) << live.console();
    const pid_t keeper = live.pid();
    EXPECT_EQ(stand_in::descriptors_of(keeper, live.console_rdev()), std::vector<int>{});
    stand_in::Stat st;
    ASSERT_TRUE(stand_in::stat_of(keeper, st));
    EXPECT_EQ(st.tty_nr, 0U);
    const std::string proc = "/proc/" + std::to_string(keeper) + "/fd/";
    for (const int fd : {0, 1, 2}) {
        const std::string is = fs::read_symlink(proc + std::to_string(fd)).string();
        if (row.terminals) {
            EXPECT_EQ(is, "/dev/null") << fd;
        }
        else
            EXPECT_NE(is, "/dev/null") << fd;
    }

    live.secure_attention_key();
    if (!row.respawn) {
        ASSERT_TRUE(live.await_end(ever));
        EXPECT_EQ(live.signalled(), 0) << "the keeper was killed";
        EXPECT_EQ(live.status(), 128 + SIGKILL);
        return;
    }
    ASSERT_TRUE(live.await_console(prompt, 2, ever)) << live.console();
    EXPECT_FALSE(live.ended());
    live.signal(SIGTERM);
    ASSERT_TRUE(live.await_end(ever));
    EXPECT_EQ(live.signalled(), SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Keeper, HoldsNothing,
    testing::Values(
        // busybox init's: a session that has the console as its terminal, and on 0 to 2.
        Start{"session_with_the_console", with({}, [](Case& c) {
                  c.leads = Leads::console;
                  c.input = Input::console;
                  c.output_on_console = true;
              }),
              false},
        Start{"session_with_the_console_respawning", with({}, [](Case& c) {
                  c.leads = Leads::console;
                  c.input = Input::console;
                  c.output_on_console = true;
              }),
              true},
        // sysvinit's: the console on 0 to 2, opened without making it the session's terminal.
        Start{"console_on_its_descriptors", with({}, [](Case& c) {
                  c.leads = Leads::session;
                  c.input = Input::console;
                  c.output_on_console = true;
              }),
              false},
        Start{"descriptors_closed", with({}, [](Case& c) {
                  c.leads = Leads::session;
                  c.descriptors_closed = true;
              }),
              true},
        // A supervisor's: a pipe and its log.
        Start{"pipes", {}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- What the last session left with the console open ---

struct Left {
    const char* name;
    std::vector<std::string> shell;
};

std::ostream& operator<<(std::ostream& os, const Left& row)
{
    return os << row.name;
}

class HangsUp : public testing::TestWithParam<Left> {};

// A process that ignored the hangup and kept the console open, without it as its terminal, outlives its
// turn, reading what the next person types, until the next turn hangs the console up: then its read ends,
// and its descriptor is dead. Where the keeper may not hang the console up (a user namespace, with no
// CAP_SYS_TTY_CONFIG of the machine's), the turns go on as ever.
TEST_P(HangsUp, WhatTheLastSessionLeft)
{
    const Left& row = GetParam();
    LIVE(live, kept(shell_doing(row.shell), true));
    if (live.in_user_namespace()) {
        // A third turn 1 s after the second, whose hangup would have ended the first reader's read.
        ASSERT_TRUE(live.await([&] { return turn_starts(live).size() >= 3; }, ever)) << live.err();
        EXPECT_EQ(stand_in::values(live.report(), "reader_read"), std::vector<std::string>{});
        EXPECT_GE(count(live.err(), no_hangup), 3);
        EXPECT_EQ(but_no_hangup(live.err(), true), "");
        return;
    }
    // The next turn's hangup ends the read, and then that turn's shell starts.
    ASSERT_TRUE(live.await(
        [&] { return !stand_in::values(live.report(), "reader_read").empty() && turn_starts(live).size() >= 2; },
        ever))
        << live.report();
    const std::vector<Clock::time_point> starts = turn_starts(live);
    ASSERT_GE(starts.size(), 2U);
    // The first turn's reader: its read ended (0, or -1 with EIO) once the next turn had begun, not with its
    // own turn, which ended at once.
    std::istringstream read(stand_in::values(live.report(), "reader_read").front());
    long long n = 0, error = 0, at = 0;
    read >> n >> error >> at;
    EXPECT_TRUE(n == 0 || (n == -1 && error == EIO)) << n << " " << std::strerror(static_cast<int>(error));
    EXPECT_GE(Clock::time_point(std::chrono::nanoseconds(at)) - starts[0], 500ms);
    EXPECT_EQ(live.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Keeper, HangsUp,
    testing::Values(Left{"reader_in_a_session_of_its_own", {"reader", "exit", "0"}},
                    Left{"reader_in_the_session", {"reader-in-session", "exit", "0"}}),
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
    Case c = kept({});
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
    EXPECT_EQ(o.err, o.in_user_namespace && !row.held ? no_hangup : "");
    if (row.held) {
        EXPECT_TRUE(o.probe.empty());
        EXPECT_EQ(o.console, "ioctl TIOCSCTTY\0"s);
        EXPECT_EQ(o.status, 1);
    } else {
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
    Keeper, EndsTheLogin,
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
