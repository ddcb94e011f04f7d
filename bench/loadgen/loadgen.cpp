// WebSocket load generator for the relay: opens many client connections at
// /usr/cN, drives one of several scenarios, measures messages/s and latency,
// and verifies that every message arrived exactly once, whole and in
// per-sender order. Exit status: 0 all verified, 1 verification failed,
// 2 usage error, 3 set-up failure or time-out.
//
// Each message carries its own proof: "message":"cS:SEQ:NS:xxx..." names
// the sender, its per-sender sequence number and the send time (monotonic
// nanoseconds since the run started), padded with 'x' to a fixed length.
// Every sender has exactly one recipient, which checks SEQ against the count
// it has seen so far; that count is also the sender's flow-control window.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/loadgen/histogram.hpp"
#include "bench/loadgen/ws_client.hpp"

namespace chat_relay::loadgen {
namespace {

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_ms(uint64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---------------------------------------------------------------- options

struct Options {
  std::string scenario;
  std::string host = "127.0.0.1";
  int port = 0;
  int port2 = 0;  // pairs: odd clients connect here (a second cluster node)
  double duration = 5;
  double warmup = 1;
  int clients = 200;        // pairs, stalled: clients in pairs
  int senders = 64;         // fanin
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
  double settle = 1;  // idle: seconds between the last handshake and the RSS reading
};

void usage() {
  std::fprintf(stderr,
               "usage: loadgen --scenario=pairs|fanin|idle|stalled --port=N [options]\n"
               "  --host=127.0.0.1  --threads=4  --duration=5  --warmup=1  --size=100\n"
               "  --clients=200 (pairs, stalled)  --inflight=16  --senders=64 (fanin)\n"
               "  --connections=10000 (idle)  --server-pid=PID (idle memory, server CPU)\n"
               "  --connect-parallel=128  --src-addrs=N  --settle=1\n"
               "  --port2=N (pairs: odd clients on a second node, so every message crosses)\n"
               "  --stall-senders=4  --stall-rate=2000  --stall-rcvbuf=4096  --stall-wait=10\n"
               "  --drain-timeout=10  --connect-timeout=60\n");
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, 2) != "--") return std::nullopt;
    arg.remove_prefix(2);
    std::string key, value;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      key = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      key = arg;
      if (i + 1 >= argc) return std::nullopt;
      value = argv[++i];
    }
    auto as_int = [&](int& out) {
      auto r = std::from_chars(value.data(), value.data() + value.size(), out);
      return r.ec == std::errc() && r.ptr == value.data() + value.size();
    };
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
    else if (key == "port")
      ok = as_int(o.port);
    else if (key == "duration")
      ok = as_double(o.duration);
    else if (key == "warmup")
      ok = as_double(o.warmup);
    else if (key == "clients")
      ok = as_int(o.clients);
    else if (key == "senders")
      ok = as_int(o.senders);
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
    else
      ok = false;
    if (!ok) {
      std::fprintf(stderr, "loadgen: bad option --%s=%s\n", key.c_str(), value.c_str());
      return std::nullopt;
    }
  }
  bool known = o.scenario == "pairs" || o.scenario == "fanin" || o.scenario == "idle" ||
               o.scenario == "stalled";
  if (!known || o.port <= 0 || o.port > 65535 || o.threads < 1 || o.inflight < 1 || o.clients < 2 ||
      o.clients % 2 != 0 || o.senders < 1 || o.connections < 1 || o.connect_parallel < 1 ||
      o.stall_senders < 0 || o.stall_rate < 1) {
    return std::nullopt;
  }
  return o;
}

// ---------------------------------------------------------------- /proc

