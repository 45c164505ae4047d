// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#pragma once

namespace zelmo {

// The console on descriptor CONSOLE, the calling session's terminal, as a console is at boot: keyboard,
// screen and VT switching, line settings, output flowing, nothing typed ahead.
void put_right(int console);

// Each login record of tty1 whose process is gone marked ended, in utmp and in wtmp.
void end_gone_logins();

} // namespace zelmo
