// The load generator's command line: the scenario and its sizes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace chat_relay::loadgen {

struct Options {
  std::string scenario;
  std::string host = "127.0.0.1";
  int port = 0;
  int port2 = 0;  // pairs: the second of two cluster nodes (every message crosses)
  // pairs: the cluster nodes (--ports, or --port and --port2). Pair k has one
  // client on node k % n and its partner on the next node when the pair
  // crosses, on the same node otherwise: with crossing "all" every pair
  // crosses, with "half" every other round of n pairs does, so each node
  // has as many clients either way.
  std::vector<int> ports;
  std::string crossing = "all";
  double duration = 5;
  double warmup = 1;
  int clients = 200;        // pairs, stalled: clients in pairs
  int senders = 64;         // fanin
  int sender_rate = 0;      // fanin: messages/s of each sender, paced and staggered; 0 = windowed
  int connections = 10000;  // idle
  int inflight = 16;        // unacknowledged messages per sender
  int size = 100;           // bytes of each sent envelope
  int threads = 4;
  int server_pid = 0;
  int connect_parallel = 128;  // handshakes in progress at once, in all
  int src_addrs = 0;           // loopback source addresses; 0 = as many as ports need
  int stall_senders = 4;
  int stall_rate = 2000;  // messages/s of each sender to the stalled client
  int stall_rcvbuf = 4096;
  double stall_wait = 10;  // seconds to keep watching the stalled client afterwards
  double drain_timeout = 10;
  double connect_timeout = 60;
  double settle = 1;          // idle: seconds between the last handshake and the RSS reading
  int big_size = 1 << 20;     // big: bytes of each big envelope (the server's message limit)
  int big_parallel = 50;      // big: clients sending their big messages at once
  double storm_timeout = 60;  // storm: seconds allowed for the connections to be lost and back
  int retry_ms = 20;          // storm: pause after a refused connect (plus up to as much jitter)
  double hold = 0;            // idle: seconds to keep the connections open after the RSS reading
  std::string
      token_key;  // signed names: each client carries a token for its name, signed with this
};

void usage();

// Nullopt when an option is unknown or its value is malformed.
std::optional<Options> parse_options(int argc, char** argv);

}  // namespace chat_relay::loadgen