// VmRSS of a process in bytes, or -1.
long long read_rss(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

// User plus system CPU time of a process in seconds, or -1.
double read_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command name start at field 3 (state); utime is 14, stime 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------- state

enum Phase : int { kConnect, kWarmup, kMeasure, kDrain, kStop };

enum class ConnState { kNotStarted, kConnecting, kHandshake, kOpen, kClosed };

struct Conn {
  int index = 0;
  int worker = 0;
  std::string name;
  int fd = -1;
  ConnState state = ConnState::kNotStarted;
  Handshake handshake;
  std::string in;
  size_t in_pos = 0;
  std::string out;
  size_t out_pos = 0;
  std::string fragments;
  bool in_fragment = false;

  // Sender side, owned by this connection's worker.
  int target = -1;  // index of the recipient connection, -1 for none
  bool paced = false;
  bool verified = true;  // whether the recipient checks what this one sends
  std::atomic<uint64_t> sent{0};
  // Written only by the recipient's worker: messages that arrived in order.
  // Its own cache line, as another thread writes it.
  alignas(64) std::atomic<uint64_t> delivered{0};
  bool ready = false;
};

struct Shared;

struct Worker {
  int id = 0;
  int epfd = -1;
  int evfd = -1;
  std::vector<Conn*> conns;
  std::vector<Conn*> senders;
  size_t next_connect = 0;
  int connecting = 0;
  int connect_limit = 1;
  Histogram latency;
  uint64_t measured = 0;
  std::vector<char> wake;  // workers to notify after this round
  uint64_t rng = 0;
  Shared* shared = nullptr;
};

struct Shared {
  Options opt;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<int> phase{kConnect};
  std::atomic<uint64_t> load_start_ns{0};  // when senders started, for pacing
  uint64_t epoch_ns = 0;
  std::atomic<int> opened{0};
  std::atomic<int> ready{0};
  std::atomic<int> fatal{0};
  std::atomic<uint64_t> first_connect_ns{0};
  std::atomic<uint64_t> all_open_ns{0};
  size_t message_len = 0;
  std::atomic<uint64_t> errors{0};
  std::mutex error_mu;
  std::vector<std::string> error_samples;
};

// Records a verification or protocol fault; the first few are kept for the report.
void fault(Shared& s, std::string text) {
  s.errors.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(s.error_mu);
  if (s.error_samples.size() < 10) s.error_samples.push_back(std::move(text));
}

uint32_t next_mask(Worker& w) {
  w.rng ^= w.rng << 13;
  w.rng ^= w.rng >> 7;
  w.rng ^= w.rng << 17;
  return static_cast<uint32_t>(w.rng >> 16);
}

void wake_worker(Worker& w) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(w.evfd, &one, sizeof one);
}

// ---------------------------------------------------------------- envelopes

// The members of a forwarded envelope. The relay's output has no escapes for
// what this generator sends (names and messages are [a-z0-9:]), so an escape
// is itself a sign of corruption and is refused.
struct Envelope {
  std::string_view msg_type, message, from, to;
};

bool parse_envelope(std::string_view text, Envelope& env) {
  size_t i = 0;
  auto ws = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r'))
      ++i;
  };
  auto str = [&](std::string_view& out) {
    if (i >= text.size() || text[i] != '"') return false;
    size_t start = ++i;
    while (i < text.size() && text[i] != '"') {
      if (text[i] == '\\') return false;
      ++i;
    }
    if (i >= text.size()) return false;
    out = text.substr(start, i - start);
    ++i;
    return true;
  };
  ws();
  if (i >= text.size() || text[i++] != '{') return false;
  int seen = 0;
  for (;;) {
    ws();
    std::string_view key, value;
    if (!str(key)) return false;
    ws();
    if (i >= text.size() || text[i++] != ':') return false;
    ws();
    if (!str(value)) return false;
    // Exactly the four members, each once.
    static constexpr std::string_view kKeys[] = {"msg_type", "message", "from", "to"};
    std::string_view* fields[] = {&env.msg_type, &env.message, &env.from, &env.to};
    size_t k = 0;
    while (k < 4 && kKeys[k] != key) ++k;
    if (k == 4 || (seen & (1 << k))) return false;
    seen |= 1 << k;
    *fields[k] = value;
    ws();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == '}') {
      ++i;
      break;
    }
    return false;
  }
  ws();
  return i == text.size() && seen == 0xF;
}

void append_envelope(Worker& w, Conn& c, std::string_view message, std::string_view to) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, R"({"msg_type":"chat","message":"%.*s","to":"%.*s"})",
                        static_cast<int>(message.size()), message.data(),
                        static_cast<int>(to.size()), to.data());
  append_client_frame(c.out, 0x1, std::string_view(buf, static_cast<size_t>(n)), next_mask(w));
}

void append_chat(Worker& w, Conn& c, uint64_t seq) {
  const Shared& s = *w.shared;
  char msg[512];
  int n = std::snprintf(msg, sizeof msg, "%s:%llu:%llu:", c.name.c_str(),
                        static_cast<unsigned long long>(seq),
                        static_cast<unsigned long long>(now_ns() - s.epoch_ns));
  size_t len = std::max(static_cast<size_t>(n), s.message_len);
  std::memset(msg + n, 'x', len - static_cast<size_t>(n));
  append_envelope(w, c, std::string_view(msg, len), s.conns[c.target]->name);
}

// ---------------------------------------------------------------- I/O

