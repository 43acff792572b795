#include "server/response_text.hpp"

#include <charconv>

#include "net/reason_phrase.hpp"

namespace wrenlet {

namespace {

void append_number(std::string& out, std::size_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace

// Plain appends: this runs for every answer, the health checks included.
std::string response_text(const HttpAnswer& answer, unsigned version, bool keep_alive) {
    std::string out;
    out.reserve(128 + answer.content_type.size() + answer.body.size());
    out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    append_number(out, answer.status);
    out += ' ';
    out += reason_phrase(answer.status).value_or("");
    out += "\r\n";
    if (!answer.content_type.empty()) {
        out += "Content-Type: ";
        out += answer.content_type;
        out += "\r\n";
    }
    for (const auto& [name, value] : answer.headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    // HTTP/1.1 keeps the connection unless told; HTTP/1.0 closes it unless told.
    if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
    if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
    const bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
    if (!bodiless) {
        out += "Content-Length: ";
        append_number(out, answer.body.size());
        out += "\r\n";
    }
    out += "\r\n";
    if (!bodiless) out += answer.body;
    return out;
}

}  // namespace wrenlet
