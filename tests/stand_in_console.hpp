// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// Runs the real hand-off on a stand-in console: a fresh pseudo-terminal bound over /dev/tty1 in a
// private mount namespace, with a folder of stand-in shells laid over /bin.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace stand_in {

// What descriptor 0 is when the hand-off starts.
enum class Input {
    pipe,       // the answer is written to a pipe once the prompt is on the console, then the pipe ends
    console,    // descriptor 0 is the console itself; the answer is typed on it
    write_only, // reading it fails
};

// What the hand-off leads when it starts.
enum class Leads {
    nothing,        // an ordinary child, as of a script: setsid can succeed
    group,          // its own process group, as a job of an interactive shell
    session,        // a session of its own with no controlling terminal, as sysvinit starts a program
    console,        // a session of its own that already controls the console, as busybox init and systemd do
    other_terminal, // a session of its own that controls another terminal
};

struct Case {
    std::string answer;
    Input input = Input::pipe;
    bool descriptors_closed = false; // 0, 1 and 2 all closed: the console becomes 0, and the answer is typed
    Leads leads = Leads::nothing;
    bool no_console = false;         // no /dev/tty1 at all
    bool console_held = false;       // another session holds the console as controlling terminal
    bool output_stopped = false;     // output stopped, as by Ctrl-S, before the hand-off starts
    std::string typed_ahead;         // typed on the console before the hand-off starts
    // A command that runs the hand-off, such as strace; "{log}" in it names a file kept in Outcome::log.
    std::vector<std::string> wrapper;
    // Another program in the hand-off's place, such as a getty for the benchmark, started with `arguments`.
    std::string program;
    std::vector<std::string> arguments{"zelmo-handoff"};
    std::vector<std::string> environment;
    // A folder whose run/ and log/ are bound over /var/run and /var/log, where utmp and wtmp are: the login
    // records that the case lays there, or none; this machine's own stay as they are. Empty: those folders
    // as they are, or tmpfs for another program.
    std::string records;
    // For a program that asks again and again, as the keeper's turns do: the answer is typed `answers`
    // times, each once `prompt` has come once more on the console; at the next prompt, the program's
    // process group is sent SIGTERM, as an init stops a service.
    int answers = 1;
    std::string prompt;
};

struct Outcome {
    std::string skipped; // why the stand-in console could not be had, when it could not
    std::string console; // every byte the console received
    std::string out, err;
    std::string unread;  // what the hand-off left unread in the input pipe
    int status = -1;     // exit status, or 128 + signal
    pid_t pid = 0;       // the hand-off's process
    bool settings_kept = false;
    termios settings{};  // the console's line settings once the run has ended
    std::map<std::string, std::string> probe; // the stand-in shell's report; empty when none started
    std::map<int, std::string> given;         // what descriptors 0-2 were, as /proc names them
    unsigned long tty_nr = 0;                 // the console's device number as /proc/PID/stat gives it
    unsigned long console_rdev = 0;
    std::string cwd;
    std::string log;
    long peak_rss_kib = 0; // the hand-off's, while it waits for the answer (without a wrapper)
    // With `prompt`: the started process's resident memory (VmRSS) as each prompt came, the last one
    // included, and its peak (VmHWM) then (without a wrapper).
    std::vector<long> rss_kib;
    long peak_at_stop_kib = 0;
};

Outcome run(const Case& c);

// The hand-off under strace, its log in Outcome::log.
inline const std::vector<std::string> strace{"/usr/bin/strace", "-f", "-qq", "-o", "{log}", "--"};

// The names of the system calls in an strace log from the first `from` on, up to and with the next `to`:
// a call's name, or its name and first argument, as "read(0" for the first read from descriptor 0.
std::vector<std::string> calls_between(const std::string& log, const std::string& from, const std::string& to);

// The stand-in shells over /bin: shel, other-shell, "with space", a 127-byte path, not-executable and
// a-directory.
std::string long_path();

} // namespace stand_in
