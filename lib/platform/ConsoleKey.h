#pragma once

// One key press from the console, for prompts such as "Press any key to continue...".

#include <optional>
#include <string>

namespace Platform {

// Waits for one key press on the console and returns its character as UTF-8, after echoing it at
// the cursor on standard output with no line end behind it. Enter gives and echoes "\r" (so does
// Ctrl+J). Escape gives "\x1b" and is not echoed, as an echoed escape would drive the terminal.
// A key without a character (arrows, function keys) ends the wait too and gives "", echoing
// nothing. Shift, Ctrl, Alt, Caps Lock, Num Lock and Scroll Lock alone do not end the wait (on a
// terminal they send nothing at all). No value when standard input is not a console or terminal,
// or is closed.
//
// Linux: standard input is switched to non-canonical input without the terminal's echo for the
// one read and set back afterwards, also when SIGINT, SIGQUIT, SIGTERM or SIGHUP (at their default
// action) end the process meanwhile. A multi-byte character, or a key's escape sequence, is read
// whole.
// Windows: the console's key events; the echo goes to the console (or, when standard output is
// redirected, to standard output as UTF-8).
//
// Write and flush any prompt first. Not for use by two threads at once.
std::optional<std::string> ReadKeyWithEcho();

}  // namespace Platform
