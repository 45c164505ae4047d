#include "answer.hpp"

#include <cerrno>
#include <cstring>

namespace zelmo {

int settle_path(char (&answer)[answer_size], ssize_t n)
{
    // End of input or a read error: the empty path, whose start fails and is reported.
    if (n <= 0) {
        answer[0] = '\0';
        return 0;
    }

    auto length = static_cast<std::size_t>(n);
    if (answer[length - 1] == '\n') {
        --length;
    } else if (length == sizeof answer) {
        answer[length - 1] = '\0';
        return ENAMETOOLONG;
    }

    if (length == 0) {
        std::memcpy(answer, default_shell, sizeof default_shell);
        return 0;
    }
    answer[length] = '\0';
    return 0;
}

} // namespace zelmo
