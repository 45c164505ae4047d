// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#pragma once

namespace agent {

// What is watched: tty1's screen, and the process connector.
struct Watched {
    int vcsa;
    int events;
};

// The kernel's process connector, told to send every event of every process.
int listen_to_processes();

// Sleeps until the screen changes, an event concerns tty1 or, where SETTLE is not -1, SETTLE ms have
// passed since it began, whatever came meanwhile. Gives whether it was woken by a change.
bool await_change(const Watched& watched, int settle);

// How long to wait for a change before the next look, in milliseconds, after a wait of SETTLE (-1: none)
// that a change ended or not (CHANGED), and a look that found all SETTLED or not: -1 while all is still;
// while something moves, ever longer pauses, started afresh by a change: a program that has just written
// its prompt reads next.
int next_settle(int settle, bool settled, bool changed);

// The watch: a look on the reports' port each time what tty1 shows or the processes it controls change.
// Returns only where the port cannot be opened: status 1.
int watch();

} // namespace agent
