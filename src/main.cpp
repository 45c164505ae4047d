// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// zelmo-handoff: takes the first console for a new session, asks which shell to start, and becomes it.

#include "console.hpp"
#include "launch.hpp"

int main()
{
    const int console = zelmo::take_console();
    return zelmo::hand_over(console);
}
