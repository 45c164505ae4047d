// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#pragma once

#include <stddef.h>
#include <unistd.h>

namespace zelmo {

// A fixed message goes out with its terminating zero, in one write. Nobody is left to tell if it fails.
template <size_t N>
void write_message(int fd, const char (&message)[N])
{
    const ssize_t written = write(fd, message, N);
    (void)written;
}

} // namespace zelmo
