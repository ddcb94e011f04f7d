// The blocking clients the end-to-end tests talk through: raw TCP, one
// HTTP response at a time, and a small masking WebSocket client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.hpp"

namespace chat_relay::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Ignores case as HTTP header names need. The casts matter because tolower is undefined for a
// negative char, which a byte above 0x7f can be.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Gives the caller a connected descriptor to close, or -1 with nothing left open.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Sends small writes at once; otherwise the kernel may hold one back until earlier data is
  // acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// Tries again every 10 ms, so a server still starting up can be waited for. There is at least one
// attempt, even with a zero timeout. After a failure fd_ is -1, which callers have to check for
// through connected().
RawClient::RawClient(int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while ((fd_ = connect_loopback(port)) < 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
}

RawClient::~RawClient() {
  close();
}

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
  // Without this both destructors would close the same descriptor, the second perhaps after its
  // number had gone to another socket.
  other.fd_ = -1;
}

// May be called repeatedly, as the destructor does after an explicit close. Bytes already in
// buffer_ stay readable.
void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Ends only the sending side: the server reads end of stream, while its answer can still be
// received here.
void RawClient::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawClient::set_receive_buffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// A send may take only part of the bytes, so it goes on with the rest. False can therefore mean
// that some of them did go out.
bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would
    // end the whole test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits once and appends at most one chunk to buffer_. A timeout, the end of the stream and an
