// Figures of the real hand-off on the stand-in console, one "name: value" line each. Asserts nothing.

#include "stand_in_console.hpp"

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

namespace {

// The names of the system calls in an strace log, from the first `from` on to the first `to` after it.
std::string calls_between(const std::string& log, const std::string& from, const std::string& to)
{
    std::istringstream lines(log);
    const std::regex call(R"(^(?:\d+\s+)?(\w+)\()");
    std::string calls;
    int count = 0;
    bool counting = false;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call))
            continue;
        counting = counting || m[1] == from;
        if (!counting)
            continue;
        calls += (calls.empty() ? "" : " ") + m[1].str();
        ++count;
        if (m[1] == to && count > 1)
            break;
    }
    return std::to_string(count) + " (" + calls + ")";
}

} // namespace

int main()
{
    stand_in::Case traced;
    traced.answer = "\n";
    traced.wrapper = {"/usr/bin/strace", "-f", "-qq", "-o", "{log}", "--"};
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
    std::smatch total;
    const std::regex summary(R"(\nsummary: (\d+))");
    const std::string instructions =
        std::regex_search(c.log, total, summary) ? total[1].str() : "? (" + c.err + ")";

    std::printf("system calls, setsid to execve: %s\n", calls_between(t.log, "setsid", "execve").c_str());
    std::printf("system calls, start to execve: %s\n", calls_between(t.log, "execve", "execve").c_str());
    std::printf("peak resident memory: %ld KiB\n", p.peak_rss_kib);
    std::printf("instructions, whole run to a failed start: %s\n", instructions.c_str());
    return 0;
}
