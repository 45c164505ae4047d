// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#include "answer.hpp"

#include <errno.h>
#include <string.h>

namespace zelmo {

int settle_path(char (&answer)[answer_size], ssize_t n)
{
    // End of input or a read error: the empty path, whose start fails and is reported.
    if (n <= 0) {
        answer[0] = '\0';
        return 0;
    }

    auto length = static_cast<size_t>(n);
    if (answer[length - 1] == '\n') {
        --length;
    } else if (length == sizeof answer) {
        answer[length - 1] = '\0';
        return ENAMETOOLONG;
    }

    if (length == 0) {
        memcpy(answer, default_shell, sizeof default_shell);
        return 0;
    }
    answer[length] = '\0';
    return 0;
}

namespace {

// The letter of a byte's short C escape, or 0 when it has none.
char escape_letter(unsigned char byte)
{
    switch (byte) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\v': return 'v';
    case '\f': return 'f';
    case '\r': return 'r';
    case '\033': return 'e';
    case '\\': return '\\';
    default: return 0;
    }
}

char* append(char* at, const char* end, const char* text)
{
    while (at < end && *text != '\0')
        *at++ = *text++;
    return at;
}

} // namespace

char* append_visible(char* at, const char* end, const char* text)
{
    constexpr char hex[] = "0123456789abcdef";
    for (; *text != '\0'; ++text) {
        const auto byte = static_cast<unsigned char>(*text);
        char shown[visible_byte_size];
        ptrdiff_t size = 0;
        // Printable ASCII as it is. Everything else, bytes from 0x80 on too: the console may take them
        // for control codes.
        if (byte >= ' ' && byte < 0x7f && byte != '\\') {
            shown[size++] = static_cast<char>(byte);
        } else if (const char letter = escape_letter(byte); letter != 0) {
            shown[size++] = '\\';
            shown[size++] = letter;
        } else {
            shown[size++] = '\\';
            shown[size++] = 'x';
            shown[size++] = hex[byte >> 4U];
            shown[size++] = hex[byte & 0xfU];
        }
        if (end - at < size)
            break;
        for (ptrdiff_t i = 0; i < size; ++i)
            *at++ = shown[i];
    }
    return at;
}

size_t failure_line(char (&line)[failure_line_size], const char* path, int error)
{
    const char* const end = line + sizeof line - 1; // room for the newline
    char* at = append(line, end, failed_start);
    at = append_visible(at, end, path);
    at = append(at, end, failed_because);
    at = append(at, end, strerror(error));
    *at++ = '\n';
    return static_cast<size_t>(at - line);
}

} // namespace zelmo
