#pragma once

#include "tests/support/TempDir.h"

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvella::testing {

// Sets an environment variable for one scope and puts the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Deterministic, non-repeating-looking bytes, so a shifted or doubled body shows.
inline std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return out;
}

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

    HubServer() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            Handler handler;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back({req.path, {req.headers.begin(), req.headers.end()}});
                if (auto it = handlers_.find(req.path); it != handlers_.end()) handler = it->second;
            }
            if (handler) handler(req, res);
            else res.status = 404;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HubServer() {
        server_.stop();
        thread_.join();
    }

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

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::vector<Request> requests_;
};

}  // namespace orvella::testing
