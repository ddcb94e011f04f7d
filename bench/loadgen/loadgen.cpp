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
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/loadgen/clients.hpp"
#include "bench/loadgen/histogram.hpp"
#include "bench/loadgen/options.hpp"
#include "bench/loadgen/report.hpp"
#include "bench/loadgen/stalled_client.hpp"

namespace chat_relay::loadgen {
namespace {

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

// Open descriptors of a process, or -1: the server's count comes back to
// where it was once it has closed every client that left.
int count_fds(int pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// GET /count, on one keep-alive connection once it is open: a poller that
// opened a new connection each time would wait out a dropped SYN (a second
// or more) whenever the storm fills the server's accept queue.
class CountPoller {
 public:
  explicit CountPoller(const Options& opt) : opt_(opt) {}
  ~CountPoller() { reset(); }

  // The server's number of connections, or -1 when it did not answer
  // within a second.
  long long query() {
    if (fd_ < 0 && !open()) return -1;
    std::string req =
        "GET /count HTTP/1.1\r\nHost: " + opt_.host + ":" + std::to_string(opt_.port) + "\r\n\r\n";
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      reset();
      return -1;
    }
    std::string reply;
    char buf[4096];
    // Bounded: the reply is a few dozen bytes, each read waits a second at most.
    for (int i = 0; i < 16 && reply.size() < 65536; ++i) {
      size_t head_end = reply.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t cl = find_header(reply.substr(0, head_end), "content-length:");
        size_t length = cl == std::string::npos ? 0 : std::strtoul(reply.c_str() + cl, nullptr, 10);
        if (cl == std::string::npos || reply.size() >= head_end + 4 + length) {
          std::string body = reply.substr(head_end + 4, length);
          if (reply.rfind("HTTP/1.1 200", 0) != 0 || cl == std::string::npos) break;
          size_t at = body.find("\"no\":");
          if (at == std::string::npos) break;
          return std::strtoll(body.c_str() + at + 5, nullptr, 10);
        }
      }
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    reset();
    return -1;
  }

 private:
  static size_t find_header(std::string head, std::string_view name) {
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = head.find(name);
    return at == std::string::npos ? at : at + name.size();
  }

  bool open() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval tv{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(opt_.port));
    inet_pton(AF_INET, opt_.host.c_str(), &addr.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      reset();
      return false;
    }
    return true;
  }

  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  const Options& opt_;
  int fd_ = -1;
};

double ms_between(uint64_t from, uint64_t to) {
  return from != 0 && to >= from ? static_cast<double>(to - from) / 1e6 : -1;
}

int run(const Options& opt) {
  Shared s;
  s.opt = opt;
  s.epoch_ns = now_ns();
  signal(SIGPIPE, SIG_IGN);

  // Connections: pairs (c2k <-> c2k+1), fan-in (c1..cN -> c0), idle, and for
  // the stalled run the pairs plus paced senders to the client "stall".
  bool many = opt.scenario == "idle" || opt.scenario == "big" || opt.scenario == "storm";
  int regular = opt.scenario == "fanin" ? opt.senders + 1 : many ? opt.connections : opt.clients;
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
    for (int i = 1; i < regular; ++i) {
      Conn& c = *s.conns[i];
      c.target = 0;
      if (opt.sender_rate > 0) {
        // Slow senders, spread evenly over one period rather than all at
        // its start, as independent clients would be.
        c.paced = true;
        c.rate = opt.sender_rate;
        c.pace_offset_ns = static_cast<uint64_t>(i - 1) * (1'000'000'000ull / opt.sender_rate) /
                           static_cast<uint64_t>(opt.senders);
      }
    }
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
      s.conns[i]->rate = opt.stall_rate;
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
  // Partners of a pair share a worker, so their round trip stays on one
  // thread. The fan-in's recipient reads every sender's messages: it gets a
  // worker of its own, or that thread, not the server, sets the pace.
  bool lone_recipient = opt.scenario == "fanin" && nworkers > 1;
  for (int i = 0; i < total; ++i) {
    int k = (opt.scenario == "pairs" || opt.scenario == "stalled") && i < regular
                ? (i / 2) % nworkers
            : lone_recipient ? (i == 0 ? 0 : 1 + (i - 1) % (nworkers - 1))
                             : i % nworkers;
    Conn* c = s.conns[i].get();
    c->worker = k;
    s.workers[k]->conns.push_back(c);
    if (c->target >= 0) s.workers[k]->senders.push_back(c);
  }

  double bound = opt.connect_timeout + opt.warmup + opt.duration + opt.drain_timeout + opt.settle +
                 (paced > 0 ? opt.stall_wait + 15 : 0) +
                 (opt.scenario == "big" ? opt.connect_timeout + 2 * opt.settle : 0) +
                 (opt.scenario == "storm" ? opt.storm_timeout : 0) +
                 (opt.scenario == "idle" ? 20 + opt.settle + opt.hold : 0) + 30;
  start_watchdog(bound);

  long long rss_before = opt.server_pid > 0 ? read_rss(opt.server_pid) : -1;
  RssParts parts_before = opt.server_pid > 0 ? read_rss_parts(opt.server_pid) : RssParts{};
  int fds_before = opt.server_pid > 0 ? count_fds(opt.server_pid) : -1;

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
  s.all_ready_ns.store(now_ns());
  // A handshake counts once the client is registered: its probe came back.
  double handshake_s = static_cast<double>(s.all_ready_ns.load() - s.first_connect_ns.load()) / 1e9;
  double handshakes_per_s = handshake_s > 0 ? total / handshake_s : 0;
  auto settle = [&] { sleep_ms(static_cast<uint64_t>(opt.settle * 1000)); };

  if (opt.scenario == "idle") {
    settle();
    long long rss_after = opt.server_pid > 0 ? read_rss(opt.server_pid) : -1;
    std::printf("idle: %d connections, %.0f handshakes/s", total, handshakes_per_s);
    double per_conn = -1;
    if (rss_before > 0 && rss_after > 0) {
      per_conn = static_cast<double>(rss_after - rss_before) / total;
      std::printf(", server RSS %.1f MiB -> %.1f MiB, %.0f bytes/connection",
                  rss_before / 1048576.0, rss_after / 1048576.0, per_conn);
    }
    if (opt.hold > 0) {
      // For readings from outside (the kernel's socket counters) while every
      // connection is open and idle.
      std::fprintf(stderr, "\nHOLD %d connections for %.0f s\n", total, opt.hold);
      std::fflush(stderr);
      sleep_ms(static_cast<uint64_t>(opt.hold * 1000));
    }
    long long rss_peak = opt.server_pid > 0 ? read_rss_peak(opt.server_pid) : -1;
    stop_all();
    // Every client has gone: once the server has closed them all (its
    // descriptor count is back), its RSS should be back where it started.
    long long rss_left = -1;
    RssParts parts_left;
    if (opt.server_pid > 0) {
      uint64_t until = now_ns() + 20'000'000'000ull;
      while (count_fds(opt.server_pid) > fds_before && now_ns() < until) sleep_ms(10);
      settle();
      rss_left = read_rss(opt.server_pid);
      parts_left = read_rss_parts(opt.server_pid);
    }
    double left_ratio =
        rss_before > 0 && rss_left > 0 ? static_cast<double>(rss_left) / rss_before : -1;
    if (rss_left > 0) {
      std::printf(", peak %.1f MiB, after all left %.1f MiB (%.2f of before)", rss_peak / 1048576.0,
                  rss_left / 1048576.0, left_ratio);
    }
    if (parts_before.anon > 0 && parts_left.anon > 0) {
      std::printf("; anonymous %.1f -> %.1f MiB, file %.1f -> %.1f MiB",
                  parts_before.anon / 1048576.0, parts_left.anon / 1048576.0,
                  parts_before.file / 1048576.0, parts_left.file / 1048576.0);
    }
    std::printf(
        "\nRESULT scenario=idle connections=%d handshakes_per_s=%.0f rss_before=%lld "
        "rss_after=%lld rss_peak=%lld rss_per_conn=%.0f rss_left=%lld rss_left_ratio=%.2f "
        "anon_before=%lld anon_left=%lld file_before=%lld file_left=%lld\n",
        total, handshakes_per_s, rss_before, rss_after, rss_peak, per_conn, rss_left, left_ratio,
        parts_before.anon, parts_left.anon, parts_before.file, parts_left.file);
    std::fflush(stdout);
    return report_faults(s);
  }

  if (opt.scenario == "big") {
    settle();
    long long rss_idle = opt.server_pid > 0 ? read_rss(opt.server_pid) : -1;
    set_phase(s, kBig);
    uint64_t until = now_ns() + static_cast<uint64_t>(opt.connect_timeout * 1e9);
    while (s.big_done.load() < total && !s.fatal.load() && now_ns() < until) sleep_ms(5);
    bool all_done = s.big_done.load() == total;
    if (!all_done && !s.fatal.load()) {
      fault(s, std::to_string(total - s.big_done.load()) + " client(s) never saw their big " +
                   "messages handled");
    }
    // Quiet again: what the connections hold now is what stays with them.
    settle();
    settle();
    long long rss_big = opt.server_pid > 0 ? read_rss(opt.server_pid) : -1;
    bool up = opt.server_pid <= 0 || kill(opt.server_pid, 0) == 0;
    if (!up) fault(s, "the server is gone after the big messages");
    double ratio = rss_idle > 0 && rss_big > 0 ? static_cast<double>(rss_big) / rss_idle : -1;
    double idle_per_conn =
        rss_before > 0 && rss_idle > 0 ? static_cast<double>(rss_idle - rss_before) / total : -1;
    double big_per_conn =
        rss_before > 0 && rss_big > 0 ? static_cast<double>(rss_big - rss_before) / total : -1;
    std::printf(
        "big: %d connections, 4 envelopes of %d bytes each; server RSS %.1f MiB before, "
        "%.1f MiB idle, %.1f MiB after the big messages (%.2f of idle; %.0f vs %.0f "
        "bytes/connection), server %s",
        total, opt.big_size, rss_before / 1048576.0, rss_idle / 1048576.0, rss_big / 1048576.0,
        ratio, big_per_conn, idle_per_conn, up ? "up" : "DOWN");
    std::printf(
        "\nRESULT scenario=big connections=%d rss_before=%lld rss_idle=%lld rss_big=%lld "
        "big_idle_ratio=%.2f idle_per_conn=%.0f big_per_conn=%.0f\n",
        total, rss_before, rss_idle, rss_big, ratio, idle_per_conn, big_per_conn);
    std::fflush(stdout);
    stop_all();
    return report_faults(s);
  }

  if (opt.scenario == "storm") {
    // The caller restarts the server once it reads this line; from then on
    // a lost connection is opened again, on and on, until all are back.
    std::printf("STORM ready %d\n", total);
    std::fflush(stdout);
    set_phase(s, kStorm);
    uint64_t until = now_ns() + static_cast<uint64_t>(opt.storm_timeout * 1e9);
    uint64_t count_ns = 0;
    CountPoller poller(opt);
    while (now_ns() < until && !s.fatal.load()) {
      if (s.first_open_ns.load() != 0 && count_ns == 0 && poller.query() == total) {
        count_ns = now_ns();
      }
      if (count_ns != 0 && s.storm_back.load() == total) break;
      sleep_ms(count_ns == 0 ? 5 : 1);
    }
    set_phase(s, kStop);
    for (auto& t : threads) t.join();
    uint64_t open_ns = s.first_open_ns.load();
    uint64_t last_back = 0;
    double refused_max_ms = 0;
    uint64_t late_refusals = 0, failures = 0;
    int back = 0;
    for (auto& c : s.conns) {
      if (c->fd >= 0) close(c->fd);
      if (c->back_ns != 0) {
        ++back;
        last_back = std::max(last_back, c->back_ns);
      }
      failures += c->failures;
      if (open_ns != 0 && c->last_refused_ns > open_ns) {
        refused_max_ms = std::max(refused_max_ms, ms_between(open_ns, c->last_refused_ns));
      }
    }
    // Refusals after the new server answered its first upgrade: clients
    // still turned away although it was listening.
    for (auto& c : s.conns) late_refusals += c->last_refused_ns > open_ns ? 1 : 0;
    if (back < total) fault(s, std::to_string(total - back) + " client(s) never came back");
    if (count_ns == 0) fault(s, "/count never reached " + std::to_string(total));
    double down_ms = ms_between(s.first_lost_ns.load(), open_ns);
    double count_ms = ms_between(open_ns, count_ns);
    double back_ms = ms_between(open_ns, last_back);
    std::printf(
        "storm: %d connections lost, %d back; down %.0f ms (first loss to first upgrade answered), "
        "/count back to %d after %.0f ms, all registered after %.0f ms, longest refusal after "
        "listening %.0f ms (%llu clients refused after the first upgrade), %llu refusals in "
        "all, %llu failed attempts",
        s.storm_lost.load(), back, down_ms, total, count_ms, back_ms, refused_max_ms,
        static_cast<unsigned long long>(late_refusals),
        static_cast<unsigned long long>(s.storm_refusals.load()),
        static_cast<unsigned long long>(failures));
    if (!s.storm_failures.empty()) {
      std::printf(" (");
      const char* sep = "";
      for (const auto& [why, n] : s.storm_failures) {
        std::printf("%s%s: %llu", sep, why.c_str(), static_cast<unsigned long long>(n));
        sep = ", ";
      }
      std::printf(")");
    }
    std::printf(
        "\nRESULT scenario=storm connections=%d back=%d down_ms=%.0f count_ms=%.0f back_ms=%.0f "
        "refused_max_ms=%.0f late_refused=%llu refusals=%llu failures=%llu\n",
        total, back, down_ms, count_ms, back_ms, refused_max_ms,
        static_cast<unsigned long long>(late_refusals),
        static_cast<unsigned long long>(s.storm_refusals.load()),
        static_cast<unsigned long long>(failures));
    std::fflush(stdout);
    return report_faults(s);
  }

  // Across nodes a name is known on the other nodes only once its claim has
  // gone round the cluster: the load starts once every node counts every
  // client (or after --settle seconds, ten times over, with a warning).
  if (opt.ports.size() > 1) {
    uint64_t give_up = now_ns() + static_cast<uint64_t>(opt.settle * 10e9);
    for (int port : opt.ports) {
      Options one = opt;
      one.port = port;
      CountPoller poller(one);
      while (poller.query() != opt.clients && now_ns() < give_up) sleep_ms(20);
      if (now_ns() >= give_up) {
        std::fprintf(stderr, "loadgen: node on port %d never counted all %d clients\n", port,
                     opt.clients);
      }
    }
  }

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
