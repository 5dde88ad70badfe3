// A real HTTP server on 127.0.0.1 for tests of the task client: it serves
// bodies, records every POST, and can answer an error status, stall, or cut a
// body in the middle. Runs on its own threads; stops in its destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace httplib {
class Server;
}

namespace diffzop::testing {

struct RecordedPost {
    std::string path;
    std::string content_type;
    std::string body;
};

// What one method and path answer.
struct Route {
    int status = 200;
    std::string body;
    // Send only this many body bytes of the announced length; then close the
    // connection, or hang when stall is set too.
    std::optional<std::size_t> cut_at;
    // Without cut_at: never answer (until the server stops).
    bool stall = false;
    // With stall and no cut_at: the first this many requests are answered
    // with status and body, and only the later ones stall.
    std::size_t answered_before_stall = 0;
    // A redirect to this URL instead of a body.
    std::string location;
    // With drip_bytes: a body without end, drip_bytes bytes every drip_every,
    // until the client goes or the server stops.
    std::size_t drip_bytes = 0;
    std::chrono::milliseconds drip_every{0};

    static Route answer(int status, std::string body);
    static Route stalled(std::size_t answered_first = 0);
    static Route cut(std::string body, std::size_t at, bool then_stall = false);
    static Route redirect(std::string url);
    static Route drip(std::size_t bytes, std::chrono::milliseconds every);
};

class TestHttpServer {
public:
    TestHttpServer();
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const { return port_; }
    // The DIFFZOP_TASK_HOST value that reaches this server.
    std::string host_setting() const;
    std::string url(const std::string& path) const;

    void on_get(const std::string& path, Route route);
    void on_post(const std::string& path, Route route);  // unset paths answer 200 "ok"
    void serve(const std::string& path, const Bytes& body);

    std::vector<RecordedPost> posts() const;
    std::size_t get_count(const std::string& path) const;

private:
    void handle(const std::string& method, const void* req, void* res);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> loop_ended_{false};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    std::vector<RecordedPost> posts_;
    std::map<std::string, std::size_t> gets_;
    std::map<std::pair<std::string, std::string>, std::size_t> seen_;
};

// A port on 127.0.0.1 that refuses every connection: bound, never listening.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }
    std::string host_setting() const;
    std::string url(const std::string& path) const;

private:
    int fd_ = -1;
    int port_ = 0;
};

std::string bytes_to_string(const Bytes& b);
Bytes string_to_bytes(const std::string& s);

}  // namespace diffzop::testing
