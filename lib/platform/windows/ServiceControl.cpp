/*
 * Connects the process to the Windows service control manager. Open publishes a shared Dispatch
 * and starts a thread that hands itself to the dispatcher; the manager then has ServiceMain
 * called, which registers HandleControl and passes the service name to the start handler. Controls
 * reach the program through HandleControl, and the program answers with Report, which works only
 * once ServiceMain has stored the status handle. Reporting Stopped lets the dispatcher return,
 * after which the thread calls the ended handler and can be joined.
 */
#include "platform/ServiceControl.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/WideText.h"

namespace Platform {

namespace {

// What the manager's callbacks reach. It outlives the connection object when the dispatcher
// thread cannot end, since the manager may still call the handler then.
struct Dispatch {
    // Set in Open before the thread starts and read by the callbacks without the mutex, so it must
    // not change afterwards.
    ServiceControlHandlers handlers;
    std::mutex mutex;
    // Null until ServiceMain has registered the handler; under mutex.
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    DWORD checkPoint = 0;
    bool stoppedReported = false;
    bool dispatcherReturned = false;
    std::thread thread;
};

// ServiceMain receives no context of its own; one process holds one dispatcher.
std::mutex currentMutex;
// Set by Open, so that ServiceMain can find its Dispatch; under currentMutex.
std::shared_ptr<Dispatch> current;

// Returns a shared owner, so the Dispatch stays alive for the caller even if `current` is reset
// meanwhile.
std::shared_ptr<Dispatch> Current() {
    std::lock_guard lock(currentMutex);
    return current;
}

std::exception_ptr LastError(const char* what) {
    return std::make_exception_ptr(
        std::system_error(static_cast<int>(GetLastError()), std::system_category(), what));
}

// Runs on the dispatcher's thread with the raw Dispatch pointer given at registration. A handler
// that returns false makes the manager see the control as not implemented.
DWORD WINAPI HandleControl(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* dispatch = static_cast<Dispatch*>(context);
    switch (control) {
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;  // the manager answers with the last reported status
        case SERVICE_CONTROL_STOP:
            return dispatch->handlers.control(ServiceControlRequest::Stop)
                       ? NO_ERROR
                       : ERROR_CALL_NOT_IMPLEMENTED;
        case SERVICE_CONTROL_SHUTDOWN:
            return dispatch->handlers.control(ServiceControlRequest::Shutdown)
                       ? NO_ERROR
                       : ERROR_CALL_NOT_IMPLEMENTED;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Returns as soon as the start handler does; the service goes on until Stopped is reported, not
// until this function ends.
void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
    auto dispatch = Current();
    if (!dispatch) {
        return;
    }
    // The first argument is the name under which the manager started the service; the rest are
    // start parameters, which are not used.
    std::wstring name = argc > 0 && argv[0] != nullptr ? std::wstring(argv[0]) : std::wstring();
    SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerExW(name.c_str(), HandleControl, dispatch.get());
    if (handle == nullptr) {
        dispatch->handlers.startFailed(Windows::ToUtf8(name),
                                       LastError("RegisterServiceCtrlHandlerExW"));
        return;
    }
    {
        // Stored before the start handler runs, so that it may call Report straight away.
        std::lock_guard lock(dispatch->mutex);
        dispatch->statusHandle = handle;
    }
    dispatch->handlers.start(Windows::ToUtf8(name));
}

class WindowsServiceConnection : public ServiceConnection {
public:
    WindowsServiceConnection() : dispatch_(std::make_shared<Dispatch>()) {}

    ~WindowsServiceConnection() override {
        if (!dispatch_->thread.joinable()) {
            return;
        }
        bool canEnd = false;
        {
            // Released before the join below, since the dispatcher thread takes the same mutex on
            // its way out.
            std::lock_guard lock(dispatch_->mutex);
            canEnd = dispatch_->stoppedReported || dispatch_->dispatcherReturned;
        }
        if (canEnd) {
            dispatch_->thread.join();
            std::lock_guard lock(currentMutex);
            // A later connection may have put its own Dispatch here, which must stay.
            if (current == dispatch_) {
                current.reset();
            }
        } else {
            // The dispatcher returns only after a report Stopped; `current` keeps what its
            // callbacks use alive until the process ends.
            dispatch_->thread.detach();
        }
    }

    void Open(ServiceControlHandlers handlers) override {
        dispatch_->handlers = std::move(handlers);
        {
            std::lock_guard lock(currentMutex);
            current = dispatch_;
        }
        // The lambda holds a share of the Dispatch, so a detached thread can still use it once the
        // connection is gone.
        dispatch_->thread = std::thread([dispatch = dispatch_] {
            wchar_t emptyName[] = L"";  // ignored for a service in its own process
            SERVICE_TABLE_ENTRYW table[] = {{emptyName, ServiceMain}, {nullptr, nullptr}};
            std::exception_ptr failure;
            // Blocks for as long as the service runs; failure stays null when the dispatcher ends
            // normally.
            if (!StartServiceCtrlDispatcherW(table)) {
                failure = LastError("StartServiceCtrlDispatcherW");
            }
            {
                std::lock_guard lock(dispatch->mutex);
                dispatch->dispatcherReturned = true;
            }
            dispatch->handlers.ended(failure);
        });
    }

    // Throws when no status handle exists yet or the manager refuses the status. The mutex keeps
    // check points in order when several threads report.
    void Report(ServiceStatus status, std::chrono::milliseconds waitHint,
                unsigned exitCode) override {
        std::lock_guard lock(dispatch_->mutex);
        if (dispatch_->statusHandle == nullptr) {
            throw std::system_error(ERROR_INVALID_HANDLE, std::system_category(),
                                    "SetServiceStatus");
        }
        SERVICE_STATUS report{};
        report.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        report.dwWin32ExitCode = NO_ERROR;
        bool pending = false;
        switch (status) {
            case ServiceStatus::StartPending:
                report.dwCurrentState = SERVICE_START_PENDING;
                pending = true;
                break;
            case ServiceStatus::Running:
                report.dwCurrentState = SERVICE_RUNNING;
                // Only a running service accepts controls; in the other states the field stays 0,
                // so no stop request arrives while starting or stopping.
                report.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
                break;
            case ServiceStatus::StopPending:
                report.dwCurrentState = SERVICE_STOP_PENDING;
                pending = true;
                break;
            case ServiceStatus::Stopped:
                report.dwCurrentState = SERVICE_STOPPED;
                if (exitCode != 0) {
                    // The program's own code goes into the specific field: exit code 3 is reported
                    // as ERROR_SERVICE_SPECIFIC_ERROR with 3 beside it.
                    report.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
                    report.dwServiceSpecificExitCode = exitCode;
                }
                break;
        }
        if (pending) {
            // A rising check point shows progress: two StartPending reports send 1 and 2, then
            // Running sets the count back to 0.
            report.dwCheckPoint = ++dispatch_->checkPoint;
            // A hint too long for the field is as long as it can be.
            report.dwWaitHint = static_cast<DWORD>(
                std::clamp<std::chrono::milliseconds::rep>(waitHint.count(), 0, MAXDWORD));
        } else {
            dispatch_->checkPoint = 0;
        }
        if (!SetServiceStatus(dispatch_->statusHandle, &report)) {
            std::rethrow_exception(LastError("SetServiceStatus"));
        }
        // Noted only after the manager took the report, because the destructor joins the thread on
        // the strength of it.
        if (status == ServiceStatus::Stopped) {
            dispatch_->stoppedReported = true;
        }
    }

private:
    std::shared_ptr<Dispatch> dispatch_;
};

}  // namespace

std::unique_ptr<ServiceConnection> CreateServiceConnection() {
    return std::make_unique<WindowsServiceConnection>();
}

}  // namespace Platform
