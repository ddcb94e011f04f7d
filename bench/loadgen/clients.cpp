#include "bench/loadgen/clients.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace chat_relay::loadgen {

void fault(Shared& s, std::string text) {
  s.errors.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(s.error_mu);
  if (s.error_samples.size() < 10) s.error_samples.push_back(std::move(text));
}

namespace {

uint32_t next_mask(Worker& w) {
  w.rng ^= w.rng << 13;
  w.rng ^= w.rng >> 7;
  w.rng ^= w.rng << 17;
  return static_cast<uint32_t>(w.rng >> 16);
}

}  // namespace

void wake_worker(Worker& w) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(w.evfd, &one, sizeof one);
}

void set_phase(Shared& s, int phase) {
  if (phase == kWarmup) s.load_start_ns.store(now_ns(), std::memory_order_relaxed);
  s.phase.store(phase, std::memory_order_release);
  for (auto& w : s.workers) wake_worker(*w);
}

namespace {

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
  // Built in a buffer of the thread's that grows with --size: a message may
  // be as large as the server takes.
  thread_local std::string env;
  env.assign(R"({"msg_type":"chat","message":")");
  env.append(message);
  env.append(R"(","to":")");
  env.append(to);
  env.append(R"("})");
  append_client_frame(c.out, 0x1, env, next_mask(w));
}

void append_chat(Worker& w, Conn& c, uint64_t seq) {
  const Shared& s = *w.shared;
  char head[128];
  int n = std::snprintf(head, sizeof head, "%s:%llu:%llu:", c.name.c_str(),
                        static_cast<unsigned long long>(seq),
                        static_cast<unsigned long long>(now_ns() - s.epoch_ns));
  n = std::clamp(n, 0, static_cast<int>(sizeof head) - 1);
  // Padded to --size, which may be far beyond any buffer on the stack.
  thread_local std::string msg;
  msg.assign(head, static_cast<size_t>(n));
  if (s.message_len > msg.size()) msg.append(s.message_len - msg.size(), 'x');
  append_envelope(w, c, msg, s.conns[c.target]->name);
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

// Reconnect storm: the connection is closed and tried again after a pause
// with jitter, so that refused clients do not retry in lockstep.
void schedule_retry(Worker& w, Conn& c) {
  Shared& s = *w.shared;
  if (c.state == ConnState::kConnecting || c.state == ConnState::kHandshake) --w.connecting;
  close_conn(w, c);
  c.ready = false;
  c.in.clear();
  c.in_pos = 0;
  c.out.clear();
  c.out_pos = 0;
  c.fragments.clear();
  c.in_fragment = false;
  auto pause = static_cast<uint64_t>(s.opt.retry_ms);
  c.retry_at_ns = now_ns() + (pause + next_mask(w) % pause) * 1'000'000;
  w.retry.push_back(&c);
}

void count_failure(Shared& s, const std::string& why) {
  std::lock_guard lock(s.error_mu);
  ++s.storm_failures[why];
}

bool storming(const Shared& s) {
  return s.phase.load(std::memory_order_acquire) == kStorm;
}

// A connection lost before the run is over is a fault, after it is expected.
// In the reconnect storm it is what the run waits for: a registered
// connection that goes is counted as lost, one lost again on its way back
// as a failure, and either is tried again.
void lost(Worker& w, Conn& c, const char* why) {
  Shared& s = *w.shared;
  if (storming(s)) {
    if (c.lost_ns == 0) {
      c.lost_ns = now_ns();
      uint64_t expected = 0;
      s.first_lost_ns.compare_exchange_strong(expected, c.lost_ns);
      s.storm_lost.fetch_add(1);
    } else if (c.back_ns == 0) {
      ++c.failures;
      count_failure(s, why);
    }
    schedule_retry(w, c);
    return;
  }
  if (s.phase.load() < kStop) {
    fault(s, c.name + ": " + why);
    s.fatal.store(1);
  }
  if (c.state == ConnState::kConnecting || c.state == ConnState::kHandshake) --w.connecting;
  close_conn(w, c);
}

// A connect that failed: in the storm a refusal is what a client meets
// while the server is down, and it tries again; otherwise it ends the run.
void connect_failed(Worker& w, Conn& c, int err) {
  Shared& s = *w.shared;
  if (storming(s) && c.lost_ns != 0) {
    if (err == ECONNREFUSED) {
      // On loopback the refusal answers the SYN at once: what counts is
      // when the attempt was made, not when this thread got to its error.
      c.last_refused_ns = c.connect_ns;
      ++c.refusals;
      s.storm_refusals.fetch_add(1, std::memory_order_relaxed);
    } else {
      ++c.failures;
      count_failure(s, std::string("connect: ") + std::strerror(err));
    }
    schedule_retry(w, c);
    return;
  }
  fault(s, c.name + ": connect: " + std::strerror(err));
  s.fatal.store(1);
  if (c.state == ConnState::kConnecting) --w.connecting;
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

// Across cluster nodes: pairs are (2k, 2k+1), placed as Options::ports says.
int port_of(const Shared& s, const Conn& c) {
  const std::vector<int>& ports = s.opt.ports;
  size_t n = ports.size();
  if (n <= 1) return s.opt.port;
  size_t pair = static_cast<size_t>(c.index) / 2;
  size_t base = pair % n;
  bool crosses = s.opt.crossing != "half" || (pair / n) % 2 == 0;
  return ports[c.index % 2 == 1 && crosses ? (base + 1) % n : base];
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
  // the port is still picked at connect time, per destination. A client
  // coming back after the storm connects from another range (127.0.1.x),
  // so that no new connection has the four-tuple of an old one: on
  // loopback the port picker sees only the client's side, not the server
  // side the killed process left behind (TIME_WAIT), which a SYN with the
  // same tuple would meet instead of the new listener.
  bool again = c.lost_ns != 0;
  if (s.opt.src_addrs > 1 || again) {
    setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    uint32_t base = again ? 0x7F000101u : 0x7F000001u;
    src.sin_addr.s_addr =
        htonl(base + static_cast<uint32_t>(c.index % std::max(1, s.opt.src_addrs)));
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
  c.connect_ns = now_ns();
  int r = connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r != 0 && errno != EINPROGRESS) {
    int err = errno;
    c.state = ConnState::kNotStarted;
    close(c.fd);
    c.fd = -1;
    connect_failed(w, c, err);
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
  if (s.opt.scenario == "big" && env.to == c.name && c.big_stage == 1) {
    // The big envelopes come back unverified (one carries a 1 MiB type);
    // the closing one says every envelope before it has been handled.
    if (env.message == "done" && env.from == c.name) {
      c.big_stage = 2;
      s.big_active.fetch_sub(1);
      s.big_done.fetch_add(1);
      // This client's own buffers held the big envelopes; give them back so
      // that 300 of them do not keep a gigabyte here.
      if (c.out_pos == c.out.size()) {
        std::string().swap(c.out);
        c.out_pos = 0;
      }
    }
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
    if (c.lost_ns != 0) {
      // Back after the storm: registered with the new server.
      c.back_ns = now_ns();
      s.storm_back.fetch_add(1);
      return;
    }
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
      connect_failed(w, c, err);
      return;
    }
    if (!(events & EPOLLOUT)) return;
    c.state = ConnState::kHandshake;
    c.handshake =
        make_handshake(s.opt.host + ":" + std::to_string(port_of(s, c)), c.name,
                       (static_cast<uint64_t>(c.index) << 20) ^ s.epoch_ns, s.opt.token_key);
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
        if (storming(s) && c.lost_ns != 0) {
          ++c.failures;
          count_failure(s, "handshake: " + reply.error);
          schedule_retry(w, c);
          return;
        }
        fault(s, c.name + ": handshake: " + reply.error);
        s.fatal.store(1);
        --w.connecting;
        close_conn(w, c);
        return;
      }
      if (reply.status == HandshakeStatus::kNeedMore) return;
      c.in.erase(0, reply.head_size);
      if (c.lost_ns != 0) {
        // The new server answered: it is listening. A connect that merely
        // completed proves nothing, as the killed server's listening socket
        // goes on completing handshakes into its queue until the process
        // is fully gone, and then resets them.
        uint64_t expected = 0;
        s.first_open_ns.compare_exchange_strong(expected, now_ns());
      }
      on_open(w, c);
      if (c.fd < 0) return;
    }
    if (c.state == ConnState::kOpen) parse_frames(w, c);
  }
  if (c.fd >= 0 && c.out_pos < c.out.size()) flush(w, c);
}