void close_conn(Worker& w, Conn& c) {
  if (c.fd >= 0) {
    epoll_ctl(w.epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
  }
  c.state = ConnState::kClosed;
}

// A connection lost before the run is over is a fault, after it is expected.
void lost(Worker& w, Conn& c, const char* why) {
  Shared& s = *w.shared;
  if (s.phase.load() < kStop) {
    fault(s, c.name + ": " + why);
    s.fatal.store(1);
  }
  if (c.state == ConnState::kConnecting || c.state == ConnState::kHandshake) --w.connecting;
  close_conn(w, c);
}

void flush(Worker& w, Conn& c) {
  while (c.out_pos < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_pos += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    lost(w, c, "write failed");
    return;
  }
  c.out.clear();
  c.out_pos = 0;
}

// With a second node given, odd clients connect there: pairs are (2k, 2k+1),
// so every message crosses from one node to the other.
int port_of(const Shared& s, const Conn& c) {
  return s.opt.port2 > 0 && c.index % 2 == 1 ? s.opt.port2 : s.opt.port;
}

void start_connect(Worker& w, Conn& c) {
  Shared& s = *w.shared;
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) {
    fault(s, c.name + ": socket: " + std::strerror(errno));
    s.fatal.store(1);
    return;
  }
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_of(s, c)));
  inet_pton(AF_INET, s.opt.host.c_str(), &addr.sin_addr);
  // Several loopback source addresses multiply the ephemeral ports available;
  // the port is still picked at connect time, per destination.
  if (s.opt.src_addrs > 1) {
    setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7F000001u + static_cast<uint32_t>(c.index % s.opt.src_addrs));
    if (bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      fault(s, c.name + ": bind: " + std::strerror(errno));
      s.fatal.store(1);
      close(c.fd);
      c.fd = -1;
      return;
    }
  }
  uint64_t expected = 0;
  s.first_connect_ns.compare_exchange_strong(expected, now_ns());
  int r = connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r != 0 && errno != EINPROGRESS) {
    fault(s, c.name + ": connect: " + std::strerror(errno));
    s.fatal.store(1);
    close(c.fd);
    c.fd = -1;
    return;
  }
  c.state = ConnState::kConnecting;
  ++w.connecting;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &c;
  epoll_ctl(w.epfd, EPOLL_CTL_ADD, c.fd, &ev);
}

void handle_message(Worker& w, Conn& c, std::string_view payload) {
  Shared& s = *w.shared;
  Envelope env;
  if (!parse_envelope(payload, env)) {
    fault(s, c.name + ": malformed envelope: " + std::string(payload.substr(0, 200)));
    return;
  }
  if (env.to != c.name || env.msg_type != "chat") {
    fault(s, c.name + ": wrong recipient or type: " + std::string(payload.substr(0, 200)));
    return;
  }
  if (env.message == "probe") {
    if (env.from != c.name || c.ready) {
      fault(s, c.name + ": unexpected probe from " + std::string(env.from));
      return;
    }
    c.ready = true;
    s.ready.fetch_add(1);
    return;
  }
  // cS:SEQ:NS:xxx...
  std::string_view m = env.message;
  size_t a = m.find(':');
  size_t b = a == std::string_view::npos ? a : m.find(':', a + 1);
  size_t d = b == std::string_view::npos ? b : m.find(':', b + 1);
  uint64_t seq = 0, sent_ns = 0;
  int sender_index = -1;
  bool ok = d != std::string_view::npos && m.substr(0, a) == env.from && env.from.size() > 1 &&
            env.from[0] == 'c';
  ok = ok &&
       std::from_chars(env.from.data() + 1, env.from.data() + env.from.size(), sender_index).ptr ==
           env.from.data() + env.from.size();
  ok = ok && std::from_chars(m.data() + a + 1, m.data() + b, seq).ptr == m.data() + b;
  ok = ok && std::from_chars(m.data() + b + 1, m.data() + d, sent_ns).ptr == m.data() + d;
  ok = ok && m.size() == std::max(d + 1, s.message_len) &&
       m.find_first_not_of('x', d + 1) == std::string_view::npos;
  if (!ok || sender_index < 0 || static_cast<size_t>(sender_index) >= s.conns.size()) {
    fault(s, c.name + ": corrupted message: " + std::string(env.message));
    return;
  }
  Conn& sender = *s.conns[sender_index];
  if (sender.target != c.index || !sender.verified) {
    fault(s, c.name + ": message from a sender that does not write here: " + sender.name);
    return;
  }
  uint64_t expected = sender.delivered.load(std::memory_order_relaxed);
  if (seq != expected) {
    fault(s, c.name + ": from " + sender.name + " got seq " + std::to_string(seq) + ", expected " +
                 std::to_string(expected) +
                 (seq < expected ? " (duplicate or reordered)" : " (lost or reordered)"));
    // Resynchronise so one fault is reported once, not for every later message.
    if (seq < expected) return;
  }
  sender.delivered.store(seq + 1, std::memory_order_release);
  if (s.phase.load(std::memory_order_relaxed) == kMeasure) {
    uint64_t now = now_ns() - s.epoch_ns;
    w.latency.add(now > sent_ns ? now - sent_ns : 0);
    ++w.measured;
  }
  if (sender.worker != w.id) w.wake[sender.worker] = 1;
}

