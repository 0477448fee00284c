// The console's stop signals once a process has begun to end, and writes to a pipe whose reader
// has gone. Both change the whole process for good, so each case runs in a child process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/Alarm.h"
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

// The signals are read on the thread that also runs the timers; a handler that waits there (as
// the shut-down's waits for the host's stop) must not hold them up.
TEST(ConsoleControlPosix, AHandlerThatWaitsHoldsUpNoTimer) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "threads in a forked child cannot run under ThreadSanitizer";
#endif
    int status = InChild([] {
        std::mutex mutex;
        std::condition_variable changed;
        bool alarmed = false;
        std::atomic<int> outcome{-1};
        Platform::Alarm alarm([&] {
            std::lock_guard lock(mutex);
            alarmed = true;
            changed.notify_all();
        });
        auto control = Platform::TakeOverConsoleControl([&](Platform::ConsoleEvent event) {
            if (event != Platform::ConsoleEvent::Shutdown) {
                return;
            }
            alarm.Set(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
            std::unique_lock lock(mutex);
            bool met = changed.wait_for(lock, std::chrono::seconds(5), [&] { return alarmed; });
            outcome = met ? 0 : 7;
        });
        ::kill(::getpid(), SIGTERM);
        for (int i = 0; i < 2000 && outcome.load() < 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        control.reset();
        return outcome.load() < 0 ? 8 : outcome.load();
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
