#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <string>

namespace wrenlet::testing {

using Headers = std::map<std::string, std::string>;

struct HttpReply {
    unsigned status = 0;
    Headers headers;  // names in lower case
    std::string content_type;
    std::string body;
    bool keep_alive = false;
    bool has_cors_header = false;
};

// A blocking HTTP/1.1 client on one keep-alive connection to 127.0.0.1.
class HttpTestClient {
public:
    explicit HttpTestClient(std::uint16_t port);
    HttpReply request(const std::string& method, const std::string& target,
                      const std::string& body = "", const Headers& headers = {});
    // Sends raw bytes and returns everything the server answers until it closes.
    std::string raw(const std::string& bytes);

private:
    std::uint16_t port_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string buffer_;
};

// One request on a fresh connection.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "", const Headers& headers = {});

// A POST with the JSON content type.
HttpReply post_json(std::uint16_t port, const std::string& target, const std::string& body);

}  // namespace wrenlet::testing
