#include "platform/WaitLoop.h"

#include <windows.h>

#include <system_error>

namespace Platform {

namespace {

HANDLE AsHandle(WaitLoop::Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

WaitLoop& WaitLoop::Shared() {
    static WaitLoop* const loop = new WaitLoop();
    return *loop;
}

WaitLoop::System::System()
    : wake_(reinterpret_cast<Handle>(CreateEventW(nullptr, FALSE, FALSE, nullptr))) {
    if (wake_ == 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateEventW");
    }
}

WaitLoop::System::~System() {
    CloseHandle(AsHandle(wake_));
}

// One place of the system's limit goes to the loop's own event.
std::size_t WaitLoop::System::MaxHandles() {
    return MAXIMUM_WAIT_OBJECTS - 1;
}

void WaitLoop::System::Wake() {
    SetEvent(AsHandle(wake_));
}

void WaitLoop::System::Wait(const std::vector<Handle>& handles,
                            std::optional<Clock::time_point> until, std::vector<bool>& ready) {
    std::vector<HANDLE> objects;
    objects.reserve(handles.size() + 1);
    objects.push_back(AsHandle(wake_));
    for (Handle handle : handles) {
        objects.push_back(AsHandle(handle));
    }
    DWORD timeout = INFINITE;
    if (until) {
        // Rounded up, so that no deadline is met early; a wait beyond the system's longest one
        // ends before the deadline, and the loop then waits again.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        timeout = left <= 0 ? 0 : left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
    }
    DWORD woke =
        WaitForMultipleObjects(static_cast<DWORD>(objects.size()), objects.data(), FALSE, timeout);
    ready.assign(handles.size(), false);
    // The first object that is signalled; the others are seen on the next round.
    if (woke > WAIT_OBJECT_0 && woke < WAIT_OBJECT_0 + objects.size()) {
        ready[woke - WAIT_OBJECT_0 - 1] = true;
    }
}

}  // namespace Platform
