// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// Runs the real hand-off on a stand-in console: a fresh pseudo-terminal bound over /dev/tty1 in a
// private mount namespace, with a folder of stand-in shells laid over /bin.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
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
    // Descriptors 1 and 2 (and 0, where it is the console) are the console opened by its name, /dev/tty1,
    // as an init opens it for the program it starts.
    bool output_on_console = false;
    // The answer is typed on the console whatever descriptor 0 is: the keeper gives the hand-off the console.
    bool types_on_console = false;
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
    bool in_user_namespace = false; // the stand-in came from one, as without CAP_SYS_ADMIN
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

// A run that the test steers as it goes: it types, signals and looks while the program runs. Whatever is
// still running in the stand-in's mount namespace when it goes is killed.
class Live {
public:
    using clock = std::chrono::steady_clock;

    explicit Live(const Case& c);
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
    ~Live();

    // Why the stand-in console could not be had, when it could not: nothing runs then.
    const std::string& skipped() const;
    pid_t pid() const;    // the program's process (the wrapper's, with one)
    pid_t holder() const; // the other session's that holds the console, with console_held
    unsigned long tty_nr() const;       // the console as /proc/PID/stat names it
    unsigned long console_rdev() const; // and its device number
    bool in_user_namespace() const;     // where the stand-in comes from one, as without CAP_SYS_ADMIN

    // Until DONE holds, or LIMIT has passed: whether it does. Meanwhile the console is read and the
    // program waited for, as each of these does.
    bool await(const std::function<bool()>& done, clock::duration limit);
    // Until TEXT has come on the console COUNT times in all, or LIMIT has passed.
    bool await_console(const std::string& text, int count = 1, clock::duration limit = std::chrono::seconds(10));
    // Until the program has ended, or LIMIT has passed: whether it has.
    bool await_end(clock::duration limit = std::chrono::seconds(10));

    void type(const std::string& keys);
    void signal(int number);
    // What SysRq-K does: every process that has the console open or as its controlling terminal, or is in
    // the session that does, killed; all but this test's own, which holds the console's other end.
    void secure_attention_key();

    const std::string& console(); // every byte the console received so far
    std::string out() const;
    std::string err() const;
    std::string report() const;          // what the stand-in shells wrote to /dev/probe so far
    std::string log() const;             // the wrapper's "{log}"
    bool ended() const;
    int status() const;                  // exit status or 128 + signal, once ended
    int signalled() const;               // the signal that ended it, or 0 where it exited
    clock::time_point ended_at() const;  // when the end was seen
    termios settings() const;            // the console's line settings now
    // The processes of the stand-in's mount namespace that have not ended, the program's among them.
    std::vector<pid_t> processes() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The fields of /proc/PID/stat after the name, or none where PID is gone.
struct Stat {
    char state = 0;
    pid_t parent = 0, group = 0, session = 0;
    unsigned long tty_nr = 0;
};
bool stat_of(pid_t pid, Stat& found);
// The descriptors of PID whose file is the device DEVICE.
std::vector<int> descriptors_of(pid_t pid, unsigned long device);

// Every value that a report gives under KEY, in order ("started" once for each turn of a keeper's).
std::vector<std::string> values(const std::string& report, const std::string& key);

// The hand-off under strace, its log in Outcome::log.
inline const std::vector<std::string> strace{"/usr/bin/strace", "-f", "-qq", "-o", "{log}", "--"};

// The names of the system calls in an strace log from the first `from` on, up to and with the next `to`:
// a call's name, or its name and first argument, as "read(0" for the first read from descriptor 0.
std::vector<std::string> calls_between(const std::string& log, const std::string& from, const std::string& to);

// The stand-in shells over /bin: shel, other-shell, "with space", a 127-byte path, not-executable and
// a-directory.
std::string long_path();

} // namespace stand_in