void parse_frames(Worker& w, Conn& c) {
  while (c.fd >= 0) {
    ServerFrame f = parse_server_frame(std::string_view(c.in).substr(c.in_pos));
    if (f.status == FrameStatus::kNeedMore) break;
    if (f.status == FrameStatus::kBad) {
      lost(w, c, f.error);
      return;
    }
    c.in_pos += f.size;
    switch (f.opcode) {
      case 0x0:
      case 0x1:
      case 0x2:
        if ((f.opcode == 0) != c.in_fragment) {
          lost(w, c, "bad fragment sequence");
          return;
        }
        if (f.fin && !c.in_fragment) {
          handle_message(w, c, f.payload);
        } else {
          c.fragments.append(f.payload);
          c.in_fragment = !f.fin;
          if (f.fin) {
            handle_message(w, c, c.fragments);
            c.fragments.clear();
          }
        }
        break;
      case 0x8:
        lost(w, c, "server sent a close frame");
        return;
      case 0x9:
        append_client_frame(c.out, 0xA, f.payload, next_mask(w));
        break;
      case 0xA:
        break;
      default:
        lost(w, c, "unknown opcode");
        return;
    }
  }
  if (c.in_pos > 0) {
    c.in.erase(0, c.in_pos);
    c.in_pos = 0;
  }
}

// Reads until the socket has nothing more; returns false when it closed.
bool read_available(Worker& w, Conn& c) {
  constexpr size_t kChunk = 64 * 1024;
  // Read into the thread's buffer and append what came: growing the
  // connection's string by a whole chunk first would zero 64 KiB per read.
  thread_local char chunk[kChunk];
  for (;;) {
    ssize_t n = recv(c.fd, chunk, kChunk, 0);
    if (n > 0) c.in.append(chunk, static_cast<size_t>(n));
    if (n > 0) {
      if (static_cast<size_t>(n) < kChunk) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    lost(w, c, n == 0 ? "server closed the connection" : "read failed");
    return false;
  }
}

void on_open(Worker& w, Conn& c) {
  Shared& s = *w.shared;
  c.state = ConnState::kOpen;
  --w.connecting;
  if (s.opened.fetch_add(1) + 1 == static_cast<int>(s.conns.size())) {
    s.all_open_ns.store(now_ns());
  }
  // A message to oneself comes back only once the server has registered this
  // client, so its echo proves the name can be reached.
  append_envelope(w, c, "probe", c.name);
  flush(w, c);
}

void on_event(Worker& w, Conn& c, uint32_t events) {
  Shared& s = *w.shared;
  if (c.state == ConnState::kConnecting) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      fault(s, c.name + ": connect: " + std::strerror(err));
      s.fatal.store(1);
      --w.connecting;
      close_conn(w, c);
      return;
    }
    if (!(events & EPOLLOUT)) return;
    c.state = ConnState::kHandshake;
    c.handshake = make_handshake(s.opt.host + ":" + std::to_string(port_of(s, c)), c.name,
                                 (static_cast<uint64_t>(c.index) << 20) ^ s.epoch_ns);
    c.out = c.handshake.request;
    c.out_pos = 0;
    flush(w, c);
    if (c.fd < 0) return;
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    if (!read_available(w, c)) return;
    if (c.state == ConnState::kHandshake) {
      HandshakeReply reply = check_handshake_reply(c.in, c.handshake.accept);
      if (reply.status == HandshakeStatus::kBad) {
        fault(s, c.name + ": handshake: " + reply.error);
        s.fatal.store(1);
        --w.connecting;
        close_conn(w, c);
        return;
      }
      if (reply.status == HandshakeStatus::kNeedMore) return;
      c.in.erase(0, reply.head_size);
      on_open(w, c);
      if (c.fd < 0) return;
    }
    if (c.state == ConnState::kOpen) parse_frames(w, c);
  }
  if (c.fd >= 0 && c.out_pos < c.out.size()) flush(w, c);
}

