// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// error-text N: the C library's text for error number N, from a program built like the hand-off, so
// that tests quote what the build under test writes: glibc and musl word some errors differently.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    return puts(strerror(static_cast<int>(strtol(argv[1], nullptr, 10)))) < 0 ? 1 : 0;
}