// error all give false, so callers can't tell them apart.
bool RawClient::fill(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A negative timeout would make poll wait forever, which is why the loops below check the time
  // left before they call this.
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

// Hands over what is buffered without touching the socket, and waits only when there is nothing.
std::optional<std::string> RawClient::read_some(std::chrono::milliseconds timeout) {
  if (buffer_.empty() && !fill(timeout)) return std::nullopt;
  std::string out;
  out.swap(buffer_);
  return out;
}

// Consumes all n bytes or none: after a timeout, what did come stays buffered for the next read.
std::optional<std::string> RawClient::read_exact(size_t n, std::chrono::milliseconds timeout) {
  auto out = peek_exact(n, timeout);
  if (out) buffer_.erase(0, n);
  return out;
}

std::optional<std::string> RawClient::peek_exact(size_t n, std::chrono::milliseconds timeout) {
  // Fixed once for the whole call, so a server that trickles single bytes can't stretch the wait.
  auto deadline = Clock::now() + timeout;
  while (buffer_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
  return buffer_.substr(0, n);
}

// Returns the text with its delimiter and keeps what follows. With "ab\r\ncd" buffered and "\r\n"
// as the delimiter it returns "ab\r\n" and leaves "cd".
std::optional<std::string> RawClient::read_until(std::string_view delimiter,
                                                 std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t pos = buffer_.find(delimiter);
    if (pos != std::string::npos) {
      std::string out = buffer_.substr(0, pos + delimiter.size());
      buffer_.erase(0, pos + delimiter.size());
      return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
}

// Waits for the server to end the connection, keeping what arrives before that for later reads. It
// does not close fd_ itself.
bool RawClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above ends the
    // loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero is an orderly end and a negative result an error such as a reset; both count as closed.
    if (n <= 0) return true;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Once set, a send blocked for this long fails, and RawClient::send returns false. Zero means no
// limit.
void set_send_timeout(RawClient& raw, std::chrono::seconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(raw.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

size_t HttpResponse::header_count(std::string_view name) const {
  size_t n = 0;
  for (auto& [k, v] : headers) n += iequal(k, name);
  return n;
}

// The caller must say if the request was HEAD, since such a response may give a Content-Length
// with no body after it. Head and body each get the full timeout.
std::optional<HttpResponse> read_response(RawClient& client, bool head_request,
                                          std::chrono::milliseconds timeout) {
  auto head = client.read_until("\r\n\r\n", timeout);
  if (!head) return std::nullopt;
  HttpResponse r;
  std::istringstream lines(*head);
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.status_line = line;
  // In "HTTP/1.1 200 OK" the code starts at offset 9, so a line needs 12 characters to hold its
  // three digits.
  if (line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  // Bytes after such a head belong to whatever comes next, after a 101 the first WebSocket frames,
  // and must stay in the client's buffer.
  bool no_body = head_request || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  if (no_body) return r;
  if (auto length = r.header("Content-Length")) {
    size_t n = std::strtoull(length->c_str(), nullptr, 10);
    auto body = client.read_exact(n, timeout);
    if (!body) return std::nullopt;
    r.body = *body;
  } else {
    while (auto chunk = client.read_some(timeout)) r.body += *chunk;
  }
  return r;
}

std::optional<HttpResponse> http_exchange(int port, std::string_view raw_request,
                                          bool head_request) {
  RawClient client(port);
  if (!client.connected() || !client.send(raw_request)) return std::nullopt;
  return read_response(client, head_request);
}

// Each line in extra_headers must bring its own "\r\n". Asking the server to close lets a body
// without a length end promptly rather than at the timeout.
std::optional<HttpResponse> http_get(int port, std::string_view target, std::string_view method,
                                     std::string_view extra_headers) {
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                        std::string(extra_headers) + "Connection: close\r\n\r\n";
  return http_exchange(port, request, method == "HEAD");
}

// 1005 is the protocol's code for a close frame that carries none. Otherwise the first two bytes
// hold it, high byte first: 0x03 0xE8 is 1000.
int WsFrame::close_code() const {
  if (payload.size() < 2) return 1005;
  return (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
}

std::string WsFrame::close_reason() const {
  return payload.size() > 2 ? payload.substr(2) : "";
}

// Checks nothing, so a test can also build frames the protocol forbids, such as unmasked ones or
// ones with reserved bits set.
std::string client_frame(int opcode, std::string_view payload, bool fin, bool mask, uint8_t rsv) {
  std::string f;
  // A final text frame (opcode 1) starts with 0x81; with rsv 4 it is 0xC1.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0F)));
  uint8_t mask_bit = mask ? 0x80 : 0;
  // The shortest form that fits is used. A length of 300 becomes 126, 0x01, 0x2C, with the mask
  // bit added to the 126.
  if (payload.size() <= 125) {
    f.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i)
      f.push_back(static_cast<char>(uint64_t(payload.size()) >> (8 * i)));
  }
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (mask) f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    // The key repeats every four bytes: a leading 'H' (0x48) goes out as 0x48 ^ 0x37 = 0x7F.
    f.push_back(mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return f;
}

WsClient::WsClient(int port, std::string_view path_name, std::string_view extra_headers)
    : raw_(port) {
  if (!raw_.connected()) return;
  std::string request = "GET /usr/" + std::string(path_name) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n" +
                        std::string(extra_headers) + "\r\n";
  if (!raw_.send(request)) return;
  // Passing true stops the read after the head, so a frame sent right behind the 101 is left for
  // read_frame. The body of a refusal stays unread too.
  auto response = read_response(raw_, true);
  if (!response) return;
  handshake_ = *response;
  ok_ = response->status == 101;
}

bool WsClient::send_frame(int opcode, std::string_view payload, bool fin, bool mask, uint8_t rsv) {
  return raw_.send(client_frame(opcode, payload, fin, mask, rsv));
}

// The code goes first, high byte first. A reason over 123 bytes would take the payload past the
// 125 allowed in a control frame.
bool WsClient::send_close(int code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code));
  payload.append(reason);
  return send_frame(8, payload);
}

// A frame is taken off the connection whole or not at all: one whose rest
// has not come in time stays buffered, for the next call to read from its
// start (else every later frame would be read from the middle of one).
std::optional<WsFrame> WsClient::read_frame(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Never negative: once the time is up, the calls below still succeed if the bytes they need are
  // already buffered.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  auto head = raw_.peek_exact(2, timeout);
  if (!head) return std::nullopt;
  WsFrame frame;
  frame.fin = (static_cast<uint8_t>((*head)[0]) & 0x80) != 0;
  frame.opcode = static_cast<uint8_t>((*head)[0]) & 0x0F;
  uint64_t length = static_cast<uint8_t>((*head)[1]) & 0x7F;
  if (static_cast<uint8_t>((*head)[1]) & 0x80) return std::nullopt;  // servers never mask
  size_t head_size = 2;
  if (length == 126 || length == 127) {
    head_size += length == 126 ? 2 : 8;
    // Peeks from the frame's start again, as the first two bytes were not consumed; the extended
    // length therefore begins at offset 2.
    head = raw_.peek_exact(head_size, left());
    if (!head) return std::nullopt;
    length = 0;
    for (size_t i = 2; i < head_size; ++i)
      length = (length << 8) | static_cast<uint8_t>((*head)[i]);
  }
  // The only call here that consumes anything, and it takes head and payload together.
  auto whole = raw_.read_exact(head_size + static_cast<size_t>(length), left());
  if (!whole) return std::nullopt;
  frame.payload = whole->substr(head_size);
  return frame;
}

// Returns the next text or binary payload. Other frames, pings included, are dropped unanswered,
// and all of them share one deadline. A close frame is consumed and gives nullopt, just as a
// timeout does.
std::optional<std::string> WsClient::read_text(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = read_frame(left);
    if (!frame) return std::nullopt;
    if (frame->opcode == 1 || frame->opcode == 2) return frame->payload;
    if (frame->opcode == 8) return std::nullopt;
  }
}

}  // namespace chat_relay::testing
