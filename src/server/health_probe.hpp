#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace wrenlet {

// Who is at host:port: a companion (this program, whose GET /health answer names the app),
// some other program that accepts connections there, a listener that took the connection and
// closed it without a word (as a companion of another account does with ours), or nobody (the
// connection is refused: the port may be held only by connections of an earlier run that linger
// after it closed). Blocks the calling thread for at most about twice `limit` (once to connect,
// once for the answer); never throws.
enum class PortHolder { companion, other_program, nobody, cut_off };
PortHolder who_holds_port(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

// Whether a companion answers GET /health at host:port within `limit`.
bool companion_answers(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

// Asks the companion at host:port to open its window in the browser (a second start of the
// program); whether it said it would, within about `limit`. Never throws.
bool ask_to_open_window(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace wrenlet
