/*
 * Runs an httplib server on a background thread and answers each request by the route stored for
 * its method and path. Tests set routes and read the records while request handlers run on the
 * server's threads, so mutex_ guards routes, records, counters and the stop flag. handle records
 * the request first, copies its route, and sends the answer without holding the lock. Waiting
 * answers sleep on stopping_cv_, which the destructor signals before it stops the server. A second
 * class holds a port that refuses connections.
 */
#include "tests/support/http_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace diffzop::testing {
namespace {
// A stalled answer gives up by itself, so a broken test cannot hang forever.
constexpr auto kMaxStall = std::chrono::seconds(30);
}  // namespace

Route Route::answer(int status, std::string body) {
    Route r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Route Route::stalled(std::size_t answered_first) {
    Route r;
    r.stall = true;
    r.answered_before_stall = answered_first;
    r.body = "ok";
    return r;
}

Route Route::cut(std::string body, std::size_t at, bool then_stall) {
    Route r;
    r.body = std::move(body);
    r.cut_at = at;
    r.stall = then_stall;
    return r;
}

Route Route::redirect(std::string url) {
    Route r;
    r.status = 302;
    r.location = std::move(url);
    return r;
}

Route Route::drip(std::size_t bytes, std::chrono::milliseconds every) {
    Route r;
    r.drip_bytes = bytes;
    r.drip_every = every;
    return r;
}

TestHttpServer::TestHttpServer() : server_(std::make_unique<httplib::Server>()) {
    auto get = [this](const httplib::Request& req, httplib::Response& res) { handle("GET", &req, &res); };
    auto post = [this](const httplib::Request& req, httplib::Response& res) { handle("POST", &req, &res); };
    server_->Get(".*", get);
    server_->Post(".*", post);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test HTTP server cannot bind to 127.0.0.1");
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        loop_ended_ = true;
    });
    // stop() does nothing until the accept loop runs, so wait for it here.
    while (!server_->is_running() && !loop_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A std::thread destroyed while joinable ends the process, and the destructor does not run
    // when the constructor throws, so join comes first.
    if (loop_ended_) {
        thread_.join();
        throw std::runtime_error("test HTTP server did not start");
    }
}

TestHttpServer::~TestHttpServer() {
    {
        // Set under the mutex so that a handler between its check and its sleep cannot miss the
        // wake-up. Waiting handlers must wake before the join, which would otherwise wait for them
        // for up to kMaxStall.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestHttpServer::host_setting() const { return "127.0.0.1:" + std::to_string(port_); }
std::string TestHttpServer::url(const std::string& path) const { return "http://" + host_setting() + path; }

// Replaces an earlier route, also while the server runs; requests already being answered keep
// their own copy.
void TestHttpServer::on_get(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[{"GET", path}] = std::move(route);
}

void TestHttpServer::on_post(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[{"POST", path}] = std::move(route);
}

void TestHttpServer::serve(const std::string& path, const Bytes& body) {
    Route r;
    r.body = bytes_to_string(body);
    on_get(path, std::move(r));
}

std::vector<RecordedPost> TestHttpServer::posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
}

// Counts every GET that arrived, also those answered 404 or stalled.
std::size_t TestHttpServer::get_count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = gets_.find(path);
    return it == gets_.end() ? 0 : it->second;
}

// The void pointers keep httplib's request and response types out of the header; the lambdas in
// the constructor pass exactly these two types.
void TestHttpServer::handle(const std::string& method, const void* req_p, void* res_p) {
    const auto& req = *static_cast<const httplib::Request*>(req_p);
    auto& res = *static_cast<httplib::Response*>(res_p);
    Route route;
    {
        std::unique_lock lock(mutex_);
        // Number of earlier requests with this method and path, including those before the route
        // was set. With answered_before_stall = 2, earlier is 0 and 1 for the first two, and the
        // third request, with 2, stalls.
        std::size_t earlier = ++seen_[{method, req.path}] - 1;
        if (method == "POST") {
            posts_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
        } else {
            ++gets_[req.path];
        }
        auto it = routes_.find({method, req.path});
        if (it != routes_.end()) {
            route = it->second;
        } else if (method == "POST") {
            route.body = "ok";
        } else {
            route.status = 404;
            route.body = "not found";
        }
        if (route.stall && !route.cut_at && earlier >= route.answered_before_stall) {
            // wait_for releases the mutex while it sleeps, so other requests and the test's own
            // calls go on.
            stopping_cv_.wait_for(lock, kMaxStall, [this] { return stopping_; });
            res.status = 500;
            return;
        }
    }
    res.status = route.status;
    // Order decides when several fields are set: a redirect comes before a drip, a drip before a
    // cut or plain body.
    if (!route.location.empty()) {
        res.set_header("Location", route.location);
        return;
    }
    if (route.drip_bytes > 0) {
        // The provider runs after handle has returned, so it shares ownership of the bytes.
        auto chunk = std::make_shared<std::string>(route.drip_bytes, 'd');
        auto every = route.drip_every;
        auto give_up = std::chrono::steady_clock::now() + kMaxStall;
        res.set_chunked_content_provider("application/octet-stream",
                                         [this, chunk, every, give_up](std::size_t, httplib::DataSink& sink) {
                                             if (std::chrono::steady_clock::now() > give_up) return false;
                                             if (!sink.write(chunk->data(), chunk->size())) return false;
                                             std::unique_lock lock(mutex_);
                                             // wait_for returns true once stopping_ is set, which
                                             // ends the stream; a plain timeout returns false, so
                                             // the next chunk follows.
                                             return !stopping_cv_.wait_for(lock, every, [this] { return stopping_; });
                                         });
        return;
    }
    if (!route.cut_at) {
        res.set_content(route.body, "application/octet-stream");
        return;
    }
    auto body = std::make_shared<std::string>(route.body);
    std::size_t cut = std::min(*route.cut_at, body->size());
    bool stall = route.stall;
    // Announces the full length but sends only the first cut bytes. For 10 bytes and a cut at 4,
    // the call at offset 0 writes 4 and the call at offset 4 fails the transfer.
    res.set_content_provider(body->size(), "application/octet-stream",
                             [this, body, cut, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < cut) return sink.write(body->data() + offset, cut - offset);
                                 if (stall) {
                                     std::unique_lock lock(mutex_);
                                     stopping_cv_.wait_for(lock, kMaxStall, [this] { return stopping_; });
                                 }
                                 return false;  // drops the connection short of the announced length
                             });
}

RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket() failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then reads which one.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot bind a refusing port on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
}

// Holding the bound socket open until here keeps the port from being given to another program.
RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

std::string RefusingPort::host_setting() const { return "127.0.0.1:" + std::to_string(port_); }
std::string RefusingPort::url(const std::string& path) const { return "http://" + host_setting() + path; }

// Copies by iterator, so zero bytes are kept in both directions.
std::string bytes_to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes string_to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace diffzop::testing