// Big-message run: four envelopes of --big-size bytes, each with one field
// filling it (to a name nobody has, a sender name the server replaces, a
// message and a type that come back to this client), then a small closing
// one to itself whose echo shows the four have been handled.
void append_big(Worker& w, Conn& c) {
  const Shared& s = *w.shared;
  const std::string to = R"(","to":")" + c.name + R"("})";
  // Each template has one '@' where the big value goes.
  const std::string templates[] = {
      R"({"msg_type":"chat","message":"big","to":"@"})",
      R"({"msg_type":"chat","message":"big","from":"@)" + to,
      R"({"msg_type":"chat","message":"@)" + to,
      R"({"msg_type":"@","message":"big)" + to,
  };
  for (const std::string& t : templates) {
    size_t at = t.find('@');
    size_t room = static_cast<size_t>(s.opt.big_size) - (t.size() - 1);
    std::string env;
    env.reserve(static_cast<size_t>(s.opt.big_size));
    env.append(t, 0, at).append(room, 'x').append(t, at + 1);
    append_client_frame(c.out, 0x1, env, next_mask(w));
  }
  append_envelope(w, c, "done", c.name);
}

// Tops up every sender of this worker to its window (or its pace) and writes.
void pump(Worker& w) {
  Shared& s = *w.shared;
  int phase = s.phase.load(std::memory_order_acquire);
  if (phase == kBig) {
    for (Conn* c : w.conns) {
      if (c->fd < 0 || c->state != ConnState::kOpen || c->big_stage != 0) continue;
      if (s.big_active.fetch_add(1) >= s.opt.big_parallel) {
        s.big_active.fetch_sub(1);
        break;
      }
      c->big_stage = 1;
      append_big(w, *c);
      flush(w, *c);
    }
    return;
  }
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
      uint64_t due =
          (now - start + c->pace_offset_ns) / 1000 * static_cast<uint64_t>(c->rate) / 1'000'000;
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

}  // namespace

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
    if (phase == kStorm && !w.retry.empty()) {
      uint64_t now = now_ns();
      std::vector<Conn*> due;
      std::erase_if(w.retry, [&](Conn* c) {
        if (c->retry_at_ns > now) return false;
        due.push_back(c);
        return true;
      });
      for (Conn* c : due) start_connect(w, *c);
    }
    int timeout = phase == kStorm || phase == kBig                       ? 1
                  : has_paced && (phase == kWarmup || phase == kMeasure) ? 1
                                                                         : 50;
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

}  // namespace chat_relay::loadgen
