#pragma once

#include "tests/support/Guard.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvella::testing {

// A model hub on 127.0.0.1 inside the test: each path answers with the handler given for it
// (404 otherwise), and every request is recorded with its headers.
class HubServer {
public:
    struct Request {
        std::string path;
        std::multimap<std::string, std::string, httplib::detail::ci> headers;

        std::optional<std::string> header(const std::string& name) const {
            auto it = headers.find(name);
            if (it == headers.end()) return std::nullopt;
            return it->second;
        }
    };
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // The whole file with its length, as the hub serves it: a ranged request gets 206 and the
    // rest of the file, or 416 with "bytes */size" when it starts at or past the end.
    static Handler content(std::string body) {
        return [body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
            // The library's own answer to an unsatisfiable range names no total, so that one is
            // written here.
            if (const auto start = rangeStart(req); start && *start >= body.size()) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
                return;
            }
            res.set_content(body, "application/octet-stream");
        };
    }

    // A body without a length, sent in chunks with the status given.
    static Handler chunked(int status, std::string body) {
        return [status, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
                sink.write(body.data(), body.size());
                sink.done();
                return true;
            });
        };
    }

    HubServer() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            Handler handler;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back({req.path, {req.headers.begin(), req.headers.end()}});
                if (auto it = handlers_.find(req.path); it != handlers_.end()) handler = it->second;
            }
            changed_.notify_all();
            if (handler) handler(req, res);
            else res.status = 404;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HubServer() {
        release();
        server_.stop();
        thread_.join();
    }
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;

    int port() const { return port_; }
    std::string baseAddress() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    void on(const std::string& path, Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_[path] = std::move(handler);
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::size_t requestCount(const std::string& path) const {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& r : requests_) count += r.path == path ? 1 : 0;
        return count;
    }

    // Waits until `path` has been asked for `count` times; false after `limit`.
    bool waitForRequests(const std::string& path, std::size_t count, std::chrono::milliseconds limit = kGuard) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (const auto& r : requests_) seen += r.path == path ? 1 : 0;
            return seen >= count;
        });
    }

    // Holds a transfer in flight: called from a handler, it returns once `release` is called or
    // the server ends.
    void waitForRelease() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return released_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // Sends the first `sent` bytes of `body` without a length, then falls silent until `release`
    // and drops the connection.
    Handler sendThenStall(std::string body, std::size_t sent) {
        return [this, body = std::move(body), sent](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this, body, sent](size_t, httplib::DataSink& sink) {
                sink.write(body.data(), sent);
                waitForRelease();
                return false;
            });
        };
    }
    // `handler`, answering only after `release`.
    Handler held(Handler handler) {
        return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
            waitForRelease();
            handler(req, res);
        };
    }

private:
    // The first byte asked for by a "bytes=N-" range.
    static std::optional<std::size_t> rangeStart(const httplib::Request& req) {
        const std::string range = req.get_header_value("Range");
        if (range.rfind("bytes=", 0) != 0 || range.size() < 7 || !std::isdigit(static_cast<unsigned char>(range[6])))
            return std::nullopt;
        try {
            std::size_t used = 0;
            const unsigned long long start = std::stoull(range.substr(6), &used);
            if (range.substr(6 + used) != "-") return std::nullopt;
            return static_cast<std::size_t>(start);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Handler> handlers_;
    std::vector<Request> requests_;
    bool released_ = false;
};

}  // namespace orvella::testing
