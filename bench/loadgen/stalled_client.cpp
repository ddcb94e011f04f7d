/*
 * Plays a client that connects, proves that it is reachable and then stops reading. open() works
 * with blocking calls through connect, handshake and probe, then switches the socket to
 * non-blocking; dropped() is meant to be polled after that. The destructor closes the socket, also
 * after a failed open().
 */
#include "bench/loadgen/stalled_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench/loadgen/clients.hpp"
#include "bench/loadgen/ws_client.hpp"

namespace chat_relay::loadgen {

bool StalledClient::open(const Options& opt, std::string& error) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rcvbuf = opt.stall_rcvbuf;
  // Set before connect, because TCP settles its window scaling during the connection handshake.
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // Five seconds bound each blocking send and receive, so a silent server makes open() fail
  // instead of hang.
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
  Handshake hs =
      make_handshake(opt.host + ":" + std::to_string(opt.port), "stall", 7, opt.token_key);
  std::string probe;
  if (!send_all(hs.request)) return fail(error, "handshake write failed");
  std::string in;
  char buf[4096];
  size_t head = 0;
  // head_size stays 0 until the blank line has arrived, so a reply split over several reads is
  // gathered in full.
  while (head == 0) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return fail(error, "handshake read failed");
    in.append(buf, static_cast<size_t>(n));
    HandshakeReply reply = check_handshake_reply(in, hs.accept);
    if (reply.status == HandshakeStatus::kBad) return fail(error, reply.error);
    head = reply.head_size;
  }
  // Bytes after the reply head may already belong to a frame and are kept for the parser.
  in.erase(0, head);
  // The probe is addressed to this client's own name, so a frame coming back shows that messages
  // reach it.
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
  // From here a full send buffer must give EAGAIN, not block the caller of dropped().
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

// Sends a ping at most every 50 ms and checks whether the server dropped the
// connection (reset, or its end closed).
bool StalledClient::dropped() {
  if (fd_ < 0) return true;
  uint64_t now = now_ns();
  // last_ping_ns_ starts at 0, so the first call pings at once.
  if (now - last_ping_ns_ > 50'000'000) {
    last_ping_ns_ = now;
    std::string ping;
    append_client_frame(ping, 0x9, "", 0x01020304);
    ssize_t n = send(fd_, ping.data(), ping.size(), MSG_NOSIGNAL);
    // A full buffer is expected while the server is slow and is no sign of a drop.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      how_ = std::string("ping failed: ") + std::strerror(errno);
      return true;
    }
  }
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so the text is saved in how_ right away.
  getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    how_ = std::strerror(err);
    return true;
  }
  tcp_info info{};
  len = sizeof info;
  // The TCP state shows the server's close without reading data; CLOSE_WAIT means its FIN has
  // arrived.
  if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  if (info.tcpi_state == TCP_ESTABLISHED) return false;
  how_ = info.tcpi_state == TCP_CLOSE_WAIT ? "server closed" : "connection closed";
  return true;
}

StalledClient::~StalledClient() {
  if (fd_ >= 0) close(fd_);
}

bool StalledClient::send_all(std::string_view data) {
  // send may take only part of the data, so the rest is offered again.
  while (!data.empty()) {
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool StalledClient::fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

}  // namespace chat_relay::loadgen
