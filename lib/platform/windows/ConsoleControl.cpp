#include "platform/ConsoleControl.h"

#include <windows.h>

#include <mutex>
#include <shared_mutex>

namespace Platform {

namespace {

// Each event comes on a thread of its own; a handler that waits (the shut-down) must not hold up
// Ctrl+C, so handlers share the lock and only giving the events back takes it alone.
std::shared_mutex handlerMutex;
std::function<void(ConsoleEvent)>* currentHandler = nullptr;

// Apart from handlerMutex, which is held while the handler runs (and may ask for the ignoring).
std::mutex ignoreMutex;
bool takenOver = false;       // under ignoreMutex
bool ignoreWhenFree = false;  // under ignoreMutex
bool ignoring = false;        // IgnoreEvents is registered; under ignoreMutex

bool IsTakenOver(DWORD type) {
    return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_SHUTDOWN_EVENT;
}

// Handles the three events by doing nothing, so that the default handler does not end the process.
BOOL WINAPI IgnoreEvents(DWORD type) {
    return IsTakenOver(type) ? TRUE : FALSE;
}

// Under ignoreMutex.
void StartIgnoring() {
    if (!ignoring) {
        ignoring = SetConsoleCtrlHandler(IgnoreEvents, TRUE) != FALSE;
    }
}

BOOL WINAPI OnControlEvent(DWORD type) {
    ConsoleEvent event;
    bool handled = true;
    switch (type) {
        case CTRL_C_EVENT:
            event = ConsoleEvent::Interrupt;
            break;
        case CTRL_BREAK_EVENT:
            event = ConsoleEvent::Break;
            break;
        case CTRL_SHUTDOWN_EVENT:
            event = ConsoleEvent::Shutdown;
            break;
        case CTRL_CLOSE_EVENT:
            event = ConsoleEvent::Close;
            handled = false;
            break;
        case CTRL_LOGOFF_EVENT:
            event = ConsoleEvent::Logoff;
            handled = false;
            break;
        default:
            return FALSE;
    }
    std::shared_lock lock(handlerMutex);
    if (currentHandler == nullptr) {
        return FALSE;
    }
    (*currentHandler)(event);
    // Closing the window and logging off keep their default handling: the process ends.
    return handled ? TRUE : FALSE;
}

class WindowsConsoleControl : public ConsoleControl {
public:
    explicit WindowsConsoleControl(std::function<void(ConsoleEvent)> handler)
        : handler_(std::move(handler)) {
        {
            std::unique_lock lock(handlerMutex);
            currentHandler = &handler_;
        }
        {
            std::lock_guard lock(ignoreMutex);
            takenOver = true;
        }
        SetConsoleCtrlHandler(OnControlEvent, TRUE);
    }
    ~WindowsConsoleControl() override {
        {
            // The ignoring handler first: registered later, it is asked first, so no event meets
            // the default handler in between.
            std::lock_guard lock(ignoreMutex);
            takenOver = false;
            if (ignoreWhenFree) {
                StartIgnoring();
            }
        }
        SetConsoleCtrlHandler(OnControlEvent, FALSE);
        std::unique_lock lock(handlerMutex);
        currentHandler = nullptr;
    }

private:
    std::function<void(ConsoleEvent)> handler_;
};

}  // namespace

std::unique_ptr<ConsoleControl> TakeOverConsoleControl(std::function<void(ConsoleEvent)> handler) {
    return std::make_unique<WindowsConsoleControl>(std::move(handler));
}

void IgnoreBrokenPipes() {}

void IgnoreConsoleControlFromNowOn() {
    std::lock_guard lock(ignoreMutex);
    ignoreWhenFree = true;
    if (!takenOver) {
        StartIgnoring();
    }
}

}  // namespace Platform
