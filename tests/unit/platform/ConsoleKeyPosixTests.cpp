// The key read on a pseudo-terminal that stands in for standard input; the echo is collected from
// a pipe that stands in for standard output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/ConsoleKey.h"

namespace {

struct Outcome {
    std::optional<std::string> key;
    std::string echo;
};

// Runs the read with `input` as standard input (-1: standard input closed) and standard output
// going into a pipe.
Outcome ReadWithStandardInput(int input) {
    // Text still buffered goes to the real output now; after the switch it would land in the pipe
    // and count as echo.
    std::fflush(stdout);
    int savedIn = ::dup(STDIN_FILENO);
    int savedOut = ::dup(STDOUT_FILENO);
    int echo[2];
    EXPECT_EQ(::pipe(echo), 0);
    if (input >= 0) {
        ::dup2(input, STDIN_FILENO);
    } else {
        ::close(STDIN_FILENO);
    }
    ::dup2(echo[1], STDOUT_FILENO);
    ::close(echo[1]);

    Outcome outcome;
    outcome.key = Platform::ReadKeyWithEcho();

    // Anything the read left in the stdio buffer must reach the pipe before the real output is put
    // back.
    std::fflush(stdout);
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedIn, STDIN_FILENO);
    ::close(savedOut);
    ::close(savedIn);
    char buffer[256];
    // The read returns 0 only once no write end is open. Both are gone by now, the original closed
    // above and the copy replaced by the saved output, so the loop ends instead of blocking.
    for (ssize_t count; (count = ::read(echo[0], buffer, sizeof buffer)) > 0;) {
        outcome.echo.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(echo[0]);
    return outcome;
}

class PseudoTerminal {
public:
    PseudoTerminal() {
        // O_NOCTTY keeps the pair from becoming the controlling terminal of the test process.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(slave_, 0);
        ::tcgetattr(slave_, &initial_);
    }

