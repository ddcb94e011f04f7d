// The metrics endpoint end to end: the real binary with CHAT_RELAY_METRICS
// set, known traffic, the figures read back from the endpoint and through
// a real Prometheus server that scrapes it, and promtool's check of the
// text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/e2e/harness.hpp"

namespace chat_relay::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The parts are joined without JSON escaping, so callers must pass text that needs none.
std::string envelope(std::string_view message, std::string_view to) {
  return "{\"msg_type\":\"chat\",\"message\":\"" + std::string(message) + "\",\"to\":\"" +
         std::string(to) + "\"}";
}
// The relayed form of envelope(), with the sender added. Tests compare it byte for byte with what
// a client reads, so the order of the fields matters.
std::string outgoing(std::string_view message, std::string_view from, std::string_view to) {
  return "{\"msg_type\":\"chat\",\"message\":\"" + std::string(message) + "\",\"from\":\"" +
         std::string(from) + "\",\"to\":\"" + std::string(to) + "\"}";
}
// Bytes of an unfragmented frame as sent: short payloads only.
size_t wire_size(std::string_view payload, bool masked) {
  // Two header bytes, plus a four-byte mask key on frames from a client. Masked "not json" makes 2
  // + 4 + 8 = 14. Payloads over 125 bytes need a longer length field and would be counted short.
  return 2 + (masked ? 4 : 0) + payload.size();
}

int status_of(int port, std::string_view target, std::string_view method = "GET",
              std::string_view headers = "") {
  std::optional<HttpResponse> r = http_get(port, target, method, headers);
  // 0 stands for no response at all, which no expected status equals.
  return r ? r->status : 0;
}

