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

BOOL WINAPI OnControlEvent(DWORD type) {
    ConsoleEvent event;
    bool takenOver = true;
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
            takenOver = false;
            break;
        case CTRL_LOGOFF_EVENT:
            event = ConsoleEvent::Logoff;
            takenOver = false;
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
    return takenOver ? TRUE : FALSE;
}

class WindowsConsoleControl : public ConsoleControl {
public:
    explicit WindowsConsoleControl(std::function<void(ConsoleEvent)> handler)
        : handler_(std::move(handler)) {
        {
            std::unique_lock lock(handlerMutex);
            currentHandler = &handler_;
        }
        SetConsoleCtrlHandler(OnControlEvent, TRUE);
    }
    ~WindowsConsoleControl() override {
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

}  // namespace Platform
