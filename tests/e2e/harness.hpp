// End-to-end test harness: starts build/chat-relay in a temporary working
// directory on a free loopback port, captures its output, and talks to it
// with raw sockets (HTTP and a small masking WebSocket client).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace chat_relay::testing {

using namespace std::chrono_literals;

// A TCP port on the loopback interface that the kernel picked (bound and
// released): free at the moment of the call only, so another process may
// take it before it is used. ServerProcess does not start servers on it.
int free_port();

// A port for a test server to listen on: random, above 20000 and outside
// the kernel's ephemeral range (/proc/sys/net/ipv4/ip_local_port_range), so
// neither free_port() nor the local end of an outgoing connection can be
// sitting on it. It may still be in use by another test server: the caller
// starts again on another one when the server says it cannot listen.
int random_listen_port();

class ServerProcess {
 public:
  struct Config {
    std::vector<std::string> args;        // if empty: -p <random_listen_port()>, then extra_args
    bool copy_page = false;               // copy the repository's page/ into the working dir
    std::string working_dir;              // if empty: a fresh temporary directory
    int max_fds = 0;                      // if set: the server's soft RLIMIT_NOFILE
    std::vector<std::string> env;         // extra "NAME=value" entries for the server's environment
    std::vector<std::string> extra_args;  // after the -p of empty args
  };

  // Starts the server and waits until it listens (when the arguments name a
  // port other than 0). With empty args, a server that cannot listen on the
  // port picked for it is started again on another one, a bounded number of
  // times. Never returns null; check running().
  static std::unique_ptr<ServerProcess> start(Config config);
  static std::unique_ptr<ServerProcess> start() { return start(Config{}); }
  ~ServerProcess();

  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& dir() const { return dir_; }

  std::string out() const;  // everything written to standard output so far
  std::string err() const;
  // Waits until standard output contains `needle` (counting from `from`).
  bool wait_for_out(std::string_view needle, std::chrono::milliseconds timeout = 5s,
                    size_t from = 0) const;
  // Waits until standard error contains `needle`. Standard error is read by
  // a thread of its own, so a line may show there after later output lines.
  bool wait_for_err(std::string_view needle, std::chrono::milliseconds timeout = 5s) const;
  // Waits until standard output has at least `count` occurrences of `needle`.
  bool wait_for_count(std::string_view needle, size_t count,
                      std::chrono::milliseconds timeout = 5s) const;
  // Waits for the process to end; returns its exit status, or -1 on timeout
  // or when it died by a signal.
  int wait_exit(std::chrono::milliseconds timeout = 5s);
  bool running();
  // The server's own descriptor of a socket listening on port(), or -1:
  // a connection to the port may reach some other process that holds it.
  int listening_fd() const;
  // Resident memory (kB) and open descriptors, from /proc.
  long rss_kb() const;
  int open_fds() const;
  // open_fds() once it has not changed for 200 ms (at most 5 s): a
  // connection the client has just closed may still be open in the server.
  int settled_fds() const;
  // Waits until open_fds() equals `count`; false after the timeout.
  bool wait_for_fds(int count, std::chrono::milliseconds timeout = 5s) const;
  // The high-water mark of the resident memory (kB), and its reset to the
  // current size (where the kernel allows it).
  long peak_rss_kb() const;
  void reset_peak_rss() const;
  // True when the server was built with a sanitizer: its memory figures are
  // then dominated by shadow memory and the allocator's quarantine.
  bool sanitized() const;

 private:
  ServerProcess() = default;
  static std::unique_ptr<ServerProcess> launch(const Config& config, std::vector<std::string> args,
                                               const std::string& dir, int port);
  // Waits until this server listens on port(); false when it exits first
  // or the time runs out.
  bool wait_listening(std::chrono::milliseconds timeout);
  // True when the server ended because it could not listen on its port.
  bool lost_its_port();
  void reader(int fd, std::string* sink);

  int pid_ = -1;
  int port_ = 0;
  bool exited_ = false;
  int status_ = 0;
  std::string dir_;
  bool own_dir_ = false;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::thread out_thread_;
  std::thread err_thread_;
};

