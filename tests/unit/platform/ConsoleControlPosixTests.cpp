// The console's stop signals once a process has begun to end, and writes to a pipe whose reader
// has gone. Both change the whole process for good, so each case runs in a child process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/ConsoleControl.h"

namespace {

// Runs the body in a child process; its exit status, or the signal that ended it, as waitpid
// reports them.
template <typename Body>
int InChild(Body body) {
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "no child process";
    }
    return status;
}

// Takes the console's stop signals over, sends each one while they are held, then lets them go
// and sends each again. 0 when the handler saw the first three.
int SendEachWhileHeldAndAfter(bool ignoreFromNowOn) {
    std::atomic<int> seen{0};
    {
        auto control = Platform::TakeOverConsoleControl([&](Platform::ConsoleEvent) { ++seen; });
        if (ignoreFromNowOn) {
            Platform::IgnoreConsoleControlFromNowOn();  // the holder still gets them meanwhile
        }
        for (int signal : {SIGINT, SIGQUIT, SIGTERM}) {
            ::kill(::getpid(), signal);
        }
        for (int i = 0; i < 2000 && seen.load() < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    for (int signal : {SIGINT, SIGQUIT, SIGTERM}) {
        ::kill(::getpid(), signal);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return seen.load() == 3 ? 0 : 4;
}

}  // namespace

TEST(ConsoleControlPosix, OnceIgnoredTheStopSignalsEndNothingAfterBeingGivenBack) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not support starting threads in a child of a threaded process.
    GTEST_SKIP() << "threads in a forked child cannot run under ThreadSanitizer";
#endif
    // Given back as they were, the first of them ends the process by its default action.
    int status = InChild([] { return SendEachWhileHeldAndAfter(false); });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;

    status = InChild([] { return SendEachWhileHeldAndAfter(true); });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Nothing holds them: ignored at once.
    status = InChild([] {
        Platform::IgnoreConsoleControlFromNowOn();
        for (int signal : {SIGINT, SIGQUIT, SIGTERM}) {
            ::kill(::getpid(), signal);
        }
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ConsoleControlPosix, AWriteToAPipeWhoseReaderHasGoneFailsInsteadOfEndingTheProcess) {
    for (bool ignoreBrokenPipes : {false, true}) {
        int status = InChild([ignoreBrokenPipes] {
            if (ignoreBrokenPipes) {
                Platform::IgnoreBrokenPipes();
            }
            int ends[2];
            if (::pipe(ends) != 0) {
                return 5;
            }
            ::close(ends[0]);
            ssize_t written = ::write(ends[1], "x", 1);
            return written < 0 && errno == EPIPE ? 0 : 6;
        });
        if (ignoreBrokenPipes) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
        }
    }
}