std::string find_binary(std::string_view name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/usr/sbin/"}) {
    std::string path = std::string(dir) + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Sample name with its labels ("x_total{a=\"b\"}") to the value's text.
std::map<std::string, std::string> samples_of(const std::string& text) {
  std::map<std::string, std::string> samples;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // For a last line without a newline `end` is npos, and substr cuts the oversized count down to
    // what is left.
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Split at the last space, because label values may contain spaces themselves. The line
    // `x_total{a="b c"} 3` gives the key `x_total{a="b c"}` and the value "3".
    size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

std::string query_escaped(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 127 are valid for isalnum and give table positions from 0 to 15.
  // As an example, `{` (0x7B) becomes "%7B".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// A Prometheus server of the test's own: its configuration, storage and log
// in a temporary directory, its web listener on a free loopback port,
// scraping `target` every second. Stopped by its process id.
class Prometheus {
 public:
  explicit Prometheus(int target_port) : port_(free_port()) {
    std::string templ = (fs::temp_directory_path() / "chat-relay-prometheus-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    dir_ = made ? made : "";
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before start() runs.
    std::ofstream(dir_ + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
        << "scrape_configs:\n  - job_name: chat_relay\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << target_port << "']\n";
  }
  ~Prometheus() {
    // Without a running process pid_ is -1, and kill(-1) would signal every process it may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      auto deadline = Clock::now() + 10s;
      // The result is 0 while the process runs; once it has ended, this call also reaps it. It has
      // to be gone before its directory is removed, as it keeps its data and log there.
      while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Starts it and waits (bounded) until it says it is ready.
  bool start(const std::string& binary) {
    std::vector<std::string> args = {binary, "--config.file=" + dir_ + "/prometheus.yml",
                                     "--storage.tsdb.path=" + dir_ + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)};
    pid_ = spawn_logged(args, dir_ + "/prometheus.log");
    auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      // An early end, for instance because the port is in use, is noticed here instead of after 30
      // s. The process is reaped now, so pid_ is reset to keep the destructor from signalling an
      // id that may be reused.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      auto r = http_get(port_, "/-/ready");
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    // Not ready in time: the process still runs and pid_ is kept, so the destructor stops it.
    return false;
  }

  // The value of an instant query that selects one series, or nullopt
  // while it selects none.
  std::optional<std::string> query(std::string_view promql) const {
    auto r = http_get(port_, "/api/v1/query?query=" + query_escaped(promql));
    if (!r || r->status != 200) return std::nullopt;
    // Picks the value out of the text without a JSON parser. In `"value":[1.5,"2"]` the first `,"`
    // after the key opens the value, and the next quote closes it, giving 2. An empty result list
    // has no such key.
    size_t value = r->body.find("\"value\":[");
    if (value == std::string::npos) return std::nullopt;
    size_t open = r->body.find(",\"", value);
    size_t close = r->body.find('"', open + 2);
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    return r->body.substr(open + 2, close - open - 2);
  }

  std::string log() const {
    std::ifstream in(dir_ + "/prometheus.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int port_;
  int pid_ = -1;
  std::string dir_;
};

// Starts a fresh server for each test, so its counters hold nothing but that test's traffic and
// can be compared exactly.
class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerProcess::Config config;
    // Port 0 lets the system pick a free port. The server prints the one it got, and SetUp reads
    // it back from standard error.
    config.env = {"CHAT_RELAY_METRICS=127.0.0.1:0"};
    server_ = ServerProcess::start(std::move(config));
    ASSERT_TRUE(server_->running());
    const std::string kAt = "serving metrics at http://127.0.0.1:";
    ASSERT_TRUE(server_->wait_for_err(kAt)) << server_->err();
    std::string err = server_->err();
    metrics_port_ = std::atoi(err.c_str() + err.find(kAt) + kAt.size());
    ASSERT_GT(metrics_port_, 0) << err;
  }

  std::string scrape() const {
    auto r = http_get(metrics_port_, "/metrics");
    // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->body : "";
  }

  // Known traffic, and the figures it must leave.
  std::map<std::string, std::string> make_traffic() {
    std::map<std::string, std::string> want;
    size_t received = 0;
    size_t sent = 0;
    // Open until the test ends, so the figures are read with them connected.
    clients_.push_back(std::make_unique<WsClient>(server_->port(), "alice"));
    clients_.push_back(std::make_unique<WsClient>(server_->port(), "bob"));
    WsClient& alice = *clients_[0];
    WsClient& bob = *clients_[1];
    {
      // Leaves at the end of the block. All three connections are seen first and then the
      // departure, so the connection gauge has settled at 2 while three handshakes stay counted.
      WsClient carol(server_->port(), "carol");
      EXPECT_TRUE(alice.ok() && bob.ok() && carol.ok());
      EXPECT_TRUE(server_->wait_for_count("New Connection: ", 3));
    }
    EXPECT_TRUE(server_->wait_for_out("Disconnected carol"));
    // Otherwise complete upgrade headers, so the first request below differs from a good one just
    // by its Origin and the second by its method.
    std::string good =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    EXPECT_EQ(status_of(server_->port(), "/usr/x", "GET", good + "Origin: http://evil.example\r\n"),
              403);
    EXPECT_EQ(status_of(server_->port(), "/usr/x", "POST", good), 405);

    // Received bytes are the client's masked frames, sent bytes the server's unmasked ones. For
    // "one" the envelope has 46 bytes and counts 52 received; the relayed text has 61 and counts
    // 63 sent.
    for (std::string_view text : {"one", "two", "three"}) {
      alice.send_text(envelope(text, "bob"));
      received += wire_size(envelope(text, "bob"), true);
      EXPECT_EQ(bob.read_text(), outgoing(text, "alice", "bob"));
      sent += wire_size(outgoing(text, "alice", "bob"), false);
    }
    // This message and the next reach no client, so they add to the received bytes but not to the
    // sent ones.
    alice.send_text(envelope("anyone?", "nobody"));
    received += wire_size(envelope("anyone?", "nobody"), true);
    alice.send_text("not json");
    received += wire_size("not json", true);
    bob.send_text(envelope("back", "alice"));
    received += wire_size(envelope("back", "alice"), true);
    EXPECT_EQ(alice.read_text(), outgoing("back", "bob", "alice"));
    sent += wire_size(outgoing("back", "bob", "alice"), false);
    // Three messages to bob, one to nobody, one undecodable and one back to alice make six. Two of
    // them bring no frame a client could wait for, so the log tells when all have been handled.
    EXPECT_TRUE(server_->wait_for_count("forwarded\n", 6));

    // The six received messages split into 4 relayed, 1 to nobody and 1 that failed to decode.
    want["chat_relay_connections"] = "2";
    want["chat_relay_messages_received_total"] = "6";
    want["chat_relay_messages_relayed_total"] = "4";
    want["chat_relay_messages_to_nobody_total"] = "1";
    want["chat_relay_envelope_decode_failures_total"] = "1";
    want["chat_relay_handshakes_total{status=\"101\"}"] = "3";
    want["chat_relay_handshakes_total{status=\"403\"}"] = "1";
    want["chat_relay_handshakes_total{status=\"405\"}"] = "1";
    // A figure of zero must still be written out: a missing one reads as empty text and does not
    // match "0".
    want["chat_relay_handshakes_total{status=\"400\"}"] = "0";
    want["chat_relay_write_failures_total{reason=\"closed\"}"] = "0";
    want["chat_relay_write_timeouts_total"] = "0";
    want["chat_relay_received_bytes_total"] = std::to_string(received);
    want["chat_relay_sent_bytes_total"] = std::to_string(sent);
    return want;
  }

  std::unique_ptr<ServerProcess> server_;
  int metrics_port_ = 0;
  // Declared after server_ and so destroyed before it: the clients close while the server still
  // runs.
  std::vector<std::unique_ptr<WsClient>> clients_;
};

TEST_F(Metrics, EndpointCountsTheTrafficExactly) {
  std::map<std::string, std::string> want = make_traffic();
  std::string text = scrape();
  std::map<std::string, std::string> got = samples_of(text);
  for (const auto& [name, value] : want) EXPECT_EQ(got[name], value) << name << "\n" << text;
  // The number of loops may differ between machines, so only a lower bound is checked.
  EXPECT_GE(std::atoi(got["chat_relay_event_loops"].c_str()), 1);
  for (const char* figure : {"process_resident_memory_bytes", "process_open_fds",
                             "process_cpu_seconds_total", "process_start_time_seconds"}) {
    // A missing figure reads as empty text, which atof turns into 0, so this also checks that it
    // is there.
    EXPECT_GT(std::atof(got[figure].c_str()), 0) << figure;
  }
  double started = std::atof(got["process_start_time_seconds"].c_str());
  // The figure is in seconds since the epoch; two minutes leave room for a slow run.
  EXPECT_NEAR(started, static_cast<double>(std::time(nullptr)), 120);

  auto r = http_get(metrics_port_, "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(status_of(metrics_port_, "/"), 404);
  EXPECT_EQ(status_of(metrics_port_, "/usr/alice"), 404);
  EXPECT_EQ(status_of(metrics_port_, "/metrics", "POST"), 405);
  // The public port does not serve the figures.
  EXPECT_EQ(status_of(server_->port(), "/metrics"), 404);
}

TEST_F(Metrics, PrometheusScrapesTheFiguresAndPromtoolAcceptsThem) {
  std::string prometheus = find_binary("prometheus");
  std::string promtool = find_binary("promtool");
  if (prometheus.empty() || promtool.empty()) {
    GTEST_SKIP() << "prometheus and promtool are not installed (apt-get install prometheus; "
                    "scripts/setup.sh test installs them)";
  }
  Prometheus scraper(metrics_port_);
  ASSERT_TRUE(scraper.start(prometheus)) << scraper.log();
  std::map<std::string, std::string> want = make_traffic();

  // Prometheus holds what it scraped last: wait until every figure shows.
  auto deadline = Clock::now() + 30s;
  std::map<std::string, std::string> seen;
  // A scrape may fall in the middle of the traffic, so a pass counts only if every figure matches
  // in it. After the deadline the loop just ends, and the checks below name the figures that are
  // wrong.
  for (;;) {
    bool all = true;
    for (const auto& [name, value] : want) {
      // "(none)" equals no wanted value, so a series not yet scraped keeps the loop going.
      seen[name] = scraper.query(name).value_or("(none)");
      all = all && seen[name] == value;
    }
    if (all || Clock::now() > deadline) break;
    std::this_thread::sleep_for(250ms);
  }
  for (const auto& [name, value] : want) EXPECT_EQ(seen[name], value) << name;
  // Prometheus itself sets `up` to 1 when its latest scrape of the target worked; the job label
  // comes from the configuration written above.
  EXPECT_EQ(scraper.query("up{job=\"chat_relay\"}"), "1");
  EXPECT_GT(std::atof(scraper.query("process_resident_memory_bytes").value_or("0").c_str()), 0);

  // promtool reads the text from standard input.
  fs::path text_file = fs::path(server_->dir()) / "scrape.txt";
  std::ofstream(text_file) << scrape();
  // Standard error is joined to the output, so complaints of promtool show up in the text that
  // must be empty at the end.
  std::string command = promtool + " check metrics < " + text_file.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose gives a wait status, not an exit code, hence the macros.
  int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(output, "");
}

TEST(MetricsStart, AnEndpointThatCannotBeServedEndsTheProcess) {
  // Taken: the metrics port of a running server.
  int taken = free_port();
  ServerProcess::Config holder_config;
  holder_config.env = {"CHAT_RELAY_METRICS=127.0.0.1:" + std::to_string(taken)};
  auto holder = ServerProcess::start(std::move(holder_config));
  // The port is surely taken only once the holder has said that it serves; before that, the second
  // case could win the port itself.
  ASSERT_TRUE(holder->wait_for_err("serving metrics at ")) << holder->err();

  struct Case {
    std::string address;
    std::string line;
  };
  const Case cases[] = {
      {"127.0.0.1", "cannot serve metrics on \"127.0.0.1\": malformed address (HOST:PORT wanted)"},
      {"127.0.0.1:" + std::to_string(taken),
       "cannot serve metrics on \"127.0.0.1:" + std::to_string(taken) +
           "\": bind: address already in use"},
  };
  // Each case must end the process with status 1 and leave its line on standard error. The holder
  // stays alive through the loop, which keeps its port in use.
  for (const Case& c : cases) {
    ServerProcess::Config config;
    config.env = {"CHAT_RELAY_METRICS=" + c.address};
    auto server = ServerProcess::start(std::move(config));
    EXPECT_EQ(server->wait_exit(), 1) << c.address;
    EXPECT_NE(server->err().find(c.line), std::string::npos) << server->err();
  }
}

}  // namespace
}  // namespace chat_relay::testing
