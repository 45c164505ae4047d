// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// What the fuzz targets share: how a broken promise is told, with the input that broke it.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace oracle {

// Says which promise broke and for which input, every byte shown, then aborts: a finding.
[[noreturn]] inline void broken(const char* promise, const uint8_t* data, size_t size)
{
    std::fprintf(stderr, "broken: %s\ninput (%zu bytes): \"", promise, size);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] >= ' ' && data[i] < 0x7f && data[i] != '\\' && data[i] != '"')
            std::fputc(data[i], stderr);
        else
            std::fprintf(stderr, "\\x%02x", data[i]);
    }
    std::fputs("\"\n", stderr);
    std::abort();
}

} // namespace oracle
