// The metrics endpoint: a listener of its own, apart from the public port,
// that answers GET /metrics with the counters and the process figures in
// the Prometheus text format, on a thread of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.hpp"

namespace chat_relay::metrics {

// The path the figures are served at; every other path is not found.
inline constexpr std::string_view kPath = "/metrics";

// "HOST:PORT" split. HOST is an IPv4 address, an IPv6 address in brackets
// or a host name; empty means every local address. PORT is read as the -p
// option's text is (a number or a service name; 0 lets the system pick).
struct EndpointAddress {
  std::string host;
  std::string port;
};
std::optional<EndpointAddress> parse_endpoint_address(std::string_view text);

// The /metrics handler: GET and HEAD answer the exposition text of the
// counters summed now; other methods 405.
http::Handler metrics_handler();

struct EndpointStart {
  std::string error;  // empty once serving, else why not ("bind: address already in use")
  std::string url;    // once serving: http://ADDRESS:PORT/metrics, the port as bound
};

// Opens the listener at `address` ("HOST:PORT") and serves it for the rest
// of the process, on a thread of its own so that a scrape never waits for
// the relay's event loops nor holds them up. Call once.
EndpointStart start_endpoint(std::string_view address);

}  // namespace chat_relay::metrics
