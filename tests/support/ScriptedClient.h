#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "async/Delay.h"
#include "http/Client.h"
#include "http/Errors.h"

namespace TestSupport {

// An in-process HTTP client that answers from a script, for tests of the client's callers. It
// behaves like the real client towards the token: an already stopped token fails with
// "A task was canceled." and sends nothing; a stop while an answer is awaited fails with
// "The operation was canceled.".
class ScriptedClient : public Http::Client {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string reason = "OK";
        std::vector<Http::Header> headers;
        std::chrono::milliseconds delay{0};  // how long the answer takes
        std::exception_ptr error;            // fail the exchange with this instead
    };

    // Answers for a method and URL, served in order; the last repeats.
    void On(const std::string& method, const std::string& url, std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        script_[{method, url}] = {std::move(answers), 0};
    }
    void On(const std::string& method, const std::string& url, Answer answer) {
        On(method, url, std::vector<Answer>{std::move(answer)});
    }

    std::vector<Http::Request> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t CountOf(const std::string& method, const std::string& url) const {
        std::size_t count = 0;
        for (const auto& request : Requests()) {
            count += request.method == method && request.url == url ? 1 : 0;
        }
        return count;
    }

    Async::Task<Http::Response> SendAsync(Http::Request request, std::stop_token token) override {
        if (token.stop_requested()) {
            throw Async::TaskCanceledError();
        }
        Answer answer = Next(request);
        if (answer.delay.count() > 0) {
            try {
                co_await Async::Delay(answer.delay, token);
            } catch (const Async::OperationCanceledError&) {
                throw Async::OperationCanceledError();
            }
        }
        if (answer.error) {
            std::rethrow_exception(answer.error);
        }
        Http::Response response;
        response.status = answer.status;
        response.reasonPhrase = answer.reason;
        response.headers = answer.headers;
        response.body = answer.body;
        co_return response;
    }

private:
    Answer Next(const Http::Request& request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto found = script_.find({request.method, request.url});
        if (found == script_.end() || found->second.first.empty()) {
            return Answer{404, "", "Not Found"};
        }
        auto& [answers, next] = found->second;
        Answer answer = answers[next < answers.size() ? next : answers.size() - 1];
        ++next;
        return answer;
    }

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::pair<std::vector<Answer>, std::size_t>>
        script_;
    std::vector<Http::Request> requests_;
};

}  // namespace TestSupport
