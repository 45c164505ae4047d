// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// Any path and any reason in the failure line: the line shows only printable ASCII and one newline, at its
// end; a decoder written here reads the path back exactly from it, each byte from 1, 2 or 4 characters;
// and it never goes past its buffer, where the longest line there can be fits whole. The input's first two
// bytes are the error number; the rest is the path, up to its first zero byte and at most 127 bytes, as
// the answer holds it.

#include "answer.hpp"
#include "oracle.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace {

// How a byte of the path is shown, by the rules the README gives: printable ASCII as it is, but the
// backslash; a short C escape where there is one; \xHH otherwise.
char short_escape(unsigned char byte)
{
    constexpr std::string_view letters = "\\\\\033e\aa\bb\tt\nn\vv\ff\rr";
    for (size_t i = 0; i < letters.size(); i += 2) {
        if (static_cast<unsigned char>(letters[i]) == byte)
            return letters[i + 1];
    }
    return 0;
}

size_t shown_size(unsigned char byte)
{
    if (byte >= ' ' && byte < 0x7f && byte != '\\')
        return 1;
    return short_escape(byte) != 0 ? 2 : 4;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1; // uppercase too: the line writes lowercase only
}

// Reads the bytes back from what the line shows of them; false where it shows anything the rules do not
// allow. \x takes exactly two digits.
bool decode(std::string_view shown, std::string& bytes)
{
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            bytes += shown[i];
            continue;
        }
        if (++i == shown.size())
            return false;
        if (shown[i] == 'x') {
            if (i + 2 >= shown.size())
                return false;
            const int high = hex_digit(shown[i + 1]);
            const int low = hex_digit(shown[i + 2]);
            if (high < 0 || low < 0)
                return false;
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
            continue;
        }
        bool named = false;
        for (unsigned byte = 0; byte < 256 && !named; ++byte) {
            if (short_escape(static_cast<unsigned char>(byte)) == shown[i]) {
                bytes += static_cast<char>(byte);
                named = true;
            }
        }
        if (!named)
            return false;
    }
    return true;
}

// The longest line there can be: 127 bytes of four characters each, and the longest reason.
size_t longest_line()
{
    size_t reason = 0;
    for (int error = 0; error < 4096; ++error)
        reason = std::max(reason, std::strlen(std::strerror(error)));
    return sizeof zelmo::failed_start - 1 + zelmo::visible_byte_size * (zelmo::answer_size - 1) +
           sizeof zelmo::failed_because - 1 + reason + 1;
}

// The line's buffer with a guard after it, which no write may reach (AddressSanitizer, where built with
// it, says so at the write).
struct Buffer {
    char line[zelmo::failure_line_size];
    char guard[64];
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const size_t longest = longest_line();
    if (longest > zelmo::failure_line_size)
        oracle::broken("the longest line there can be fits its buffer", data, 0);
    if (size < 2)
        return 0;
    const int error = data[0] | (data[1] << 8);
    std::string path(reinterpret_cast<const char*>(data + 2), std::min(size - 2, size_t{zelmo::answer_size - 1}));
    path.resize(std::strlen(path.c_str()));

    static Buffer buffer;
    std::memset(buffer.guard, 0x5a, sizeof buffer.guard);
    ASAN_POISON_MEMORY_REGION(buffer.guard, sizeof buffer.guard);
    const size_t length = zelmo::failure_line(buffer.line, path.c_str(), error);
    ASAN_UNPOISON_MEMORY_REGION(buffer.guard, sizeof buffer.guard);
    if (length > sizeof buffer.line ||
        std::any_of(buffer.guard, buffer.guard + sizeof buffer.guard, [](char c) { return c != 0x5a; }))
        oracle::broken("the line stays within its buffer", data, size);
    const std::string_view line(buffer.line, length);

    if (line.empty() || line.back() != '\n' ||
        std::any_of(line.begin(), line.end() - 1, [](char c) { return c < ' ' || c >= 0x7f; }))
        oracle::broken("the line is printable ASCII and one newline, at its end", data, size);
    const std::string after = std::string(zelmo::failed_because) + std::strerror(error) + "\n";
    if (!line.starts_with(zelmo::failed_start) || !line.ends_with(after) ||
        line.size() < sizeof zelmo::failed_start - 1 + after.size())
        oracle::broken("the line is Failed to start \"PATH\": REASON", data, size);
    const std::string_view shown =
        line.substr(sizeof zelmo::failed_start - 1, line.size() - (sizeof zelmo::failed_start - 1) - after.size());
    std::string read_back;
    if (!decode(shown, read_back) || read_back != path)
        oracle::broken("the path reads back whole and exactly from the line", data, size);
    size_t expected = 0;
    for (const char byte : path)
        expected += shown_size(static_cast<unsigned char>(byte));
    if (shown.size() != expected)
        oracle::broken("each byte is shown in 1, 2 or 4 characters, as its kind says", data, size);
    return 0;
}
