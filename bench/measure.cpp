// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// Figures of the real hand-off on the stand-in console, one "name: value" line each. Asserts nothing.

#include "stand_in_console.hpp"

#include <cstdio>
#include <regex>
#include <string>

namespace {

std::string listed(const std::vector<std::string>& calls)
{
    std::string names;
    for (const auto& call : calls)
        names += (names.empty() ? "" : " ") + call;
    return std::to_string(calls.size()) + " (" + names + ")";
}

} // namespace

int main()
{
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
    std::smatch total;
    const std::regex summary(R"(\nsummary: (\d+))");
    const std::string instructions =
        std::regex_search(c.log, total, summary) ? total[1].str() : "? (" + c.err + ")";

    const std::string handing_over = listed(stand_in::calls_between(t.log, "setsid", "execve"));
    const std::string whole = listed(stand_in::calls_between(t.log, "execve", "execve"));
    std::printf("system calls, setsid to execve: %s\n", handing_over.c_str());
    std::printf("system calls, start to execve: %s\n", whole.c_str());
    std::printf("peak resident memory: %ld KiB\n", p.peak_rss_kib);
    std::printf("instructions, whole run to a failed start: %s\n", instructions.c_str());
    return 0;
}
