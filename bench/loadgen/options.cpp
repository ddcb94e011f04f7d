/*
 * Turns the command line into an Options value that starts from the struct's defaults. Each
 * argument is split into a key and a value, the key picks the field, and a small converter checks
 * that the whole value is well formed. After the loop the port settings are brought into
 * agreement, and the scenario name and numeric ranges are checked together. Failure is an empty
 * optional, so a caller never sees a half-filled Options.
 */
#include "bench/loadgen/options.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace chat_relay::loadgen {

// The defaults in this text are typed by hand, so a default changed in Options has to be changed
// here too.
void usage() {
  std::fprintf(
      stderr,
      "usage: loadgen --scenario=pairs|fanin|idle|stalled|big|storm --port=N [options]\n"
      "  --host=127.0.0.1  --threads=4  --duration=5  --warmup=1  --size=100\n"
      "  --clients=200 (pairs, stalled)  --inflight=16  --senders=64 (fanin)\n"
      "  --sender-rate=0 (fanin: each sender paced to N messages/s; 0: --inflight window)\n"
      "  --connections=10000 (idle)  --server-pid=PID (idle memory, server CPU)\n"
      "  --connect-parallel=128  --src-addrs=N  --settle=1\n"
      "  --port2=N (pairs: odd clients on a second node, so every message crosses)\n"
      "  --ports=A,B,C (pairs: cluster nodes)  --crossing=all|half (pairs across nodes)\n"
      "  --stall-senders=4  --stall-rate=2000  --stall-rcvbuf=4096  --stall-wait=10\n"
      "  --drain-timeout=10  --connect-timeout=60\n"
      "  --connections=N (idle, big, storm)  --big-size=1048576  --big-parallel=50\n"
      "  --storm-timeout=60  --retry-ms=20  --hold=0 (idle: seconds to stay connected)\n"
      "  --token-key=KEY (each client carries a signed token for its name)\n");
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    // Options start with two dashes, so a bare word or a single-dash flag ends parsing at once.
    std::string_view arg = argv[i];
    if (arg.substr(0, 2) != "--") return std::nullopt;
    arg.remove_prefix(2);
    std::string key, value;
    // Only the first '=' splits, so a value may contain more of them: --token-key=a=b gives the
    // key "token-key" and the value "a=b".
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      key = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      key = arg;
      // Without '=' the next argument is the value, even if it starts with dashes itself; an
      // option at the very end has none and is refused.
      if (i + 1 >= argc) return std::nullopt;
      value = argv[++i];
    }
    // The whole value must be one number that fits an int: "12x", an empty value or an overflow
    // fails, and then the field's default is not used because parsing stops.
    auto as_int = [&](int& out) {
      auto r = std::from_chars(value.data(), value.data() + value.size(), out);
      return r.ec == std::errc() && r.ptr == value.data() + value.size();
    };
    // strtod stops at the first character it cannot use, so the end must be the terminator. An
    // empty value would pass that test, hence the separate check. The comparison with 0 refuses
    // negative numbers and NaN.
    auto as_double = [&](double& out) {
      char* end = nullptr;
      out = std::strtod(value.c_str(), &end);
      return !value.empty() && *end == '\0' && out >= 0;
    };
    bool ok = true;
    if (key == "scenario")
      o.scenario = value;
    else if (key == "host")
      o.host = value;
    else if (key == "port2")
      ok = as_int(o.port2);
    else if (key == "ports") {
      // The bound is <= so that an empty last item is still parsed and refused. "7001,7002" has 9
      // characters: start goes 0, 5, 10 and the loop ends; "7001," goes 0, 5 and fails on the
      // empty item.
      for (size_t start = 0; ok && start <= value.size();) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        int p = 0;
        auto r = std::from_chars(value.data() + start, value.data() + comma, p);
        ok = r.ec == std::errc() && r.ptr == value.data() + comma && p > 0 && p <= 65535;
        // A bad item is pushed too, but ok is then false and the whole result is dropped below. A
        // repeated --ports adds to the list, while other repeated options overwrite.
        o.ports.push_back(p);
        start = comma + 1;
      }
    } else if (key == "crossing") {
      o.crossing = value;
      ok = value == "all" || value == "half";
    } else if (key == "port")
      ok = as_int(o.port);
    else if (key == "duration")
      ok = as_double(o.duration);
    else if (key == "warmup")
      ok = as_double(o.warmup);
    else if (key == "clients")
      ok = as_int(o.clients);
    else if (key == "senders")
      ok = as_int(o.senders);
    else if (key == "sender-rate")
      ok = as_int(o.sender_rate);
    else if (key == "connections")
      ok = as_int(o.connections);
    else if (key == "inflight")
      ok = as_int(o.inflight);
    else if (key == "size")
      ok = as_int(o.size);
    else if (key == "threads")
      ok = as_int(o.threads);
    else if (key == "server-pid")
      ok = as_int(o.server_pid);
    else if (key == "connect-parallel")
      ok = as_int(o.connect_parallel);
    else if (key == "src-addrs")
      ok = as_int(o.src_addrs);
    else if (key == "stall-senders")
      ok = as_int(o.stall_senders);
    else if (key == "stall-rate")
      ok = as_int(o.stall_rate);
    else if (key == "stall-rcvbuf")
      ok = as_int(o.stall_rcvbuf);
    else if (key == "stall-wait")
      ok = as_double(o.stall_wait);
    else if (key == "drain-timeout")
      ok = as_double(o.drain_timeout);
    else if (key == "connect-timeout")
      ok = as_double(o.connect_timeout);
    else if (key == "settle")
      ok = as_double(o.settle);
    else if (key == "token-key")
      o.token_key = std::string(value), ok = !o.token_key.empty();
    else if (key == "big-size")
      ok = as_int(o.big_size);
    else if (key == "big-parallel")
      ok = as_int(o.big_parallel);
    else if (key == "storm-timeout")
      ok = as_double(o.storm_timeout);
    else if (key == "retry-ms")
      ok = as_int(o.retry_ms);
    else if (key == "hold")
      ok = as_double(o.hold);
    else
      ok = false;
    // Unknown keys and malformed values both end here, so the message names the offending pair.
    if (!ok) {
      std::fprintf(stderr, "loadgen: bad option --%s=%s\n", key.c_str(), value.c_str());
      return std::nullopt;
    }
  }
  // Makes port and ports usable whichever was given: --port=7001 --port2=7002 becomes the list
  // {7001, 7002}, and --ports alone sets port to its first entry. An explicit list is not extended
  // by --port or --port2.
  if (o.ports.empty()) {
    if (o.port > 0) o.ports.push_back(o.port);
    if (o.port2 > 0) o.ports.push_back(o.port2);
  } else if (o.port == 0) {
    o.port = o.ports.front();
  }
  bool known = o.scenario == "pairs" || o.scenario == "fanin" || o.scenario == "idle" ||
               o.scenario == "stalled" || o.scenario == "big" || o.scenario == "storm";
  // These checks need the final port, so they come after the step above. Clients work in pairs, so
  // 201 is refused and 200 accepted. No message is printed for a failure here.
  if (!known || o.port <= 0 || o.port > 65535 || o.threads < 1 || o.inflight < 1 || o.clients < 2 ||
      o.clients % 2 != 0 || o.senders < 1 || o.connections < 1 || o.connect_parallel < 1 ||
      o.stall_senders < 0 || o.stall_rate < 1 || o.sender_rate < 0 || o.big_size < 256 ||
      o.big_parallel < 1 || o.retry_ms < 1) {
    return std::nullopt;
  }
  return o;
}

}  // namespace chat_relay::loadgen
