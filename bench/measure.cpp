// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// Figures of the real hand-off on the stand-in console, one "name: value" line each. Asserts nothing.

#include "stand_in_console.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string listed(const std::vector<std::string>& calls)
{
    std::string names;
    for (const auto& call : calls)
        names += (names.empty() ? "" : " ") + call;
    return std::to_string(calls.size()) + " (" + names + ")";
}

bool all_digits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The shared library that a line of strace's opens for good, if it does: open("PATH.so[.N...]", ...) or
// openat(AT_FDCWD, ...), and a descriptor for its result.
std::string library_opened(const std::string& line)
{
    for (const std::string call : {"openat(", "open("}) {
        std::size_t path = line.find(call);
        if (path == std::string::npos)
            continue;
        path += call.size();
        if (line.compare(path, 10, "AT_FDCWD, ") == 0)
            path += 10;
        const std::size_t close = line.find('"', path + 1);
        if (path >= line.size() || line[path] != '"' || close == std::string::npos || close == path + 1)
            continue;
        const std::string name = line.substr(path + 1, close - path - 1);
        // ".so", then any number of ".N".
        std::size_t so = name.size();
        for (std::size_t dot; so > 0 && (dot = name.rfind('.', so - 1)) != std::string::npos &&
                              all_digits(name.substr(dot + 1, so - dot - 1));)
            so = dot;
        const std::size_t result = line.rfind(" = ");
        if (so > 3 && name.compare(so - 3, 3, ".so") == 0 && result != std::string::npos &&
            all_digits(line.substr(result + 3)))
            return name;
    }
    return "";
}

// One line of an strace -f log: the process, and the call that the line starts ("" for a call resumed, a
// signal or an exit), with the result where the line gives one ("" where it does not).
struct Traced {
    long pid = 0;
    std::string call;
    std::string result;
    std::string line;
};

Traced traced_line(const std::string& line)
{
    Traced t;
    t.line = line;
    std::size_t at = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9')
        ++at;
    if (at == 0)
        return t;
    t.pid = std::stol(line.substr(0, at));
    while (at < line.size() && line[at] == ' ')
        ++at;
    std::size_t end = at;
    while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_'))
        ++end;
    if (end > at && end < line.size() && line[end] == '(')
        t.call = line.substr(at, end - at);
    // strace pads a short call's result out to a column: ")   = 4".
    if (const std::size_t equals = line.rfind(" = "); equals != std::string::npos)
        t.result = line.substr(equals + 3, line.find(' ', equals + 3) - (equals + 3));
    return t;
}

bool creates_process(const std::string& text)
{
    for (const char* call : {"clone", "clone3", "fork", "vfork"})
        if (text == call)
            return true;
    return false;
}

// Whether either run found no stand-in console here, which is then said.
bool skipped(const stand_in::Outcome& traced, const stand_in::Outcome& plain)
{
    for (const auto* o : {&traced, &plain}) {
        if (!o->skipped.empty()) {
            std::printf("skipped: %s\n", o->skipped.c_str());
            return true;
        }
    }
    return false;
}

// The keeper's figures, on the stand-in console: zelmo-keep-tty1 --respawn with the hand-off, started as
// sysvinit starts a program (a session of its own, no controlling terminal), each turn's prompt answered
// with a typo as soon as it comes, so that the turns follow one another at the keeper's own pace. A turn's
// system calls are counted between two turns' starts: the keeper's own, and its child's up to the execve of
// the hand-off.
int measure_keeper()
{
    constexpr int turns = 30;
    stand_in::Case c;
    c.program = KEEPER_PATH;
    c.arguments = {"zelmo-keep-tty1", "--respawn", HANDOFF_PATH};
    c.input = stand_in::Input::console;
    c.leads = stand_in::Leads::session;
    c.answer = "/bin/typo\n";
    c.prompt = "Enter path to shell";
    c.answers = turns;
    stand_in::Case traced = c;
    traced.answers = 3;
    traced.wrapper = stand_in::strace;
    const stand_in::Outcome t = stand_in::run(traced);
    const stand_in::Outcome p = stand_in::run(c);
    if (skipped(t, p))
        return 77;

    std::vector<Traced> log;
    std::istringstream lines(t.log);
    for (std::string line; std::getline(lines, line);)
        log.push_back(traced_line(line));
    long keeper = 0;
    for (const auto& l : log)
        if (l.call == "execve" && l.line.find(std::string("execve(\"") + KEEPER_PATH + "\"") != std::string::npos) {
            keeper = l.pid;
            break;
        }
    // Each turn's start: the line where the keeper's call that made it begins, and the turn's process.
    std::vector<std::pair<std::size_t, long>> starts;
    std::size_t begun = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const Traced& l = log[i];
        if (l.pid != keeper)
            continue;
        const bool resumed = l.call.empty() && l.line.find(" resumed>") != std::string::npos;
        std::string name = l.call;
        if (resumed) {
            const std::size_t from = l.line.find("<... ") + 5;
            name = l.line.substr(from, l.line.find(' ', from) - from);
        }
        if (!creates_process(name))
            continue;
        if (!resumed)
            begun = i;
        if (all_digits(l.result))
            starts.emplace_back(begun, std::stol(l.result));
    }
    if (starts.size() < 3) {
        std::printf("keeper: fewer than 3 turns under strace (%zu)%s\n%s", starts.size(), t.err.c_str(),
                    t.log.substr(0, 4000).c_str());
        return 1;
    }
    std::vector<std::string> own, child;
    for (std::size_t i = starts[1].first; i < starts[2].first; ++i)
        if (log[i].pid == keeper && !log[i].call.empty())
            own.push_back(log[i].call);
    for (const auto& l : log) {
        if (l.pid != starts[1].second || l.call.empty())
            continue;
        child.push_back(l.call);
        if (l.call == "execve")
            break;
    }
    std::printf("keeper: system calls a turn, its own: %s\n", listed(own).c_str());
    std::printf("keeper: system calls a turn, the turn's child to the hand-off's execve: %s\n", listed(child).c_str());
    std::printf("keeper: system calls a turn, in all: %zu\n", own.size() + child.size());
    std::printf("keeper: turns: %zu\n", p.rss_kib.size());
    if (p.rss_kib.size() == turns + 1) {
        std::printf("keeper: resident memory as the first turn runs: %ld KiB\n", p.rss_kib.front());
        std::printf("keeper: resident memory as turn %d runs: %ld KiB\n", turns + 1, p.rss_kib.back());
        std::printf("keeper: peak resident memory: %ld KiB\n", p.peak_at_stop_kib);
    }
    std::printf("keeper: status once stopped: %d\n", p.status);
    return 0;
}

} // namespace

