// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// What the tests on the stand-in console share: running a case, and reading the stand-in shell's report.
#pragma once

#include "stand_in_console.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

// Runs a case; where this machine gives no namespace, the test is skipped with the reason, unless
// ZELMO_REQUIRE_NAMESPACES says that it must not be.
#define RUN(outcome, c)                                                                                 \
    const stand_in::Outcome outcome = stand_in::run(c);                                                 \
    if (!outcome.skipped.empty()) {                                                                     \
        if (std::getenv("ZELMO_REQUIRE_NAMESPACES") != nullptr)                                         \
            FAIL() << outcome.skipped;                                                                  \
        GTEST_SKIP() << outcome.skipped;                                                                \
    }

// The same for a run that the test steers as it goes.
#define LIVE(live, c)                                                                                   \
    stand_in::Live live(c);                                                                             \
    if (!live.skipped().empty()) {                                                                      \
        if (std::getenv("ZELMO_REQUIRE_NAMESPACES") != nullptr)                                         \
            FAIL() << live.skipped();                                                                   \
        GTEST_SKIP() << live.skipped();                                                                 \
    }

namespace stand_in {

// What the stand-in shell reported under KEY, or "(none)".
inline std::string at(const Outcome& o, const std::string& key)
{
    const auto found = o.probe.find(key);
    return found == o.probe.end() ? "(none)" : found->second;
}

} // namespace stand_in