    ~PseudoTerminal() {
        if (slave_ >= 0) {
            ::close(slave_);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }

    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int Slave() const { return slave_; }
    void HangUp() {
        ::close(master_);
        // Marks it closed, so the destructor does not close the same number again.
        master_ = -1;
    }

    // Waits until the reader has switched the terminal to one-key input, as a key typed before
    // would pass through the line discipline's canonical handling.
    bool WaitForKeyMode() const {
        for (int i = 0; i < 20000; ++i) {
            termios now{};
            ::tcgetattr(slave_, &now);
            if ((now.c_lflag & ICANON) == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    void Type(const std::string& bytes) const {
        EXPECT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What the program would read next, without waiting.
    std::string Pending() const {
        // The descriptor's flags and the terminal's modes are changed for the look and put back
        // afterwards. Canonical input would hold back bytes that have no line end, such as the "y"
        // left after "xy", and with O_NONBLOCK and a VMIN of 0 an empty queue ends the loop. The
        // bytes are consumed, so a second call would not return them.
        int flags = ::fcntl(slave_, F_GETFL);
        ::fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
        termios now{};
        ::tcgetattr(slave_, &now);
        termios raw = now;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(slave_, TCSANOW, &raw);
        std::string pending;
        char buffer[64];
        for (ssize_t count; (count = ::read(slave_, buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, static_cast<std::size_t>(count));
        }
        ::tcsetattr(slave_, TCSANOW, &now);
        ::fcntl(slave_, F_SETFL, flags);
        return pending;
    }

    // True when the terminal's modes are as they were before the read.
    bool Restored() const {
        termios now{};
        ::tcgetattr(slave_, &now);
        return now.c_lflag == initial_.c_lflag && now.c_iflag == initial_.c_iflag &&
               now.c_cc[VMIN] == initial_.c_cc[VMIN] && now.c_cc[VTIME] == initial_.c_cc[VTIME];
    }

private:
    int master_ = -1;
    int slave_ = -1;
    termios initial_{};
};

Outcome PressOnTerminal(const PseudoTerminal& terminal, const std::string& bytes) {
    // The read blocks its own thread, so the typing comes from a second one, which holds back
    // until the terminal has left canonical mode. It watches through the slave descriptor, which
    // shares its modes with the redirected standard input.
    std::thread typist([&] {
        if (terminal.WaitForKeyMode()) {
            terminal.Type(bytes);
        }
    });
    Outcome outcome = ReadWithStandardInput(terminal.Slave());
    typist.join();
    return outcome;
}

TEST(ReadKeyWithEcho, OneKeyIsReadWholeEchoedWithoutLineEndAndTheTerminalIsRestored) {
    struct Case {
        const char* what;
        std::string typed;
        std::string key;
        std::string echo;
        std::string left;
    };
    // typed is what the terminal sends, key the value returned, echo the bytes written and left
    // what stays readable. The arrow and function keys give an empty string, a key without a
    // character, which differs from the nullopt returned when there is no key. Escape alone is
    // returned but not echoed.
    const Case cases[] = {
        {"a letter", "x", "x", "x", ""},
        {"Enter", "\r", "\r", "\r", ""},
        {"a line feed counts as Enter", "\n", "\r", "\r", ""},
        {"Ctrl+S is a key, not flow control", "\x13", "\x13", "\x13", ""},
        {"two bytes of UTF-8", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9", ""},
        {"three bytes of UTF-8", "\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2\x82\xAC", ""},
        {"four bytes of UTF-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ""},
        {"a lone lead byte does not wait for more", "\xE9", "\xE9", "\xE9", ""},
        {"Escape", "\x1b", "\x1b", "", ""},
        {"an arrow key is read whole and has no character", "\x1b[A", "", "", ""},
        {"so is a function key", "\x1b[15~", "", "", ""},
        {"keys typed after the first stay unread", "xy", "x", "x", "y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PseudoTerminal terminal;
        Outcome outcome = PressOnTerminal(terminal, c.typed);
        EXPECT_EQ(outcome.key, c.key);
        EXPECT_EQ(outcome.echo, c.echo);
        EXPECT_TRUE(terminal.Restored());
        EXPECT_EQ(terminal.Pending(), c.left);
    }
}

TEST(ReadKeyWithEcho, NoKeyWithoutATerminal) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // A byte is ready in the pipe, so the missing key comes from the input not being a terminal
    // rather than from having nothing to read.
    ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
    int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    struct Case {
        const char* what;
        int input;
    };
    const Case cases[] = {{"a pipe", pipeEnds[0]}, {"a file", file}, {"closed", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome outcome = ReadWithStandardInput(c.input);
        EXPECT_EQ(outcome.key, std::nullopt);
        EXPECT_EQ(outcome.echo, "");
    }
    ::close(file);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(ReadKeyWithEcho, NoKeyWhenTheTerminalHangsUp) {
    PseudoTerminal terminal;
    std::thread hangUp([&] {
        if (terminal.WaitForKeyMode()) {
            // Closing the master ends the terminal under the waiting read, which must then return
            // no key instead of blocking.
            terminal.HangUp();
        }
    });
    Outcome outcome = ReadWithStandardInput(terminal.Slave());
    hangUp.join();
    EXPECT_EQ(outcome.key, std::nullopt);
}

TEST(ReadKeyWithEcho, ASignalThatEndsTheProcessDuringTheWaitRestoresTheTerminalFirst) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer defers signals to its own safe points; the signal that the handler raises
    // again then never leaves the restarted read, and the forked child waits for ever.
    GTEST_SKIP() << "signal re-raising cannot be observed under ThreadSanitizer";
#endif
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        PseudoTerminal terminal;
        // Emptied first, since the child gets a copy of the buffers and could write the same text
        // again.
        std::fflush(nullptr);
        pid_t child = ::fork();
        // The child takes the default action for the signal, so a raised signal kills it. Exit
        // status 3 marks a read that returned instead, and then WIFSIGNALED is false below.
        if (child == 0) {
            ::dup2(terminal.Slave(), STDIN_FILENO);
            ::signal(signalNumber, SIG_DFL);
            Platform::ReadKeyWithEcho();
            ::_exit(3);
        }
        ASSERT_GT(child, 0);
        // The signal must arrive during the wait, when the modes are already changed; sent
        // earlier, it would find nothing to restore.
        ASSERT_TRUE(terminal.WaitForKeyMode());
        ::kill(child, signalNumber);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << status;
        // Parent and child have the same terminal open, so the modes the child left behind can be
        // read here after its death.
        EXPECT_TRUE(terminal.Restored());
    }
}

}  // namespace
