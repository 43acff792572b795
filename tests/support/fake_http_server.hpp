#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wrenlet::testing {

// A local HTTP(S) server standing in for Last.fm or a cover host. It records every request and
// answers with what the test's handler returns.
class FakeHttpServer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };
    struct Reply {
        unsigned status = 200;
        std::string body;
        std::string content_type = "application/json";
        std::chrono::milliseconds delay{0};  // before the head is sent
        bool stall_before_head = false;      // never answer
        bool stall_after_head = false;       // send the head and part of the body, then nothing
        bool hold = false;                   // wait until release() before answering
        bool close_unanswered = false;       // take the request, then close the connection
        std::vector<std::pair<std::string, std::string>> headers;  // further answer headers
    };
    using Handler = std::function<Reply(const Request&)>;

    // With a certificate folder from make_test_certificates() the server speaks HTTPS.
    explicit FakeHttpServer(Handler handler, std::optional<std::filesystem::path> tls_folder = std::nullopt);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/2.0/") const;
    std::vector<Request> requests();
    std::size_t request_count();
    void set_handler(Handler handler);
    // Lets every held reply go.
    void release();
    // Waits until `count` requests arrived (or the time is up).
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

// A throwaway certificate authority and a server certificate for localhost and 127.0.0.1:
// ca.pem, server.pem, server.key in `folder`.
void make_test_certificates(const std::filesystem::path& folder);

}  // namespace wrenlet::testing
