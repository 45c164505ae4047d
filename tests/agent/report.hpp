// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#pragma once

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

namespace agent {

// Text built up in place, cut short where it would overflow CAPACITY bytes (a zero byte after it
// included).
template <size_t capacity>
class Text {
public:
    void add(const char* text, size_t size)
    {
        size = size < sizeof data_ - 1 - size_ ? size : sizeof data_ - 1 - size_;
        memcpy(data_ + size_, text, size);
        size_ += size;
        data_[size_] = '\0';
    }
    void add(const char* text) { add(text, strlen(text)); }
    // What snprintf writes for FORMAT and ARGUMENTS; FORMAT as it is, without them.
    template <typename... Arguments>
    void format(const char* format, Arguments... arguments)
    {
        if constexpr (sizeof...(Arguments) == 0) {
            add(format);
        } else {
            const int n = snprintf(data_ + size_, sizeof data_ - size_, format, arguments...);
            if (n > 0)
                size_ = static_cast<size_t>(n) < sizeof data_ - size_ ? size_ + static_cast<size_t>(n) : sizeof data_ - 1;
        }
    }
    void clear()
    {
        size_ = 0;
        data_[0] = '\0';
    }
    [[nodiscard]] const char* data() const { return data_; }
    [[nodiscard]] size_t size() const { return size_; }
    bool operator==(const Text& other) const
    {
        return size_ == other.size_ && memcmp(data_, other.data_, size_) == 0;
    }

private:
    char data_[capacity] {};
    size_t size_ = 0;
};

// A line, or a path; a look.
using Line = Text<512>;
using Page = Text<1 << 16>;

// Where the reports go: standard output, or the reports' port once the watch has opened it.
extern int reports;

void say(const char* text, size_t size);

template <size_t capacity>
void say(const Text<capacity>& text)
{
    say(text.data(), text.size());
}

// One report: what snprintf writes for FORMAT and ARGUMENTS, a line, sent at once.
template <typename... Arguments>
void report(const char* format, Arguments... arguments)
{
    Line line;
    line.format(format, arguments...);
    say(line);
}

// The end of the agent, with its reason as a report.
[[noreturn]] void give_up(const char* why);

[[noreturn]] void fail(const char* call);

// Milliseconds on a clock that only goes forward.
long long milliseconds();

// The start of FILE, up to SIZE - 1 bytes and a zero; -1 when it cannot be read.
ssize_t read_file(const char* file, char* data, size_t size);

// The word of the kernel's command line that starts with PREFIX, or nullptr; it lasts until the next call.
const char* on_command_line(const char* prefix);

// The reports' port, opened once its driver has made it: a port that a module drives appears late. A
// virtio console's node even comes before the console behind it (hvc makes all its nodes at once, and
// its first console after): until then it cannot be opened, and nothing tells when it can, so it is
// tried again every 10 ms. -1, with errno, where it cannot be opened or has not come within port_wait.
int open_reports();

} // namespace agent
