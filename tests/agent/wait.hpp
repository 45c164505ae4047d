// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#pragma once

namespace agent {

// What `zelmo-agent await` waits for.
struct Awaited {
    enum class What { asking, read, running, prompt, shell, free } what;
    long pid;
    const char* name;
};

// WHAT as the command line gives it; false where it names nothing known.
bool parse_awaited(const char* what, Awaited& awaited);

// Status 0 once a look finds AWAITED; 1 once SECONDS have passed without it, where SECONDS is not -1.
int await(const Awaited& awaited, long long seconds);

} // namespace agent
