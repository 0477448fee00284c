// Runs the worker in-process against the local fake DNS API with a short pass delay and reports,
// row by row as passes accumulate, what each stretch of passes cost: CPU time per pass, the
// allocator's bytes in use between passes, resident and private memory, threads, and TCP
// connections and TLS handshakes per pass. The first rows are short stretches, so the warm-up
// (trust store, first handshake, first allocations) shows apart from the steady state.
//
// Usage: worker_bench [--passes 2000] [--delay 5] [--update-every 10] [--warmup N] [--close]
//                     [--system-bundle]
//   --delay ms        pause between passes
//   --update-every n  every n-th pass finds another record address and posts an update
//                     (1: every pass, 0: none)
//   --warmup n        passes left out of the summary (default: 100, at most a tenth of the run)
//   --close           the stand-in closes the connection after every answer, so every request
//                     makes a new connection and handshake
//   --system-bundle   trust the system's CA bundle with the stand-in's CA appended, so the trust
//                     store is as large as the one the service meets in practice
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Worker.h"
#include "logging/Logger.h"
#include "support/FakeDnsApi.h"

namespace {

constexpr const char* SystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* CurrentIp = "203.0.113.7";
constexpr const char* OtherIp = "198.51.100.4";

struct Options {
    long passes = 2000;
    long delayMs = 5;
    long updateEvery = 10;
    long warmup = -1;
    bool close = false;
    bool systemBundle = false;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto number = [&](long& target) {
            if (i + 1 >= argc) {
                return false;
            }
            char* end = nullptr;
            target = std::strtol(argv[++i], &end, 10);
            return *end == '\0' && target >= 0;
        };
        bool ok = true;
        if (arg == "--passes") {
            ok = number(options.passes) && options.passes > 0;
        } else if (arg == "--delay") {
            ok = number(options.delayMs);
        } else if (arg == "--update-every") {
            ok = number(options.updateEvery);
        } else if (arg == "--warmup") {
            ok = number(options.warmup);
        } else if (arg == "--close") {
            options.close = true;
        } else if (arg == "--system-bundle") {
            options.systemBundle = true;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr,
                         "worker_bench: bad option %s (see the top of bench/WorkerBench.cpp)\n",
                         arg.c_str());
            return false;
        }
    }
    if (options.warmup < 0) {
        options.warmup = std::min(100L, options.passes / 10);
    }
    options.warmup = std::min(options.warmup, options.passes - 1);
    return true;
}

// A field of a /proc file in kB ("VmRSS:", "Threads:"...), or -1.
long ProcField(const char* file, const char* name) {
    std::ifstream in(file);
    std::string line;
    std::size_t length = std::strlen(name);
    while (std::getline(in, line)) {
        if (line.compare(0, length, name) == 0) {
            return std::strtol(line.c_str() + length, nullptr, 10);
        }
    }
    return -1;
}

long PrivateKilobytes() {
    return ProcField("/proc/self/smaps_rollup", "Private_Clean:") +
           ProcField("/proc/self/smaps_rollup", "Private_Dirty:");
}

// Bytes the allocator has handed out and not taken back, blocks served by mmap included. Unlike
// resident memory, growth here cannot be fragmentation or arenas kept for later; but freed chunks
// parked in the per-thread caches count as in use (GLIBC_TUNABLES=glibc.malloc.tcache_count=0
// takes them out).
std::size_t HeapInUseBytes() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

double CpuMilliseconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// CPU of every thread but the calling one (the bench's own), those that ended included.
double WorkerCpuMilliseconds() {
    return CpuMilliseconds(RUSAGE_SELF) - CpuMilliseconds(RUSAGE_THREAD);
}

