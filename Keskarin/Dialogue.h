#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "KeySource.h"

namespace Keskarin {

inline constexpr std::string_view PromptText = "Enter the hostname (Letters and Numbers only):";
inline constexpr std::string_view InvalidInputText =
    "Invalid input. Please use only letters and numbers.";
inline constexpr std::string_view ConfirmationSuffix = " is your Hostname/Dynamic DNS Record";
inline constexpr std::string_view PressAnyKeyText = "Press any key to continue...";
inline constexpr std::string_view KeyPressedText = "Key pressed. Program will now exit.";

// One or more characters, each an ASCII letter or digit (compared by code, case kept).
bool IsHostLabel(std::string_view line);

// Asks for the host label on `in` until a line passes IsHostLabel, makes it the whole content of
// the regular file at hostNamePath (created when missing; its folder must exist), confirms it
// under the zone domain and waits for one key. Every line on `out` ends with CR LF and is flushed
// before any wait.
//
// Returns the exit code: 0 after the last line; 1, with the reason on `err` and no confirmation,
// when `in` ends before a valid line (the file is not touched) or when the file cannot be
// written (a path that is no regular file, a link included, is left alone; a write that fails
// part-way leaves the earlier content). When no key can be read the label is already saved and
// confirmed, so the dialogue ends as after a key.
int RunDialogue(std::istream& in, std::ostream& out, std::ostream& err, KeySource& keys,
                const std::string& hostNamePath, const std::string& zoneDomain);

}  // namespace Keskarin
