#include "platform/ConsoleControl.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/posix/SignalWatch.h"

namespace Platform {

namespace {

// The handler may wait (the shut-down's waits for the host's stop), and the signals are read on
// the process's waiting thread, which must not wait: so the events reach the handler, in the
// order they came, on a thread of their own, started at the first of them.
class PosixConsoleControl : public ConsoleControl {
public:
    explicit PosixConsoleControl(std::function<void(ConsoleEvent)> handler)
        : handler_(std::move(handler)) {
        watch_.emplace(std::initializer_list<int>{SIGINT, SIGQUIT, SIGTERM}, [this](int signal) {
            switch (signal) {
                case SIGINT:
                    Deliver(ConsoleEvent::Interrupt);
                    break;
                case SIGQUIT:
                    Deliver(ConsoleEvent::Break);
                    break;
                case SIGTERM:
                    Deliver(ConsoleEvent::Shutdown);
                    break;
                default:
                    break;
            }
        });
    }

    // Gives the signals back, then waits for a handler that runs; events not yet handed over go.
    ~PosixConsoleControl() override {
        watch_.reset();
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
            events_.clear();
        }
        changed_.notify_all();
        if (deliverer_.joinable()) {
            deliverer_.join();
        }
    }

private:
    // On the waiting thread.
    void Deliver(ConsoleEvent event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            if (deliverer_.joinable()) {
                changed_.notify_all();
                return;
            }
            try {
                deliverer_ = std::thread([this] { DeliverEvents(); });
                return;
            } catch (const std::system_error&) {
                events_.pop_back();  // no thread to be had: handled here, rather than lost
            }
        }
        handler_(event);
    }

    void DeliverEvents() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return ending_ || !events_.empty(); });
            if (ending_) {
                return;
            }
            ConsoleEvent event = events_.front();
            events_.pop_front();
            lock.unlock();
            handler_(event);
            lock.lock();
        }
    }

    std::function<void(ConsoleEvent)> handler_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ConsoleEvent> events_;
    bool ending_ = false;
    std::thread deliverer_;                    // started by the first event
    std::optional<Posix::SignalWatch> watch_;  // made once the rest is ready
};

}  // namespace

std::unique_ptr<ConsoleControl> TakeOverConsoleControl(std::function<void(ConsoleEvent)> handler) {
    return std::make_unique<PosixConsoleControl>(std::move(handler));
}

void IgnoreConsoleControlFromNowOn() {
    Posix::SignalWatch::IgnoreWhenFree({SIGINT, SIGQUIT, SIGTERM});
}

void IgnoreBrokenPipes() {
    struct sigaction ignoring {};
    ignoring.sa_handler = SIG_IGN;
    sigemptyset(&ignoring.sa_mask);
    sigaction(SIGPIPE, &ignoring, nullptr);
}

}  // namespace Platform