// Counts the passes through the records that end them and wakes the bench after each.
class PassCounter : public Logging::LogDestination {
public:
    std::string_view Name() const override { return "Console"; }
    void Write(const Logging::LogEntry& entry) override {
        if (entry.message.rfind("IP unchanged", 0) == 0 ||
            entry.message.rfind("Update sent", 0) == 0) {
            std::lock_guard lock(mutex);
            ++passes;
            changed.notify_all();
        }
        if (entry.level >= Logging::LogLevel::Warning && !stopping.load()) {
            std::fprintf(stderr, "unexpected record: %s\n", entry.message.c_str());
        }
    }
    // Waits until more than seen passes have ended; the count, or seen after a minute without one.
    long WaitBeyond(long seen) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::minutes(1), [&] { return passes > seen; });
        return passes;
    }
    std::atomic<bool> stopping{false};  // records of the stop itself are expected

private:
    std::mutex mutex;
    std::condition_variable changed;
    long passes = 0;
};

// The pass counts that end a row: 1, 2, 3, 5, 10, 20, 50... up to a tenth of the run, then every
// tenth, and the last pass.
std::vector<long> RowEnds(long passes) {
    std::vector<long> ends;
    long step = std::max(1L, passes / 10);
    for (long decade = 1; decade < step; decade *= 10) {
        for (long factor : {1L, 2L, 3L, 5L}) {
            if (factor == 3 && decade > 1) {
                continue;
            }
            if (decade * factor < step) {
                ends.push_back(decade * factor);
            }
        }
    }
    for (long end = step; end < passes; end += step) {
        ends.push_back(end);
    }
    ends.push_back(passes);
    return ends;
}

