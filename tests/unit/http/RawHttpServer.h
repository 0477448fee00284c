#pragma once

// A plain-HTTP server on 127.0.0.1 for the tests of the platform transports themselves, on Linux
// and on Windows (under Wine too). It reads each request (its headers and a body of the
// announced Content-Length), records it, and answers with the next reply of its script: bytes
// sent exactly as they are, or a reset of the connection (TCP RST) in place of any answer. The
// last reply repeats. Connections are kept open until the client or a reset ends them.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace HttpTests {

class RawHttpServer {
public:
    struct Reply {
        std::string bytes;   // sent as they are
        bool reset = false;  // instead: reset the connection once the request has arrived
    };
    struct Received {
        std::string method;
        std::string target;
        std::string body;
        int connection = 0;  // numbered from 1 in the order of acceptance
    };

    explicit RawHttpServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
#ifdef _WIN32
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            throw std::runtime_error("WSAStartup failed");
        }
#endif
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener_ == NoSocket ||
            bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot open a listening socket");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }

    ~RawHttpServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (Socket client : open_) {
                shutdown(client, 2);  // both directions: ends a pending receive
            }
        }
        shutdown(listener_, 2);
        Close(listener_);
        acceptor_.join();
        for (auto& thread : connections_) {
            thread.join();
        }
#ifdef _WIN32
        WSACleanup();
#endif
    }

    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int Port() const {
        return port_;
    }
    std::string Base() const {
        return "http://127.0.0.1:" + std::to_string(port_);
    }
    std::string Authority() const {
        return "127.0.0.1:" + std::to_string(port_);
    }

    std::vector<Received> Requests() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
#ifdef _WIN32
    using Socket = SOCKET;
    static constexpr Socket NoSocket = INVALID_SOCKET;
    static void Close(Socket s) {
        closesocket(s);
    }
#else
    using Socket = int;
    static constexpr Socket NoSocket = -1;
    static void Close(Socket s) {
        close(s);
    }
#endif

    void Accept() {
        for (int number = 1;; ++number) {
            Socket client = accept(listener_, nullptr, nullptr);
            std::lock_guard lock(mutex_);
            if (client == NoSocket || stopping_) {
                if (client != NoSocket) {
                    Close(client);
                }
                return;
            }
            open_.push_back(client);
            connections_.emplace_back([this, client, number] { Serve(client, number); });
        }
    }

    // Reads until `buffer` holds at least `count` bytes; false when the connection ended first.
    static bool ReadAtLeast(Socket client, std::string& buffer, std::size_t count) {
        char chunk[64 * 1024];
        while (buffer.size() < count) {
            auto got = recv(client, chunk, sizeof chunk, 0);
            if (got <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }

    static std::size_t ContentLength(const std::string& head) {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        auto at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    }

    void Serve(Socket client, int number) {
        std::string buffer;
        for (;;) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!ReadAtLeast(client, buffer, buffer.size() + 1)) {
                    return Finish(client, false);
                }
            }
            std::string head = buffer.substr(0, end + 2);
            std::size_t length = ContentLength(head);
            if (!ReadAtLeast(client, buffer, end + 4 + length)) {
                return Finish(client, false);
            }
            Received request;
            std::size_t blank = head.find(' ');
            request.method = head.substr(0, blank);
            request.target = head.substr(blank + 1, head.find(' ', blank + 1) - blank - 1);
            request.body = buffer.substr(end + 4, length);
            request.connection = number;
            buffer.erase(0, end + 4 + length);
            Reply reply;
            {
                std::lock_guard lock(mutex_);
                received_.push_back(request);
                reply = replies_[std::min(next_++, replies_.size() - 1)];
            }
            if (reply.reset) {
                return Finish(client, true);
            }
            send(client, reply.bytes.data(), static_cast<int>(reply.bytes.size()), 0);
        }
    }

    void Finish(Socket client, bool reset) {
        if (reset) {
            linger abrupt{};
            abrupt.l_onoff = 1;
            abrupt.l_linger = 0;
            setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abrupt),
                       sizeof abrupt);
        }
        std::lock_guard lock(mutex_);
        open_.erase(std::remove(open_.begin(), open_.end(), client), open_.end());
        Close(client);
    }

    std::vector<Reply> replies_;
    std::size_t next_ = 0;
    Socket listener_ = NoSocket;
    int port_ = 0;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<Socket> open_;
    std::vector<Received> received_;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

}  // namespace HttpTests
