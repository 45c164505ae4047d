// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace zelmo {

// One read of the answer, which holds a path of at most 127 bytes and its terminator.
inline constexpr int answer_size = 128;
inline constexpr char default_shell[] = "/bin/shel";

// Turns what one read put into `answer` (`n` as the read returned it) into the path to start, in place.
// Returns 0, or ENAMETOOLONG when the answer filled the buffer without ending its line; the path then
// holds the first 127 bytes, for the report.
int settle_path(char (&answer)[answer_size], ssize_t n);

// The most bytes one byte of a path takes once made visible: \xHH.
inline constexpr size_t visible_byte_size = 4;

// Copies `text` to `at`, stopping before `end`, with every byte that a terminal would not show as itself
// written as a C escape (\e, \t, \x7f, ...), and the backslash as \\, so that what is shown reads back as
// the bytes that were tried. Returns where the copy ends; an escape never goes out in part.
char* append_visible(char* at, const char* end, const char* text);

// The line that reports a failed start: Failed to start "PATH": REASON and a newline, with the path made
// visible and the C library's text for the error as the reason. Room for the longest path made visible,
// and for any reason the C library gives.
inline constexpr char failed_start[] = "Failed to start \"";
inline constexpr char failed_because[] = "\": ";
inline constexpr size_t failure_line_size =
    sizeof failed_start + visible_byte_size * (answer_size - 1) + sizeof failed_because + 128;

// Writes that line for `path` and `error` into `line`, and returns its length.
size_t failure_line(char (&line)[failure_line_size], const char* path, int error);

} // namespace zelmo