// Tops up every sender of this worker to its window (or its pace) and writes.
void pump(Worker& w) {
  Shared& s = *w.shared;
  int phase = s.phase.load(std::memory_order_acquire);
  if (phase != kWarmup && phase != kMeasure) return;
  uint64_t now = now_ns();
  uint64_t start = s.load_start_ns.load(std::memory_order_relaxed);
  for (Conn* c : w.senders) {
    if (c->fd < 0 || c->state != ConnState::kOpen) continue;
    uint64_t sent = c->sent.load(std::memory_order_relaxed);
    uint64_t allowed = 0;
    if (c->paced) {
      // Bounded backlog: a stalled path must not grow this process without end.
      if (c->out.size() - c->out_pos > 64 * 1024) continue;
      uint64_t due = (now - start) / 1000 * static_cast<uint64_t>(s.opt.stall_rate) / 1'000'000;
      allowed = due > sent ? std::min<uint64_t>(due - sent, 64) : 0;
    } else {
      uint64_t inflight = sent - c->delivered.load(std::memory_order_acquire);
      uint64_t window = static_cast<uint64_t>(s.opt.inflight);
      allowed = inflight < window ? window - inflight : 0;
    }
    if (allowed == 0) continue;
    for (uint64_t k = 0; k < allowed; ++k) append_chat(w, *c, sent + k);
    c->sent.store(sent + allowed, std::memory_order_release);
    flush(w, *c);
  }
}

void run_worker(Worker& w) {
  Shared& s = *w.shared;
  epoll_event events[256];
  bool has_paced =
      std::any_of(w.senders.begin(), w.senders.end(), [](Conn* c) { return c->paced; });
  for (;;) {
    int phase = s.phase.load(std::memory_order_acquire);
    if (phase == kStop) break;
    while (w.connecting < w.connect_limit && w.next_connect < w.conns.size() && !s.fatal.load()) {
      start_connect(w, *w.conns[w.next_connect++]);
    }
    int timeout = has_paced && (phase == kWarmup || phase == kMeasure) ? 1 : 50;
    int n = epoll_wait(w.epfd, events, 256, timeout);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = read(w.evfd, &v, sizeof v);
        continue;
      }
      Conn& c = *static_cast<Conn*>(events[i].data.ptr);
      if (c.fd >= 0) on_event(w, c, events[i].events);
    }
    pump(w);
    for (size_t k = 0; k < w.wake.size(); ++k) {
      if (w.wake[k]) {
        w.wake[k] = 0;
        wake_worker(*s.workers[k]);
      }
    }
  }
}

// ---------------------------------------------------------------- stalled client

// A client that completes its handshake and probe and then never reads again,
// with a small receive buffer so the server's writes to it back up quickly.
// It sends an empty ping now and then: once the server has closed its end,
// that data draws a reset, which is how the drop is seen without reading.
class StalledClient {
 public:
  bool open(const Options& opt, std::string& error) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rcvbuf = opt.stall_rcvbuf;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(opt.port));
    inet_pton(AF_INET, opt.host.c_str(), &addr.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error = std::string("connect: ") + std::strerror(errno);
      return false;
    }
    Handshake hs = make_handshake(opt.host + ":" + std::to_string(opt.port), "stall", 7);
    std::string probe;
    if (!send_all(hs.request)) return fail(error, "handshake write failed");
    std::string in;
    char buf[4096];
    size_t head = 0;
    while (head == 0) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return fail(error, "handshake read failed");
      in.append(buf, static_cast<size_t>(n));
      HandshakeReply reply = check_handshake_reply(in, hs.accept);
      if (reply.status == HandshakeStatus::kBad) return fail(error, reply.error);
      head = reply.head_size;
    }
    in.erase(0, head);
    append_client_frame(probe, 0x1, R"({"msg_type":"chat","message":"probe","to":"stall"})", 1);
    if (!send_all(probe)) return fail(error, "probe write failed");
    for (;;) {
      ServerFrame f = parse_server_frame(in);
      if (f.status == FrameStatus::kBad) return fail(error, f.error);
      if (f.status == FrameStatus::kFrame) break;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return fail(error, "probe echo not received");
      in.append(buf, static_cast<size_t>(n));
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // Sends a ping at most every 50 ms and checks whether the server dropped the
  // connection (reset, or its end closed).
  bool dropped() {
    if (fd_ < 0) return true;
    uint64_t now = now_ns();
    if (now - last_ping_ns_ > 50'000'000) {
      last_ping_ns_ = now;
      std::string ping;
      append_client_frame(ping, 0x9, "", 0x01020304);
      ssize_t n = send(fd_, ping.data(), ping.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        how_ = std::string("ping failed: ") + std::strerror(errno);
        return true;
      }
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      how_ = std::strerror(err);
      return true;
    }
    tcp_info info{};
    len = sizeof info;
    if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
    if (info.tcpi_state == TCP_ESTABLISHED) return false;
    how_ = info.tcpi_state == TCP_CLOSE_WAIT ? "server closed" : "connection closed";
    return true;
  }

  // How the drop showed, once dropped() said so.
  const std::string& how() const { return how_; }

  ~StalledClient() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
  }

  int fd_ = -1;
  uint64_t last_ping_ns_ = 0;
  std::string how_;
};

