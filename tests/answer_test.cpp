// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// Turning the bytes of one read into the path to start, and showing that path.

#include "answer.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

struct Row {
    const char* name;
    std::string bytes; // what the read put into the buffer
    ssize_t n;         // what the read returned
    std::string path;
    int error;
};

std::ostream& operator<<(std::ostream& os, const Row& row)
{
    return os << row.name;
}

const std::string l127(127, 'p');
const std::string l128 = l127 + "q";

const Row rows[] = {
    {"enter_alone", "\n", 1, "/bin/shel", 0},
    {"path_and_newline", "/bin/sh\n", 8, "/bin/sh", 0},
    {"path_without_newline", "/bin/sh", 7, "/bin/sh", 0},
    {"one_byte", "x", 1, "x", 0},
    {"path_with_spaces", " /bin/my shell \n", 16, " /bin/my shell ", 0},
    {"bytes_127_and_newline", l127 + "\n", 128, l127, 0},
    {"bytes_127_without_newline", l127, 127, l127, 0},
    {"bytes_128_without_newline", l128, 128, l127, ENAMETOOLONG},
    {"no_bytes", "", 0, "", 0},
    {"read_error", "", -1, "", 0},
    {"newline_only_at_the_end_counts", "/bin/a\n/bin/b", 13, "/bin/a\n/bin/b", 0},
};

class SettlePath : public testing::TestWithParam<Row> {};

TEST_P(SettlePath, GivesThePathToStart)
{
    const Row& row = GetParam();
    char answer[zelmo::answer_size];
    // Whatever the buffer held before, only the bytes read count.
    std::memset(answer, '#', sizeof answer);
    std::memcpy(answer, row.bytes.data(), row.bytes.size());

    EXPECT_EQ(zelmo::settle_path(answer, row.n), row.error);
    EXPECT_EQ(std::string(answer, strnlen(answer, sizeof answer)), row.path);
    EXPECT_LT(strnlen(answer, sizeof answer), sizeof answer) << "the path is not terminated";
}

INSTANTIATE_TEST_SUITE_P(Answers, SettlePath, testing::ValuesIn(rows),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Showing the path that was tried ---

struct Shown {
    const char* name;
    std::string path;
    std::string visible;
};

std::ostream& operator<<(std::ostream& os, const Shown& row)
{
    return os << row.name;
}

const Shown shown[] = {
    {"printable_as_it_is", "/bin/my shell \"2\"~", "/bin/my shell \"2\"~"},
    {"arrow_key", "/bin/sh\033[D", "/bin/sh\\e[D"},
    {"short_escapes", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
    {"backslash", "C:\\x41", "C:\\\\x41"},
    {"other_controls_in_hex", "\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
    {"bytes_from_0x80_in_hex", "caf\xc3\xa9\x9b", "caf\\xc3\\xa9\\x9b"},
    {"empty", "", ""},
};

class AppendVisible : public testing::TestWithParam<Shown> {};

TEST_P(AppendVisible, WritesEachByteSoThatItCanBeReadBack)
{
    const Shown& row = GetParam();
    char out[64];
    const char* end = zelmo::append_visible(out, out + sizeof out, row.path.c_str());
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(end - out)), row.visible);
}

INSTANTIATE_TEST_SUITE_P(Paths, AppendVisible, testing::ValuesIn(shown),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppendVisible, StopsBeforeTheEndAndNeverSplitsAnEscape)
{
    char out[8] = {};
    // "ab" and "\x01" fit in 6 bytes; the next escape would need 4 more.
    const char* end = zelmo::append_visible(out, out + 7, "ab\x01\x02");
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(end - out)), "ab\\x01");
    EXPECT_EQ(zelmo::append_visible(out, out, "x"), out);
}

// At the edge of the room left: what fits goes out whole, and the first byte that does not fit ends the
// copy, even where a later, shorter one would fit.
struct Edge {
    const char* name;
    std::ptrdiff_t room;
    std::string path;
    std::string visible;
};

std::ostream& operator<<(std::ostream& os, const Edge& row)
{
    return os << row.name;
}

const Edge edges[] = {
    {"escape_in_exactly_its_room", 4, "\x01", "\\x01"},
    {"escape_one_byte_short", 3, "\x01", ""},
    {"escape_short_then_a_printable_that_would_fit", 3, "\x01" "a", ""},
    {"short_escape_in_exactly_its_room", 2, "\t", "\\t"},
    {"short_escape_one_byte_short", 1, "\tb", ""},
    {"printable_in_exactly_its_room", 2, "ab", "ab"},
    {"printable_one_byte_short", 2, "abc", "ab"},
};

class AppendVisibleAtTheEdge : public testing::TestWithParam<Edge> {};

TEST_P(AppendVisibleAtTheEdge, GoesOutWholeOrNotAtAll)
{
    const Edge& row = GetParam();
    char out[16];
    const char* end = zelmo::append_visible(out, out + row.room, row.path.c_str());
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(end - out)), row.visible);
}

INSTANTIATE_TEST_SUITE_P(Room, AppendVisibleAtTheEdge, testing::ValuesIn(edges),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
