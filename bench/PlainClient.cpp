// The yardstick of bench/service_bench.py: the service's pass done the plainest way, with one
// libcurl easy handle kept for the whole run (so its connection is reused) and nothing else:
// GET the current IP, GET the label's record, POST the update when the two differ, sleep.
// Prints one line per pass. SIGINT keeps its default action, so a stop costs only the kernel's
// teardown of the process.
// Usage: plain_client BASE_ADDRESS LABEL [pass delay in ms, default 60000]
// The trust store is SSL_CERT_FILE when set, as for the service.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

std::string Trimmed(std::string text) {
    const char* blanks = " \t\r\n";
    text.erase(text.find_last_not_of(blanks) + 1);
    text.erase(0, text.find_first_not_of(blanks));
    return text;
}

// Fills body with the answer; an empty result means a 2xx answer, anything else says what failed.
std::string Fetch(CURL* easy, const std::string& url, std::string& body) {
    body.clear();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    CURLcode code = curl_easy_perform(easy);
    if (code == CURLE_SEND_ERROR) {
        // A connection that the server closed may still look alive and be reused; libcurl then
        // retries on a new one, but only five times in a handle's life, after which it reports
        // the send failure. Do what it would have done.
        body.clear();
        code = curl_easy_perform(easy);
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status < 200 || status > 299) {
        return url + ": " + curl_easy_strerror(code) + ", status " + std::to_string(status);
    }
    return {};
}

// One pass; returns how it ended.
std::string Pass(CURL* easy, const std::string& base, const std::string& label,
                 const std::string& update, curl_slist* json) {
    std::string body;
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    if (auto failure = Fetch(easy, base + "/api/Dns/current-ip", body); !failure.empty()) {
        return "failed: " + failure;
    }
    std::string currentIp = Trimmed(body);
    if (auto failure = Fetch(easy, base + "/api/Dns/" + label, body); !failure.empty()) {
        return "failed: " + failure;
    }
    if (Trimmed(body) == currentIp) {
        return "unchanged";
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, json);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, update.c_str());
    if (auto failure = Fetch(easy, base + "/api/Dns", body); !failure.empty()) {
        return "failed: " + failure;
    }
    return "updated";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BASE_ADDRESS LABEL [pass delay ms]\n", argv[0]);
        return 2;
    }
    std::string base = argv[1];
    std::string label = argv[2];
    long delayMs = argc > 3 ? std::atol(argv[3]) : 60000;

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        return 1;
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0') {
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile);
    }
    curl_slist* json = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    std::string update = "{ \"name\": \"" + label + "\" }";
    for (long pass = 1;; ++pass) {
        std::printf("pass %ld: %s\n", pass, Pass(easy, base, label, update, json).c_str());
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
}