// A blocking loopback TCP client with timeouts.
class RawClient {
 public:
  explicit RawClient(int port, std::chrono::milliseconds timeout = 5s);
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes);
  // Reads what is available, waiting up to the timeout for the first byte.
  // Returns nullopt on EOF/error with nothing read.
  std::optional<std::string> read_some(std::chrono::milliseconds timeout = 5s);
  // Reads exactly n bytes (appending to the internal buffer first).
  std::optional<std::string> read_exact(size_t n, std::chrono::milliseconds timeout = 5s);
  // As read_exact, but the bytes stay buffered for the next read.
  std::optional<std::string> peek_exact(size_t n, std::chrono::milliseconds timeout = 5s);
  // Reads until `delimiter` has arrived; returns everything up to and
  // including it (the rest stays buffered).
  std::optional<std::string> read_until(std::string_view delimiter,
                                        std::chrono::milliseconds timeout = 5s);
  // True when the peer closed (EOF or reset) within the timeout.
  bool wait_closed(std::chrono::milliseconds timeout = 5s);
  void shutdown_write();
  void close();
  void set_receive_buffer(int bytes);

 private:
  bool fill(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buffer_;
};

// Bounds each blocking send of the client, so a test thread that floods a
// server which stopped reading gives up instead of hanging.
void set_send_timeout(RawClient& raw, std::chrono::seconds timeout);

struct HttpResponse {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive
  size_t header_count(std::string_view name) const;
};

// Reads one response from the client (body by Content-Length, or up to
// EOF without one; no body for HEAD requests or 1xx/204/304).
std::optional<HttpResponse> read_response(RawClient& client, bool head_request = false,
                                          std::chrono::milliseconds timeout = 5s);
// Sends a raw request on a new connection and reads one response.
std::optional<HttpResponse> http_exchange(int port, std::string_view raw_request,
                                          bool head_request = false);
// GET/other method of `target` with a Host header, HTTP/1.1, Connection: close.
std::optional<HttpResponse> http_get(int port, std::string_view target,
                                     std::string_view method = "GET",
                                     std::string_view extra_headers = "");

struct WsFrame {
  bool fin = true;
  int opcode = 1;
  std::string payload;
  int close_code() const;  // for close frames: the code, or 1005 when empty
  std::string close_reason() const;
};

// A WebSocket client for tests: masks what it sends, unless told not to.
class WsClient {
 public:
  // Connects and upgrades as /usr/<name> (name sent as given: escape it
  // yourself). Check ok() afterwards.
  WsClient(int port, std::string_view path_name, std::string_view extra_headers = "");
  bool ok() const { return ok_; }
  const HttpResponse& handshake() const { return handshake_; }
  RawClient& raw() { return raw_; }

  bool send_text(std::string_view payload) { return send_frame(1, payload); }
  bool send_frame(int opcode, std::string_view payload, bool fin = true, bool mask = true,
                  uint8_t rsv = 0);
  bool send_close(int code, std::string_view reason = "");
  std::optional<WsFrame> read_frame(std::chrono::milliseconds timeout = 5s);
  // Reads frames until a text/binary one arrives (skipping pongs).
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = 5s);

 private:
  RawClient raw_;
  HttpResponse handshake_;
  bool ok_ = false;
};

// Builds one client frame (masked with a fixed key unless mask is false).
std::string client_frame(int opcode, std::string_view payload, bool fin = true, bool mask = true,
                         uint8_t rsv = 0);

// An environment entry for servers whose memory a test measures. glibc
// raises its mmap threshold each time a large block is freed, so after the
// first big buffer later ones come from the per-thread arenas, which keep
// them once freed: a few MiB per event loop that the resident size shows as
// if they were live. A fixed threshold hands every block of 128 KiB or more
// back to the system when it is freed, so the resident size shows what the
// server holds. (A sanitizer's allocator ignores it.)
inline constexpr const char* kLargeBlocksToTheSystem =
    "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072";

// The positive integer in CHAT_RELAY_SOAK_SCALE (1 when unset or invalid):
// soak tests multiply their sizes by it for long runs.
int soak_scale();

// Raises this process's soft RLIMIT_NOFILE to its hard limit, so that tests
// can hold thousands of sockets (servers started later inherit it). Returns
// the soft limit now in force.
long raise_open_file_limit();

// Starts `argv` (argv[0] a path) with its standard output and error
// appended to `log`; returns its pid, or -1. Stopping it is the caller's.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& log);

// SIGSTOP takes effect thread by thread, and on a busy machine some threads
// may run on for a while: waits until every thread of `pid` is stopped.
bool wait_stopped(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The server's binary and the repository root (compile definitions).
std::string binary_path();
std::string source_dir();

}  // namespace chat_relay::testing