// ---------------------------------------------------------------- main

void raise_fd_limit(size_t need) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= need) return;
  rlimit want = rl;
  want.rlim_cur = need;
  if (want.rlim_max < need) want.rlim_max = need;
  if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
    want.rlim_max = rl.rlim_max;
    want.rlim_cur = std::min<rlim_t>(need, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &want);
  }
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < need) {
    std::fprintf(stderr, "loadgen: warning: open files limited to %llu, %zu wanted\n",
                 static_cast<unsigned long long>(rl.rlim_cur), need);
  }
}

// Bounds the whole run: a hung server or a lost wake-up ends the process.
void start_watchdog(double seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fprintf(stderr, "loadgen: time-out after %.0f s\n", seconds);
    std::fflush(stderr);
    _exit(3);
  }).detach();
}

void set_phase(Shared& s, int phase) {
  if (phase == kWarmup) s.load_start_ns.store(now_ns(), std::memory_order_relaxed);
  s.phase.store(phase, std::memory_order_release);
  for (auto& w : s.workers) wake_worker(*w);
}

int report_faults(Shared& s) {
  uint64_t n = s.errors.load();
  if (n == 0) return 0;
  std::fprintf(stderr, "loadgen: %llu fault(s); first ones:\n", static_cast<unsigned long long>(n));
  for (const auto& e : s.error_samples) std::fprintf(stderr, "  %s\n", e.c_str());
  return 1;
}

