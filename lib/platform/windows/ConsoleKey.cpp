#include "platform/ConsoleKey.h"

#include <windows.h>

#include <cstdio>

#include "platform/WideText.h"

namespace Platform {

namespace {

bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

bool IsHighSurrogate(wchar_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

// Keys that change what other keys mean but are no key press of their own.
bool IsModifierOrLock(WORD virtualKey) {
    switch (virtualKey) {
        case VK_SHIFT:
        case VK_CONTROL:
        case VK_MENU:
        case VK_LSHIFT:
        case VK_RSHIFT:
        case VK_LCONTROL:
        case VK_RCONTROL:
        case VK_LMENU:
        case VK_RMENU:
        case VK_CAPITAL:
        case VK_NUMLOCK:
        case VK_SCROLL:
            return true;
        default:
            return false;
    }
}

// A key of the numeric keypad typed with Alt held: part of an Alt+code character, not a press.
bool IsAltCodeDigit(const KEY_EVENT_RECORD& key) {
    if ((key.dwControlKeyState & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) == 0) {
        return false;
    }
    if (key.wVirtualKeyCode >= VK_NUMPAD0 && key.wVirtualKeyCode <= VK_NUMPAD9) {
        return true;
    }
    // With Num Lock off the keypad reports the cursor keys, without the enhanced-key flag.
    if ((key.dwControlKeyState & ENHANCED_KEY) != 0) {
        return false;
    }
    switch (key.wVirtualKeyCode) {
        case VK_INSERT:
        case VK_END:
        case VK_DOWN:
        case VK_NEXT:
        case VK_LEFT:
        case VK_CLEAR:
        case VK_RIGHT:
        case VK_HOME:
        case VK_UP:
        case VK_PRIOR:
            return true;
        default:
            return false;
    }
}

// The next key press: its character, or 0 for a key without one (arrows, function keys). No
// value when the console cannot be read. Key-up events are ignored (the Enter that ended the
// last line leaves one behind), and so are modifier and lock keys alone. An Alt+code character
// arrives with the release of Alt, so that one key-up counts.
std::optional<wchar_t> ReadKeyPress(HANDLE input) {
    for (;;) {
        INPUT_RECORD record{};
        DWORD count = 0;
        if (!ReadConsoleInputW(input, &record, 1, &count)) {
            return std::nullopt;
        }
        if (count != 1 || record.EventType != KEY_EVENT) {
            continue;
        }
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        wchar_t character = key.uChar.UnicodeChar;
        if (!key.bKeyDown) {
            if (key.wVirtualKeyCode == VK_MENU && character != 0) {
                return character;
            }
            continue;
        }
        if (IsModifierOrLock(key.wVirtualKeyCode) || IsAltCodeDigit(key)) {
            continue;
        }
        return character;
    }
}

void Echo(const std::wstring& key) {
    if (key.empty() || key[0] == L'\x1b') {
        return;  // an echoed escape would be taken as the start of a terminal sequence
    }
    std::fflush(stdout);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (IsConsole(output)) {
        DWORD written = 0;
        WriteConsoleW(output, key.data(), static_cast<DWORD>(key.size()), &written, nullptr);
        return;
    }
    std::string utf8 = Windows::ToUtf8(key);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::optional<std::string> ReadKeyWithEcho() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (!IsConsole(input)) {
        return std::nullopt;
    }
    auto first = ReadKeyPress(input);
    if (!first) {
        return std::nullopt;
    }
    if (*first == 0) {
        return std::string();  // a key without a character: nothing to echo
    }
    std::wstring key(1, *first);
    if (IsHighSurrogate(*first)) {
        // A character beyond the basic plane comes as two events, one per half.
        if (auto second = ReadKeyPress(input); second && *second != 0) {
            key.push_back(*second);
        }
    }
    if (key == L"\n") {
        key = L"\r";  // Ctrl+J: Enter's twin; echoing a line feed would end the line
    }
    Echo(key);
    return Windows::ToUtf8(key);
}

}  // namespace Platform
