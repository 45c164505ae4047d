// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// The floor for the figures: a static C++ program built like the hand-off that does nothing but wait for
// one byte on descriptor 0, so that its memory is read the same way. What it costs is static start-up.

#include <unistd.h>

int main()
{
    char byte = 0;
    return static_cast<int>(read(STDIN_FILENO, &byte, 1) < 0);
}
