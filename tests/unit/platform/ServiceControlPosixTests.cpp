/*
 * Drives a service connection from both sides within one process: Calls records the callbacks that
 * the connection makes, and NotifyListener plays the manager that receives its datagrams.
 * RunNotifyConversation walks through a whole life, from the start callback through a SIGTERM that
 * the process sends itself to the Stopped report, which brings the ended callback. The remaining
 * tests cover a NOTIFY_SOCKET that is unset or cannot be reached, and a connection destroyed while
 * it is live. The variable belongs to the whole process, so the tests put it into the state they
 * need before they create a connection.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "logging/ErrorText.h"
#include "platform/ServiceControl.h"

using namespace std::chrono_literals;
using Platform::ServiceStatus;

namespace {

// What the connection called, in order.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    // Written under the same lock and before "ended" is recorded, so a test that has waited for
    // "ended" can read it without locking. Null means that the connection ended without a failure.
    std::exception_ptr endFailure;

    // The handlers keep a pointer to this object, so it must outlive the connection they are given
    // to; the tests declare it first.
    Platform::ServiceControlHandlers Handlers() {
        Platform::ServiceControlHandlers handlers;
        handlers.start = [this](const std::string& name) { Add("start:" + name); };
        handlers.startFailed = [this](const std::string& name, std::exception_ptr) {
            Add("startFailed:" + name);
        };
        handlers.control = [this](Platform::ServiceControlRequest request) {
            Add(request == Platform::ServiceControlRequest::Stop ? "stop" : "shutdown");
            return true;
        };
        // Does not go through Add: the failure and the entry have to appear under one lock, and
        // Add would lock the same non-recursive mutex again.
        handlers.ended = [this](std::exception_ptr failure) {
            std::lock_guard lock(mutex);
            endFailure = failure;
            seen.push_back("ended");
            changed.notify_all();
        };
        return handlers;
    }
    void Add(std::string call) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(call));
        changed.notify_all();
    }
    // Looks through all calls so far, so one that came before the wait counts too. Gives false
    // after 10 seconds instead of hanging.
    bool WaitFor(const std::string& call) {
        std::unique_lock lock(mutex);
        return changed.wait_for(
            lock, 10s, [&] { return std::find(seen.begin(), seen.end(), call) != seen.end(); });
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// A manager's end of the notification protocol: a datagram socket that NOTIFY_SOCKET names.
class NotifyListener {
public:
    explicit NotifyListener(bool abstract) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Bounds the wait in Receive, so that a missing message fails the test after 10 seconds.
        timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t length = 0;
        if (abstract) {
            // The "@" stands for the zero byte that starts an abstract name. Copying from the
            // second character leaves that byte as the zeroed address has it. The length must be
            // exact, because trailing zeros would become part of the name: with process id 42 the
            // name counts 18 bytes.
            name_ = "@vt-notify-test-" + std::to_string(getpid());
            std::memcpy(address.sun_path + 1, name_.data() + 1, name_.size() - 1);
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        } else {
            // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable
            // array.
            char pattern[] = "/tmp/vt-notify-XXXXXX";
            directory_ = mkdtemp(pattern);
            name_ = directory_ + "/notify";
            std::memcpy(address.sun_path, name_.c_str(), name_.size() + 1);
            length = sizeof address;
        }
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ADD_FAILURE() << "bind: " << std::strerror(errno);
        }
        setenv("NOTIFY_SOCKET", name_.c_str(), 1);
    }
    // A path socket leaves a file behind, which has to go before rmdir, as that removes empty
    // folders only. An abstract name vanishes with its socket.
    ~NotifyListener() {
        unsetenv("NOTIFY_SOCKET");
        close(fd_);
        if (!directory_.empty()) {
            unlink(name_.c_str());
            rmdir(directory_.c_str());
        }
    }
    // One call takes one whole datagram. A failure comes back as text, so the comparison in the
    // test shows its cause.
    std::string Receive() {
        char buffer[256];
        ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        return got < 0 ? std::string("(nothing: ") + std::strerror(errno) + ")"
                       : std::string(buffer, static_cast<std::size_t>(got));
    }

private:
    int fd_ = -1;
    std::string name_;
    std::string directory_;
};

// Passing no new action makes sigaction report the current handler without changing it.
void (*HandlerOf(int signal))(int) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

// The listener comes first, since its constructor sets NOTIFY_SOCKET. The inner block destroys the
// connection before the SIGTERM handler is compared with the one noted at the beginning.
void RunNotifyConversation(bool abstract) {
    NotifyListener listener(abstract);
    Calls calls;
    auto before = HandlerOf(SIGTERM);
    {
        auto connection = Platform::CreateServiceConnection();
        connection->Open(calls.Handlers());
        ASSERT_TRUE(calls.WaitFor("start:"));   // systemd gives no name of its own
        EXPECT_EQ(HandlerOf(SIGINT), SIG_DFL);  // left alone: not a console event in a service
        connection->Report(ServiceStatus::StartPending, 10s);  // sends nothing
        connection->Report(ServiceStatus::Running, {});
        // Datagrams arrive in order, so a message sent for StartPending would have been received
        // here instead.
        EXPECT_EQ(listener.Receive(), "READY=1");

        // Unhandled, this signal would end the test program itself, so the connection must have
        // taken it over by now.
        kill(getpid(), SIGTERM);  // the manager's stop request
        ASSERT_TRUE(calls.WaitFor("stop"));
        connection->Report(ServiceStatus::StopPending, 30s);
        EXPECT_EQ(listener.Receive(), "STOPPING=1");
        connection->Report(ServiceStatus::Stopped, {});
        ASSERT_TRUE(calls.WaitFor("ended"));
        EXPECT_FALSE(calls.endFailure);
    }
    EXPECT_EQ(calls.Seen(), (std::vector<std::string>{"start:", "stop", "ended"}));
    EXPECT_EQ(HandlerOf(SIGTERM), before);  // given back
}

}  // namespace

TEST(ServiceConnectionPosix, NotifiesThroughAPathSocketAndTakesSigtermAsTheStop) {
    RunNotifyConversation(false);
}

TEST(ServiceConnectionPosix, NotifiesThroughAnAbstractSocket) {
    RunNotifyConversation(true);
}

TEST(ServiceConnectionPosix, WithoutNotifySocketTheConnectionIsMadeWithNothingToNotify) {
    unsetenv("NOTIFY_SOCKET");
    Calls calls;
    auto connection = Platform::CreateServiceConnection();
    connection->Open(calls.Handlers());
    ASSERT_TRUE(calls.WaitFor("start:"));
    EXPECT_NO_THROW(connection->Report(ServiceStatus::Running, {}));
    EXPECT_NO_THROW(connection->Report(ServiceStatus::StopPending, 30s));
    connection->Report(ServiceStatus::Stopped, {});
    ASSERT_TRUE(calls.WaitFor("ended"));
    EXPECT_FALSE(calls.endFailure);
}

TEST(ServiceConnectionPosix, ANotifySocketThatCannotBeReachedFailsTheConnection) {
    // A path in a missing folder, a name that is neither absolute nor abstract, and an abstract
    // name without a listener.
    const char* names[] = {"/nonexistent-vt-dir/notify", "relative/notify",
                           "@vt-nobody-listens-here"};
    for (const char* name : names) {
        setenv("NOTIFY_SOCKET", name, 1);
        Calls calls;
        {
            auto connection = Platform::CreateServiceConnection();
            connection->Open(calls.Handlers());
            ASSERT_TRUE(calls.WaitFor("ended")) << name;
        }
        // The exact list shows that start was not called before the failure.
        EXPECT_EQ(calls.Seen(), std::vector<std::string>{"ended"}) << name;
        ASSERT_TRUE(calls.endFailure) << name;
        EXPECT_NE(Logging::DescribeError(calls.endFailure).find("NOTIFY_SOCKET"), std::string::npos)
            << name;
    }
    unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceConnectionPosix, DestroyingALiveConnectionEndsItWithoutCallingBack) {
    unsetenv("NOTIFY_SOCKET");
    Calls calls;
    {
        auto connection = Platform::CreateServiceConnection();
        connection->Open(calls.Handlers());
        ASSERT_TRUE(calls.WaitFor("start:"));
    }
    // The connection is gone by now, so the list is final: its destructor added no "ended".
    EXPECT_EQ(calls.Seen(), std::vector<std::string>{"start:"});
}