// As busybox init and systemd start a console program: leading its session, with tty1 as its controlling
// terminal and its descriptors. The figures until it waits for the first answer, and the files it loads.
int measure_on_console(const std::string& program, const std::vector<std::string>& arguments)
{
    stand_in::Case c;
    c.program = program;
    c.arguments = arguments;
    c.input = stand_in::Input::console;
    c.leads = stand_in::Leads::console;
    // Enter for the hand-off; Ctrl-D for a getty, which then ends rather than ask again.
    c.answer.assign(1, program.empty() ? '\n' : '\x04');
    // Under strace the program is strace's child: setsid(1) makes it the leader of a session with tty1.
    stand_in::Case traced = c;
    traced.leads = stand_in::Leads::nothing;
    traced.wrapper = stand_in::strace;
    traced.wrapper.insert(traced.wrapper.end(), {"/usr/bin/setsid", "--ctty"});
    const stand_in::Outcome t = stand_in::run(traced);
    const stand_in::Outcome p = stand_in::run(c);
    if (skipped(t, p))
        return 77;
    const std::string path = program.empty() ? HANDOFF_PATH : program;
    const std::string log = t.log.substr(std::min(t.log.find("execve(\"" + path + "\""), t.log.size()));
    const std::string until_answer = listed(stand_in::calls_between(log, "execve", "read(0"));
    std::printf("system calls, execve to first answer: %s\n", until_answer.c_str());
    std::printf("peak resident memory: %ld KiB\n", p.peak_rss_kib);
    // The shared libraries it loads: each one opened for good before the first answer.
    std::string loads;
    std::istringstream before(log.substr(0, log.find("read(0,")));
    for (std::string line; std::getline(before, line);)
        if (const std::string library = library_opened(line); !library.empty())
            loads += " " + library;
    std::printf("loads:%s\n", loads.c_str());
    if (p.peak_rss_kib == 0)
        std::printf("ended before it asked: %s%s\n", p.err.c_str(), p.console.c_str());
    return 0;
}

int main(int argc, char** argv)
{
    // bench-measure --keeper: the keeper's turns.
    if (argc == 2 && std::string(argv[1]) == "--keeper")
        return measure_keeper();
    // bench-measure --console [PROGRAM ARGUMENT...]: PROGRAM (the hand-off by default) as an init starts it.
    if (argc > 1 && std::string(argv[1]) == "--console") {
        const std::vector<std::string> arguments(argv + std::min(argc, 3), argv + argc);
        return measure_on_console(argc > 2 ? argv[2] : "",
                                  arguments.empty() ? std::vector<std::string>{"zelmo-handoff"} : arguments);
    }

    stand_in::Case traced;
    traced.answer = "\n";
    traced.wrapper = stand_in::strace;
    const stand_in::Outcome t = stand_in::run(traced);

    stand_in::Case plain;
    plain.answer = "\n";
    const stand_in::Outcome p = stand_in::run(plain);

    // Callgrind cannot follow a successful exec: count a whole run that ends in a failed start.
    stand_in::Case counted;
    counted.answer = "/bin/missing\n";
    counted.wrapper = {"/usr/bin/valgrind", "-q", "--tool=callgrind", "--callgrind-out-file={log}"};
    const stand_in::Outcome c = stand_in::run(counted);

    for (const auto* o : {&t, &p, &c})
        if (!o->skipped.empty()) {
            std::printf("skipped: %s\n", o->skipped.c_str());
            return 77;
        }
    const std::size_t summary = c.log.find("\nsummary: ");
    const std::string total =
        summary == std::string::npos ? "" : c.log.substr(summary + 10, c.log.find('\n', summary + 1) - (summary + 10));
    const std::string instructions = all_digits(total) ? total : "? (" + c.err + ")";

    const std::string handing_over = listed(stand_in::calls_between(t.log, "setsid", "execve"));
    const std::string whole = listed(stand_in::calls_between(t.log, "execve", "execve"));
    std::printf("system calls, setsid to execve: %s\n", handing_over.c_str());
    std::printf("system calls, start to execve: %s\n", whole.c_str());
    std::printf("peak resident memory: %ld KiB\n", p.peak_rss_kib);
    std::printf("instructions, whole run to a failed start: %s\n", instructions.c_str());
    return 0;
}