struct Sample {
    long passes = 0;
    double cpuMs = 0;
    long residentKb = 0;
    long heapKb = 0;  // the least seen between passes during the row
    TestSupport::ServerStats server{};
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return 2;
    }

    TestSupport::FakeDnsApi::Options apiOptions;
    apiOptions.closeEveryAnswer = options.close;
    TestSupport::FakeDnsApi api(apiOptions);
    std::string caFile = api.CaFile();
    if (options.systemBundle) {
        caFile = api.CertDir() + "/system-and-test-ca.pem";
        std::ofstream bundle(caFile, std::ios::binary);
        bundle << std::ifstream(SystemBundle, std::ios::binary).rdbuf() << "\n"
               << std::ifstream(api.CaFile(), std::ios::binary).rdbuf();
        if (!bundle || !std::filesystem::exists(SystemBundle)) {
            std::fprintf(stderr, "worker_bench: cannot build a trust store from %s\n",
                         SystemBundle);
            return 1;
        }
    }
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    api.Route("GET", "/api/Dns/current-ip", TestSupport::FakeResponse::Text(200, CurrentIp));
    // Responses are served in order and the last repeats, so the list covers the run.
    std::vector<TestSupport::FakeResponse> lookups;
    if (options.updateEvery > 1) {
        for (long pass = 1; pass <= options.passes + options.updateEvery; ++pass) {
            bool update = pass % options.updateEvery == 0;
            lookups.push_back(TestSupport::FakeResponse::Text(200, update ? OtherIp : CurrentIp));
        }
    } else {
        lookups.push_back(
            TestSupport::FakeResponse::Text(200, options.updateEvery == 1 ? OtherIp : CurrentIp));
    }
    api.Route("GET", "/api/Dns/benchhost", lookups);
    lookups.clear();
    lookups.shrink_to_fit();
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
    settings.passDelay = std::chrono::milliseconds(options.delayMs);
    settings.baseDirectory = dir;
    auto worker = std::make_shared<Vantorel25::Worker>(
        Logging::Logger(factory, Vantorel25::Worker::Category), settings);

    std::string updates =
        options.updateEvery == 0 ? "no updates"
        : options.updateEvery == 1
            ? "an update every pass"
            : "an update every " + std::to_string(options.updateEvery) + " passes";
    std::printf("worker_bench: %ld passes, %ld ms apart, %s, %s, %s\n", options.passes,
                options.delayMs,
                options.close ? "a new connection per request" : "connections kept",
                options.systemBundle ? "system CA bundle" : "test CA only", updates.c_str());
    std::printf(
        "CPU, connections and handshakes: per pass within the row; allocator: the least in use "
        "between passes within the row (kB)\n");
    std::printf("%7s %12s %10s %9s %10s %8s %10s %11s %12s\n", "passes", "cpu_ms/pass", "alloc_kb",
                "rss_kb", "private_kb", "threads", "conn/pass", "tls/pass", "resumed/pass");

    std::vector<long> rowEnds = RowEnds(options.passes);
    Sample previous{.passes = 0,
                    .cpuMs = WorkerCpuMilliseconds(),
                    .residentKb = ProcField("/proc/self/status", "VmRSS:"),
                    .heapKb = static_cast<long>(HeapInUseBytes() / 1024)};
    std::optional<Sample> warm;
    if (options.warmup == 0) {
        warm = previous;
    }
    long heapMin = -1;
    long seen = 0;
    std::size_t nextRow = 0;
    (void)worker->StartAsync({});
    while (seen < options.passes) {
        long now = counter->WaitBeyond(seen);
        if (now == seen) {
            std::fprintf(stderr, "worker_bench: no pass ended for a minute; stopping\n");
            break;
        }
        seen = now;
        // Halfway through the pause, the pass's transfers and buffers are gone and the next
        // pass has not begun.
        std::this_thread::sleep_for(std::chrono::microseconds(options.delayMs * 500));
        long heap = static_cast<long>(HeapInUseBytes() / 1024);
        heapMin = heapMin < 0 ? heap : std::min(heapMin, heap);
        if (seen < rowEnds[nextRow]) {
            continue;
        }
        Sample row{.passes = seen,
                   .cpuMs = WorkerCpuMilliseconds(),
                   .residentKb = ProcField("/proc/self/status", "VmRSS:"),
                   .heapKb = heapMin,
                   .server = api.Stats()};
        double count = static_cast<double>(row.passes - previous.passes);
        std::printf("%7ld %12.3f %10ld %9ld %10ld %8ld %10.2f %11.2f %12.2f\n", row.passes,
                    (row.cpuMs - previous.cpuMs) / count, row.heapKb, row.residentKb,
                    PrivateKilobytes(), ProcField("/proc/self/status", "Threads:"),
                    (row.server.connections - previous.server.connections) / count,
                    (row.server.handshakes - previous.server.handshakes) / count,
                    (row.server.resumedHandshakes - previous.server.resumedHandshakes) / count);
        std::fflush(stdout);
        if (!warm && row.passes >= options.warmup) {
            warm = row;
        }
        previous = row;
        heapMin = -1;
        while (nextRow + 1 < rowEnds.size() && rowEnds[nextRow] <= seen) {
            ++nextRow;
        }
    }
    counter->stopping = true;
    auto stopped = worker->StopAsync({});
    stopped.Wait(std::chrono::seconds(10));

    if (warm && previous.passes > warm->passes) {
        double count = static_cast<double>(previous.passes - warm->passes);
        std::printf(
            "after the warm-up (passes %ld to %ld): CPU %.3f ms per pass, resident %+ld kB, "
            "allocator in use %+ld kB, %.2f connections and %.2f TLS handshakes per pass (%.2f "
            "resumed)\n",
            warm->passes + 1, previous.passes, (previous.cpuMs - warm->cpuMs) / count,
            previous.residentKb - warm->residentKb, previous.heapKb - warm->heapKb,
            (previous.server.connections - warm->server.connections) / count,
            (previous.server.handshakes - warm->server.handshakes) / count,
            (previous.server.resumedHandshakes - warm->server.resumedHandshakes) / count);
    }
    std::printf(
        "threads: the bench's own thread included, which stands for the host's main thread; "
        "CPU: the bench's own thread left out\n");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
