// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// Any bytes as the result of the one read: the path settled is the one that a model of the rules gives.
// The input's first byte says how the read ended: odd, in an error; even, with the bytes that follow (at
// most 128 of them; none is end of input).

#include "answer.hpp"
#include "oracle.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

struct Settled {
    std::string path;
    int error;
};

// The rules, written again from the README: a trailing newline ends the answer, and Enter alone means
// the default; 128 bytes without a newline are refused as too long, the first 127 kept for the report;
// end of input or a read error leave the path empty. The path is a C string: a zero byte ends it.
Settled model(const std::string& bytes, ssize_t n)
{
    if (n <= 0)
        return {"", 0};
    std::string body = bytes;
    if (body.back() == '\n') {
        body.pop_back();
        if (body.empty())
            return {zelmo::default_shell, 0};
    } else if (body.size() == zelmo::answer_size) {
        return {body.substr(0, zelmo::answer_size - 1).c_str(), ENAMETOOLONG};
    }
    return {body.c_str(), 0};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool read_failed = (data[0] & 1U) != 0;
    const size_t count = std::min(size - 1, size_t{zelmo::answer_size});
    const std::string bytes(reinterpret_cast<const char*>(data + 1), count);
    const ssize_t n = read_failed ? -1 : static_cast<ssize_t>(count);

    char answer[zelmo::answer_size];
    // What the buffer held beyond the bytes read must not count.
    std::memset(answer, '#', sizeof answer);
    std::memcpy(answer, bytes.data(), count);
    const int error = zelmo::settle_path(answer, n);

    const size_t length = strnlen(answer, sizeof answer);
    if (length == sizeof answer)
        oracle::broken("the path ends within the answer's buffer", data, size);
    const Settled expected = model(bytes, n);
    if (error != expected.error)
        oracle::broken("the answer is refused exactly when it is too long", data, size);
    if (std::string(answer, length) != expected.path)
        oracle::broken("the path is the model's", data, size);
    return 0;
}
