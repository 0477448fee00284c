#include "platform/ConsoleControl.h"

#include <signal.h>

#include "platform/posix/SignalWatch.h"

namespace Platform {

namespace {

class PosixConsoleControl : public ConsoleControl {
public:
    explicit PosixConsoleControl(std::function<void(ConsoleEvent)> handler)
        : handler_(std::move(handler)), watch_({SIGINT, SIGQUIT, SIGTERM}, [this](int signal) {
              switch (signal) {
                  case SIGINT:
                      handler_(ConsoleEvent::Interrupt);
                      break;
                  case SIGQUIT:
                      handler_(ConsoleEvent::Break);
                      break;
                  case SIGTERM:
                      handler_(ConsoleEvent::Shutdown);
                      break;
                  default:
                      break;
              }
          }) {}

private:
    std::function<void(ConsoleEvent)> handler_;
    Posix::SignalWatch watch_;  // after the handler, which it calls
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
