#pragma once

// The connection of a service process to the service manager that started it.
//
// Windows: the service control manager. A background thread calls StartServiceCtrlDispatcherW
// (one service in its own process) and stays in it until the service has reported stopped. The
// service takes the name under which the manager started it. The control handler accepts stop
// and shut-down while running (no pause) and answers status queries itself; it runs on the
// connection's thread. A stop or shut-down that the service ignores is answered
// ERROR_CALL_NOT_IMPLEMENTED. Only the report Stopped may carry an error code.
//
// Linux: systemd. The manager started the process, so the start request comes as soon as the
// connection is made. Status goes as the notification protocol's datagrams to the socket named by
// NOTIFY_SOCKET (a path, or "@name" for an abstract socket): running is "READY=1", stop-pending
// "STOPPING=1"; the other states send nothing. Without NOTIFY_SOCKET (a unit that is not
// Type=notify) the connection is made with nothing to notify. SIGTERM is the stop request; while
// the connection lives it is handled, and SIGINT and SIGQUIT are left alone. systemd passes no
// reliable name of the unit in the environment (what it sets is inherited by every child process
// too), so the start request carries no name and the caller uses its own.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace Platform {

enum class ServiceStatus { StartPending, Running, StopPending, Stopped };

enum class ServiceControlRequest { Stop, Shutdown };

// What the connection calls; each runs on a thread of the connection's and must return soon.
struct ServiceControlHandlers {
    // The manager asks the service to start under this name (empty when the manager gives none).
    std::function<void(const std::string& serviceName)> start;
    // The manager asked to start the service, but the service could not take the request (its
    // control handler could not be registered). The connection then never ends by itself.
    std::function<void(const std::string& serviceName, std::exception_ptr failure)> startFailed;
    // A stop or shut-down request. Returns false when the service ignores it (a start or a stop
    // is pending), which the manager is then told.
    std::function<bool(ServiceControlRequest request)> control;
    // The connection has ended: after the report Stopped (no failure), or because it could not be
    // made (with the failure, and without any call to start).
    std::function<void(std::exception_ptr failure)> ended;
};

class ServiceConnection {
public:
    virtual ~ServiceConnection() = default;

    // Starts the background thread that connects and then stays in the connection. Called once.
    virtual void Open(ServiceControlHandlers handlers) = 0;

    // Reports the service's status. A pending status tells the manager how long to wait at most
    // before the next report. With Stopped, an exit code other than 0 says that the service
    // stopped because of a failure of its own (on Windows ERROR_SERVICE_SPECIFIC_ERROR with that
    // code, so that the manager's actions for stops with errors apply; on Linux nothing is sent,
    // since the process's own exit code tells systemd). Throws std::system_error when the report
    // fails. Reporting Stopped ends the connection.
    virtual void Report(ServiceStatus status, std::chrono::milliseconds waitHint,
                        unsigned exitCode = 0) = 0;
};

// The platform's connection. Destroying it ends the connection where the platform allows (with no
// call to ended) and waits for the background thread. On Windows only the report Stopped ends the
// manager's dispatcher; a thread still inside it is left to the end of the process.
std::unique_ptr<ServiceConnection> CreateServiceConnection();

}  // namespace Platform
