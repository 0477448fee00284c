#include "platform/ConsoleControl.h"

#include <windows.h>

#include <mutex>

namespace Platform {

namespace {

std::mutex handlerMutex;
std::function<void(ConsoleEvent)>* currentHandler = nullptr;

BOOL WINAPI OnControlEvent(DWORD type) {
    ConsoleEvent event;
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
        default:
            return FALSE;  // closing the window and logging off keep their default handling
    }
    std::lock_guard lock(handlerMutex);
    if (currentHandler == nullptr) {
        return FALSE;
    }
    (*currentHandler)(event);
    return TRUE;
}

class WindowsConsoleControl : public ConsoleControl {
public:
    explicit WindowsConsoleControl(std::function<void(ConsoleEvent)> handler)
        : handler_(std::move(handler)) {
        {
            std::lock_guard lock(handlerMutex);
            currentHandler = &handler_;
        }
        SetConsoleCtrlHandler(OnControlEvent, TRUE);
    }
    ~WindowsConsoleControl() override {
        SetConsoleCtrlHandler(OnControlEvent, FALSE);
        std::lock_guard lock(handlerMutex);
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
