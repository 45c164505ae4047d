// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#include "launch.hpp"

#include "answer.hpp"
#include "message.hpp"
#include "status.hpp"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace zelmo {
namespace {

constexpr char prompt[] = "\nEnter path to shell (nothing for /bin/shel): ";
static_assert(sizeof prompt == 47);

// Erase the display, cursor to the top-left corner, then the greeting.
constexpr char greeting[] = "\033[2J\033[0;0H"
                            "welcome to Zelmo - a distro made by an idiot with no C experience that still "
                            "somehow works\n\n";
static_assert(sizeof greeting == 103);

// One line, in one write.
void report_failed_start(const char* path, int error)
{
    char line[failure_line_size];
    const ssize_t written = write(STDERR_FILENO, line, failure_line(line, path, error));
    (void)written;
}

} // namespace

int hand_over(int console)
{
    char answer[answer_size] = {};
    write_message(console, prompt);
    // One read, from descriptor 0: a console line, or whatever the caller put there.
    const ssize_t n = read(STDIN_FILENO, answer, sizeof answer);
    int error = settle_path(answer, n);
    write_message(console, greeting);

    if (error == 0) {
        // The shell gets its own path as argv[0] and nothing else: multi-call shells need argv[0].
        char* const argv[] = {answer, nullptr};
        char* const envp[] = {nullptr};
        execve(answer, argv, envp);
        error = errno;
    }
    report_failed_start(answer, error);
    return error == ENOENT ? not_found : cannot_start;
}

} // namespace zelmo