int run(const Options& opt) {
  Shared s;
  s.opt = opt;
  s.epoch_ns = now_ns();
  signal(SIGPIPE, SIG_IGN);

  // Connections: pairs (c2k <-> c2k+1), fan-in (c1..cN -> c0), idle, and for
  // the stalled run the pairs plus paced senders to the client "stall".
  int regular = opt.scenario == "fanin"  ? opt.senders + 1
                : opt.scenario == "idle" ? opt.connections
                                         : opt.clients;
  int paced = opt.scenario == "stalled" ? opt.stall_senders : 0;
  int total = regular + paced;
  for (int i = 0; i < total; ++i) {
    auto c = std::make_unique<Conn>();
    c->index = i;
    c->name = std::string("c").append(std::to_string(i));
    s.conns.push_back(std::move(c));
  }
  if (opt.scenario == "pairs" || opt.scenario == "stalled") {
    for (int i = 0; i < regular; ++i) s.conns[i]->target = i ^ 1;
  } else if (opt.scenario == "fanin") {
    for (int i = 1; i < regular; ++i) s.conns[i]->target = 0;
  }
  // Paced senders all write to one extra name that the stalled client takes;
  // its connection is not in s.conns, so the target is a stand-in entry.
  int stall_index = -1;
  if (paced > 0) {
    auto c = std::make_unique<Conn>();
    c->index = total;
    c->name = "stall";
    c->state = ConnState::kClosed;
    stall_index = total;
    s.conns.push_back(std::move(c));
    for (int i = regular; i < total; ++i) {
      s.conns[i]->target = stall_index;
      s.conns[i]->paced = true;
      s.conns[i]->verified = false;
    }
  }
  // Message length: the envelope {"msg_type":"chat","message":"","to":""} is
  // 40 bytes plus the recipient's name; the rest of --size is the message.
  size_t longest_name = 1 + std::to_string(total).size();
  s.message_len = opt.size > static_cast<int>(40 + longest_name + 48)
                      ? static_cast<size_t>(opt.size) - 40 - longest_name
                      : 48;

  if (s.opt.src_addrs == 0) s.opt.src_addrs = 1 + total / 20000;
  raise_fd_limit(static_cast<size_t>(total) + 256);

  int nworkers = std::min(opt.threads, total);
  for (int k = 0; k < nworkers; ++k) {
    auto w = std::make_unique<Worker>();
    w->id = k;
    w->shared = &s;
    w->epfd = epoll_create1(EPOLL_CLOEXEC);
    w->evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(w->epfd, EPOLL_CTL_ADD, w->evfd, &ev);
    w->wake.assign(static_cast<size_t>(nworkers), 0);
    w->rng = 0x2545F4914F6CDD1Dull ^ (static_cast<uint64_t>(k + 1) * 0x9E3779B97F4A7C15ull);
    w->connect_limit = std::max(1, opt.connect_parallel / nworkers);
    s.workers.push_back(std::move(w));
  }
  // Partners of a pair share a worker, so their round trip stays on one thread.
  for (int i = 0; i < total; ++i) {
    int k = (opt.scenario == "pairs" || opt.scenario == "stalled") && i < regular
                ? (i / 2) % nworkers
                : i % nworkers;
    Conn* c = s.conns[i].get();
    c->worker = k;
    s.workers[k]->conns.push_back(c);
    if (c->target >= 0) s.workers[k]->senders.push_back(c);
  }

  double bound = opt.connect_timeout + opt.warmup + opt.duration + opt.drain_timeout + opt.settle +
                 (paced > 0 ? opt.stall_wait + 15 : 0) + 30;
  start_watchdog(bound);

  long long rss_before = opt.server_pid > 0 ? read_rss(opt.server_pid) : -1;

  StalledClient stalled;
  if (opt.scenario == "stalled") {
    std::string error;
    if (!stalled.open(s.opt, error)) {
      std::fprintf(stderr, "loadgen: stalled client: %s\n", error.c_str());
      return 3;
    }
  }

  std::vector<std::thread> threads;
  for (auto& w : s.workers) threads.emplace_back([&w] { run_worker(*w); });
  auto stop_all = [&] {
    set_phase(s, kStop);
    for (auto& t : threads) t.join();
    for (auto& c : s.conns) {
      if (c->fd >= 0) close(c->fd);
    }
  };

  // Connect, upgrade and probe every client.
  uint64_t deadline = now_ns() + static_cast<uint64_t>(opt.connect_timeout * 1e9);
  while (s.ready.load() < total && !s.fatal.load() && now_ns() < deadline) sleep_ms(1);
  if (s.ready.load() < total) {
    std::fprintf(stderr, "loadgen: only %d of %d clients connected and ready (%d upgraded)\n",
                 s.ready.load(), total, s.opened.load());
    stop_all();
    report_faults(s);
    return 3;
  }
  double handshake_s = static_cast<double>(s.all_open_ns.load() - s.first_connect_ns.load()) / 1e9;
  double handshakes_per_s = handshake_s > 0 ? total / handshake_s : 0;

  if (opt.scenario == "idle") {
    sleep_ms(static_cast<uint64_t>(opt.settle * 1000));
    long long rss_after = opt.server_pid > 0 ? read_rss(opt.server_pid) : -1;
    std::printf("idle: %d connections, %.0f handshakes/s", total, handshakes_per_s);
    double per_conn = -1;
    if (rss_before > 0 && rss_after > 0) {
      per_conn = static_cast<double>(rss_after - rss_before) / total;
      std::printf(", server RSS %.1f MiB -> %.1f MiB, %.0f bytes/connection",
                  rss_before / 1048576.0, rss_after / 1048576.0, per_conn);
    }
    std::printf(
        "\nRESULT scenario=idle connections=%d handshakes_per_s=%.0f rss_before=%lld "
        "rss_after=%lld rss_per_conn=%.0f\n",
        total, handshakes_per_s, rss_before, rss_after, per_conn);
    std::fflush(stdout);
    stop_all();
    return report_faults(s);
  }

  // Across two nodes a name is known on the other node only once its claim
  // has gone round the cluster: give the claims a moment before the load.
  if (opt.port2 > 0) sleep_ms(static_cast<uint64_t>(opt.settle * 1000));

  // Warm-up, measurement, drain. The stalled client is watched all along.
  std::optional<double> drop_s;
  uint64_t load_start = 0;
  auto watch = [&](uint64_t until) {
    while (now_ns() < until) {
      if (paced > 0 && !drop_s && stalled.dropped()) {
        drop_s = static_cast<double>(now_ns() - load_start) / 1e9;
      }
      sleep_ms(paced > 0 ? 5 : 1);
      if (s.fatal.load()) return;
    }
  };
  set_phase(s, kWarmup);
  load_start = now_ns();
  watch(load_start + static_cast<uint64_t>(opt.warmup * 1e9));
  double cpu_before = opt.server_pid > 0 ? read_cpu_seconds(opt.server_pid) : -1;
  set_phase(s, kMeasure);
  uint64_t measure_start = now_ns();
  watch(measure_start + static_cast<uint64_t>(opt.duration * 1e9));
  set_phase(s, kDrain);
  uint64_t measure_end = now_ns();
  double cpu_after = opt.server_pid > 0 ? read_cpu_seconds(opt.server_pid) : -1;

  auto undelivered = [&] {
    uint64_t missing = 0;
    for (auto& c : s.conns) {
      if (c->target >= 0 && c->verified) {
        missing +=
            c->sent.load(std::memory_order_acquire) - c->delivered.load(std::memory_order_acquire);
      }
    }
    return missing;
  };
  uint64_t drain_deadline = now_ns() + static_cast<uint64_t>(opt.drain_timeout * 1e9);
  while (undelivered() > 0 && now_ns() < drain_deadline && !s.fatal.load()) sleep_ms(1);
  if (paced > 0 && !drop_s) {
    watch(measure_end + static_cast<uint64_t>(opt.stall_wait * 1e9));
  }
  uint64_t missing = undelivered();
  stop_all();

  if (missing > 0) {
    fault(s, std::to_string(missing) + " message(s) never arrived");
    int shown = 0;
    for (auto& c : s.conns) {
      if (c->target >= 0 && c->verified && c->sent.load() != c->delivered.load()) {
        std::fprintf(stderr, "  %s -> %s: sent %llu, arrived %llu\n", c->name.c_str(),
                     s.conns[c->target]->name.c_str(),
                     static_cast<unsigned long long>(c->sent.load()),
                     static_cast<unsigned long long>(c->delivered.load()));
        if (++shown == 10) break;
      }
    }
  }

  Histogram latency;
  uint64_t measured = 0;
  for (auto& w : s.workers) {
    latency.merge(w->latency);
    measured += w->measured;
  }
  // Fairness: how far apart the busiest and the least served sender ended.
  uint64_t sent_total = 0, sent_min = UINT64_MAX, sent_max = 0;
  for (auto& c : s.conns) {
    if (c->target < 0 || !c->verified) continue;
    uint64_t n = c->sent.load();
    sent_total += n;
    sent_min = std::min(sent_min, n);
    sent_max = std::max(sent_max, n);
  }
  double window = static_cast<double>(measure_end - measure_start) / 1e9;
  double rate = static_cast<double>(measured) / window;
  double p50 = static_cast<double>(latency.quantile(0.50)) / 1000.0;
  double p99 = static_cast<double>(latency.quantile(0.99)) / 1000.0;
  double cores = cpu_before >= 0 && cpu_after >= 0 ? (cpu_after - cpu_before) / window : -1;

  std::printf(
      "%s: %d clients, %.0f messages/s, latency p50 %.1f us, p99 %.1f us "
      "(%llu measured, %llu sent in all, %llu to %llu per sender)",
      opt.scenario.c_str(), regular, rate, p50, p99, static_cast<unsigned long long>(measured),
      static_cast<unsigned long long>(sent_total), static_cast<unsigned long long>(sent_min),
      static_cast<unsigned long long>(sent_max));
  if (cores >= 0) std::printf(", server CPU %.2f cores", cores);
  if (paced > 0) {
    if (drop_s)
      std::printf(", stalled client dropped after %.2f s (%s)", *drop_s, stalled.how().c_str());
    else
      std::printf(", stalled client not dropped within %.0f s",
                  opt.warmup + opt.duration + opt.stall_wait);
  }
  std::printf(
      "\nRESULT scenario=%s clients=%d msgs_per_s=%.0f p50_us=%.1f p99_us=%.1f "
      "server_cores=%.2f sender_min=%llu sender_max=%llu",
      opt.scenario.c_str(), regular, rate, p50, p99, cores,
      static_cast<unsigned long long>(sent_min), static_cast<unsigned long long>(sent_max));
  if (paced > 0) {
    if (drop_s)
      std::printf(" drop_s=%.2f", *drop_s);
    else
      std::printf(" drop_s=none");
  }
  std::printf("\n");
  std::fflush(stdout);
  return report_faults(s);
}

}  // namespace
}  // namespace chat_relay::loadgen

int main(int argc, char** argv) {
  auto opt = chat_relay::loadgen::parse_options(argc, argv);
  if (!opt) {
    chat_relay::loadgen::usage();
    return 2;
  }
  return chat_relay::loadgen::run(*opt);
}
