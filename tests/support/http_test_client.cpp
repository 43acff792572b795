#include "support/http_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace wrenlet::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpTestClient::HttpTestClient(std::uint16_t port) : port_(port), socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
}

HttpReply HttpTestClient::request(const std::string& method, const std::string& target,
                                  const std::string& body, const Headers& headers) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    for (const auto& [name, value] : headers) {
        if (value.empty()) req.erase(name);
        else req.set(name, value);
    }
    req.body() = body;
    if (!body.empty() || method == "POST") req.prepare_payload();
    http::write(socket_, req);

    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket_, buffer, res);
    HttpReply reply;
    reply.status = res.result_int();
    reply.content_type = std::string(res[http::field::content_type]);
    for (const auto& field : res) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers[name] = std::string(field.value());
    }
    reply.body = res.body();
    reply.keep_alive = res.keep_alive();
    reply.has_cors_header = res.find(http::field::access_control_allow_origin) != res.end();
    return reply;
}

std::string HttpTestClient::raw(const std::string& bytes) {
    asio::write(socket_, asio::buffer(bytes));
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(answer), ec);
    return answer;
}

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body, const Headers& headers) {
    HttpTestClient client(port);
    return client.request(method, target, body, headers);
}

HttpReply post_json(std::uint16_t port, const std::string& target, const std::string& body) {
    return http_request(port, "POST", target, body, {{"Content-Type", "application/json"}});
}

}  // namespace wrenlet::testing
