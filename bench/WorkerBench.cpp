// Runs the worker in-process against the local fake DNS API with a short pass delay and reports
// resident memory as passes accumulate, CPU time per pass, and TCP connections and TLS handshakes
// per pass. Usage: worker_bench [passes] [pass delay in ms]
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Worker.h"
#include "logging/Logger.h"
#include "support/FakeDnsApi.h"

namespace {

long ResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Bytes the allocator has handed out and not taken back: growth here, unlike resident memory,
// cannot be fragmentation.
long HeapInUseKilobytes() { return static_cast<long>(mallinfo2().uordblks / 1024); }

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts the passes through the records that end them.
class PassCounter : public Logging::LogDestination {
public:
    std::string_view Name() const override { return "Console"; }
    void Write(const Logging::LogEntry& entry) override {
        if (entry.message.rfind("IP unchanged", 0) == 0 || entry.message.rfind("Update sent", 0) == 0) {
            passes.fetch_add(1);
        }
        if (entry.level >= Logging::LogLevel::Warning && !stopping.load()) {
            std::fprintf(stderr, "unexpected record: %s\n", entry.message.c_str());
        }
    }
    std::atomic<long> passes{0};
    std::atomic<bool> stopping{false};  // records of the stop itself are expected
};

}  // namespace

int main(int argc, char** argv) {
    long passes = argc > 1 ? std::atol(argv[1]) : 2000;
    long delayMs = argc > 2 ? std::atol(argv[2]) : 5;

    TestSupport::FakeDnsApi api;
    setenv("SSL_CERT_FILE", api.CaFile().c_str(), 1);
    api.Route("GET", "/api/Dns/current-ip", TestSupport::FakeResponse::Text(200, "203.0.113.7"));
    // Every tenth lookup answers with another address, so updates are part of the mix.
    std::vector<TestSupport::FakeResponse> lookups(9, TestSupport::FakeResponse::Text(200, "203.0.113.7"));
    lookups.push_back(TestSupport::FakeResponse::Text(200, "198.51.100.4"));
    std::vector<TestSupport::FakeResponse> cycle;
    for (int i = 0; i < 1000; ++i) {
        cycle.insert(cycle.end(), lookups.begin(), lookups.end());
    }
    api.Route("GET", "/api/Dns/benchhost", cycle);
    api.Route("POST", "/api/Dns", TestSupport::FakeResponse::Text(200, "ok"));

    char dir[] = "/tmp/vt-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return 1;
    }
    std::ofstream(std::string(dir) + "/hostname.txt") << "benchhost";

    auto counter = std::make_shared<PassCounter>();
    auto factory = std::make_shared<Logging::LoggerFactory>();
    factory->AddDestination(counter);
    Vantorel25::WorkerSettings settings;
    settings.baseAddress = api.BaseAddress();
    settings.passDelay = std::chrono::milliseconds(delayMs);
    settings.baseDirectory = dir;
    auto worker = std::make_shared<Vantorel25::Worker>(Logging::Logger(factory, Vantorel25::Worker::Category), settings);

    std::printf("passes  rss_kb  heap_kb  cpu_ms_per_pass  connections  handshakes\n");
    (void)worker->StartAsync({});
    double cpuStart = CpuSeconds();
    long reported = 0;
    long step = passes / 10 > 0 ? passes / 10 : 1;
    while (counter->passes.load() < passes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        long done = counter->passes.load();
        if (done >= reported + step) {
            reported = done;
            auto stats = api.Stats();
            std::printf("%6ld  %6ld  %7ld  %15.3f  %11ld  %10ld\n", done, ResidentKilobytes(), HeapInUseKilobytes(),
                        (CpuSeconds() - cpuStart) * 1000.0 / static_cast<double>(done),
                        static_cast<long>(stats.connections), static_cast<long>(stats.handshakes));
        }
    }
    counter->stopping = true;
    auto stopped = worker->StopAsync({});
    stopped.Wait(std::chrono::seconds(10));
    auto stats = api.Stats();
    std::printf("per pass: %.4f connections, %.4f handshakes (a connection idle for more than 60 s is "
                "not reused, so with the program's 60 s passes expect about one of each per pass)\n",
                static_cast<double>(stats.connections) / static_cast<double>(passes),
                static_cast<double>(stats.handshakes) / static_cast<double>(passes));
    std::string cleanup = std::string("rm -rf ") + dir;
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
