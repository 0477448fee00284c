// Drives the real service control manager with service_probe.exe: install, start, stop, remove.
// The manager is shared by the whole (Wine) machine, so ctest runs these one at a time.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Widens byte by byte, which is right for ASCII text only.
std::wstring Widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out += static_cast<char>(c);  // the paths here are ASCII
    }
    return out;
}

// Finds the probe next to the test program. The + 1 keeps the separator; if there were none, npos
// + 1 wraps to 0 and the bare file name remains.
std::wstring ProbePath() {
    wchar_t buffer[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::wstring path(buffer, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"service_probe.exe";
}

// Joins stem, process id and a counter, for example VtProbe4321x1 and then VtProbe4321x2, so names
// differ between runs side by side and between tests in one run.
std::wstring UniqueName(const wchar_t* stem) {
    static int counter = 0;
    return stem + std::to_wstring(GetCurrentProcessId()) + L"x" + std::to_wstring(++counter);
}

// A file that does not exist yet reads as empty text, which lets the tests poll before the probe
// has written anything.
std::string ReadAll(const std::wstring& path) {
    std::ifstream file(Narrow(path), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Polls every 20 ms. The condition is tested before the deadline is looked at, so it is tried at
// least once and a result that turns true late still counts.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The newline at the end yields no extra empty line, but a message with line breaks is split over
// several.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// An installed probe service with its result file; removed again at the end.
class ProbeService : public ::testing::Test {
protected:
    // Opens the manager and creates the service without starting it. A handle that could not be
    // opened stays null, which TearDown checks for.
    void Install(const char* mode) {
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr) << GetLastError();
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        name_ = UniqueName(L"VtProbe");
        resultPath_ = std::wstring(temp) + name_ + L".txt";
        // The probe appends to its result file, so one left under the same name would mix old
        // lines into the result.
        DeleteFileW(resultPath_.c_str());
        // Both paths are quoted, since a space in either would otherwise split it into two
        // arguments.
        std::wstring command = L"\"" + ProbePath() + L"\" \"" + resultPath_ + L"\" " + Widen(mode);
        service_ =
            CreateServiceW(manager_, name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service_, nullptr) << GetLastError();
    }

    // Runs after a failed ASSERT too. The service is stopped before it is deleted, because
    // DeleteService only marks it: the manager removes it once it has stopped and its last handle
    // is closed.
    void TearDown() override {
        if (service_ != nullptr) {
            SERVICE_STATUS status{};
            if (State() != SERVICE_STOPPED) {
                ControlService(service_, SERVICE_CONTROL_STOP, &status);
                // The outcome is ignored, so the clean-up goes on even if the service has not
                // stopped after ten seconds.
                Eventually([&] { return State() == SERVICE_STOPPED; }, 10s);
            }
            DeleteService(service_);
            CloseServiceHandle(service_);
        }
        if (manager_ != nullptr) {
            CloseServiceHandle(manager_);
        }
        if (!resultPath_.empty()) {
            DeleteFileW(resultPath_.c_str());
        }
    }

    // The structure starts zeroed, so a failed query gives state 0, which is none of the service
    // states; polling for a state then simply goes on.
    SERVICE_STATUS_PROCESS Query() const {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                             sizeof status, &needed);
        return status;
    }
    DWORD State() const { return Query().dwCurrentState; }

    std::vector<std::string> Result() const { return Lines(ReadAll(resultPath_)); }
    bool ResultHas(const std::string& line) const { return Count(Result(), line) > 0; }
    // Builds the line the probe writes for an entry: the word entry, then source, type and text,
    // separated by bars. The source must be the installed service name.
    std::string Entry(const char* type, const char* text) const {
        return "entry|" + Narrow(name_) + "|" + type + "|" + text;
    }

    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
    std::wstring name_;
    std::wstring resultPath_;
};

}  // namespace

TEST_F(ProbeService, StartsAndStopsThroughTheManager) {
    Install("run");
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
    // The start returns while the service is still start-pending.
    ASSERT_TRUE(Eventually([&] { return State() == SERVICE_RUNNING; })) << State();
    // Asked for once the service is running, as the accepted controls are part of the status it
    // reports.
    EXPECT_EQ(Query().dwControlsAccepted,
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    ASSERT_TRUE(Eventually([&] { return ResultHas("log|warn|Probe.Worker|probe warning"); }));
    ASSERT_TRUE(Eventually([&] {
        for (const auto& line : Result()) {
            if (line.rfind("log|info|Hosting.Lifetime|Application started. Hosting environment: "
                           "Production; "
                           "Content root path: ",
                           0) == 0) {
                return true;
            }
        }
        return false;
    }));

    SERVICE_STATUS status{};
    // The call does not wait for the service to end, so the stopped state is polled for
    // afterwards.
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(Eventually([&] { return State() == SERVICE_STOPPED; })) << State();
    EXPECT_EQ(Query().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    // The probe writes this line after Run has returned, which can be later than the manager's
    // stopped state, so it has its own wait. It is also the last line of a good run, so the counts
    // below are final.
    ASSERT_TRUE(Eventually([&] { return ResultHas("exit|0"); }));

    auto result = Result();
    // The entries go under the name the manager started the service with, and reach the log.
    EXPECT_EQ(Count(result, Entry("information", "Service started successfully.")), 1u);
    EXPECT_EQ(Count(result, Entry("information", "Service stopped successfully.")), 1u);
    EXPECT_EQ(Count(result, "log|info|Hosting.Lifetime|Application is shutting down..."), 1u);
    EXPECT_EQ(Count(result, "log|info|Probe.Worker|probe stopping"), 1u);
    // The probe writes such a line when the real event log refuses an entry.
    for (const auto& line : result) {
        EXPECT_EQ(line.rfind("entry-not-written|", 0), std::string::npos) << line;
    }
}

// No stop control is sent: the probe's worker fails by itself shortly after the start and the host
// follows.
TEST_F(ProbeService, AWorkerFailureStopsTheServiceWithAServiceSpecificError) {
    Install("fail");
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(Eventually([&] { return ResultHas("exit|1"); }));
    ASSERT_TRUE(Eventually([&] { return State() == SERVICE_STOPPED; })) << State();
    // So that the manager's failure actions apply (with "actions for stops with errors" set).
    EXPECT_EQ(Query().dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    // Windows gives this field a meaning only when the general exit code is the service-specific
    // one checked above.
    EXPECT_EQ(Query().dwServiceSpecificExitCode, 1u);
    auto result = Result();
    EXPECT_EQ(Count(result, Entry("information", "Service started successfully.")), 1u);
    EXPECT_EQ(Count(result, Entry("information", "Service stopped successfully.")), 1u);
    EXPECT_EQ(Count(result, "log|fail|Hosting.Host|A hosted service failed while running."), 1u);
}

// Starts the probe as an ordinary process. No service is installed, so both handles stay null and
// TearDown has just the result file to delete.
TEST_F(ProbeService, WithoutTheManagerTheStartFailsWithStoppedWithoutStarting) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    resultPath_ = std::wstring(temp) + UniqueName(L"VtProbeDirect") + L".txt";
    // Held in a std::wstring because CreateProcessW may write to the command line buffer.
    std::wstring command = L"\"" + ProbePath() + L"\" \"" + resultPath_ + L"\" run";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process))
        << GetLastError();
    // The exit code below is final only once the process has ended.
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    EXPECT_EQ(exitCode, 1u);
    std::string text = ReadAll(resultPath_);
    // Searches the whole text, as the description spans two lines, and stops at the function name
    // because the system's error text after it can vary.
    EXPECT_NE(
        text.find("failed|std::runtime_error: Stopped without starting\n ---> std::system_error: "
                  "StartServiceCtrlDispatcherW"),
        std::string::npos)
        << text;
    // The worker logs this first of all, so its absence shows that the worker never ran.
    EXPECT_EQ(text.find("probe warning"), std::string::npos);
}
