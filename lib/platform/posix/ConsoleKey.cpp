#include "platform/ConsoleKey.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace Platform {

namespace {

constexpr char Escape = '\x1b';

// Bytes that belong to the key pressed (the rest of a UTF-8 sequence or of an escape sequence)
// arrive together with its first byte; this only bridges the gap between two reads. A lone byte
// that merely looks like the start of a sequence must not leave the tool waiting for more keys.
constexpr int FollowingByteWaitMs = 50;

// What the signal handlers need to put the terminal back. Only one key read runs at a time.
termios savedTerminal{};

constexpr std::array<int, 4> RestoringSignals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

extern "C" void RestoreTerminalAndReraise(int signalNumber) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);  // delivered with its default action once the handler returns
}

// Switches standard input to one-key reading for its lifetime.
class KeyReadMode {
public:
    explicit KeyReadMode(const termios& saved) {
        savedTerminal = saved;
        for (std::size_t i = 0; i < RestoringSignals.size(); ++i) {
            struct sigaction current {};
            ::sigaction(RestoringSignals[i], nullptr, &current);
            // A signal that is ignored or handled by the program keeps its disposition.
            if (current.sa_handler != SIG_DFL) {
                continue;
            }
            struct sigaction restoring {};
            restoring.sa_handler = RestoreTerminalAndReraise;
            sigemptyset(&restoring.sa_mask);
            ::sigaction(RestoringSignals[i], &restoring, &previous_[i]);
            installed_[i] = true;
        }
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        // Enter arrives as the carriage return it is; Ctrl+S and Ctrl+Q count as keys.
        raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // TCSANOW keeps keys typed ahead: one pressed early still ends the wait.
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }

    ~KeyReadMode() {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        for (std::size_t i = 0; i < RestoringSignals.size(); ++i) {
            if (installed_[i]) {
                ::sigaction(RestoringSignals[i], &previous_[i], nullptr);
            }
        }
    }

    KeyReadMode(const KeyReadMode&) = delete;
    KeyReadMode& operator=(const KeyReadMode&) = delete;

    // False when the terminal refused the change; a read would then wait for a whole line.
    bool Active() const { return active_; }

private:
    bool active_ = false;
    std::array<struct sigaction, RestoringSignals.size()> previous_{};
    std::array<bool, RestoringSignals.size()> installed_{};
};

// One byte; no value at end of input or on an error.
std::optional<unsigned char> ReadByte() {
    unsigned char byte = 0;
    for (;;) {
        ssize_t count = ::read(STDIN_FILENO, &byte, 1);
        if (count == 1) {
            return byte;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        return std::nullopt;
    }
}

bool ByteFollows() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int result;
    do {
        result = ::poll(&input, 1, FollowingByteWaitMs);
    } while (result < 0 && errno == EINTR);
    return result > 0 && (input.revents & POLLIN) != 0;
}

std::size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 1;
}

std::optional<std::string> ReadKey() {
    auto first = ReadByte();
    if (!first) {
        return std::nullopt;
    }
    std::string key(1, static_cast<char>(*first));
    if (*first == static_cast<unsigned char>(Escape)) {
        // Arrow and function keys send ESC and more at once: one key, without a character.
        bool more = false;
        while (ByteFollows() && ReadByte()) {
            more = true;
        }
        return more ? std::string() : key;
    }
    for (std::size_t length = SequenceLength(*first); key.size() < length && ByteFollows();) {
        auto next = ReadByte();
        if (!next) {
            break;
        }
        key.push_back(static_cast<char>(*next));
        if ((*next & 0xC0) != 0x80) {
            break;  // not a continuation: the sequence was broken, keep what came
        }
    }
    return key;
}

void Echo(const std::string& key) {
    if (key.empty() || key[0] == Escape) {
        return;
    }
    std::fwrite(key.data(), 1, key.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::optional<std::string> ReadKeyWithEcho() {
    termios saved{};
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> key;
    {
        KeyReadMode mode(saved);
        if (!mode.Active()) {
            return std::nullopt;
        }
        key = ReadKey();
    }
    if (!key) {
        return std::nullopt;
    }
    if (*key == "\n") {
        *key = "\r";  // Enter, from a terminal that sends a line feed
    }
    Echo(*key);
    return key;
}

}  // namespace Platform
