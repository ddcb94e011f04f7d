#include "cluster/lane.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>

#include "relay/connection_registry.hpp"
#include "relay/envelope.hpp"
#include "relay/relay_step.hpp"
#include "server/metrics.hpp"
#include "websocket/write_metrics.hpp"

namespace chat_relay {
namespace {

namespace asio = boost::asio;
namespace codec = cluster_codec;

constexpr std::string_view kNodeSubjectPrefix = "chat_relay.node.";
// Where a lane whose connection came back says so, to every lane.
constexpr const char* kLaneBackSubject = "chat_relay.lane_back";
// A message that waited on a lane whose connection was lost, and that the
// lane, asked afterwards, neither had nor still wrote.
constexpr std::string_view kRecipientLaneLost =
    "cluster: the recipient's node lost its NATS connection before it answered";

// Deliveries for one destination loop are sent as one NATS message per
// event-loop turn, and so are the answers for one asking loop, all written
// in one system call at the turn's end; a message that would take a batch
// past this goes out in the next one, so a batch stays within the server's
// payload limit whenever the largest single message does (see
// kMaxDeliveryBytes in cluster.cpp). No batch leaves earlier on a count:
// under load each NATS message costs every party far more than its bytes
// (a write here, a wake-up, parse and copy in the server, a read, a parse
// and an allocation freed on another thread at the recipient's loop), and
// smaller, earlier batches only multiplied those while the busy loops on
// both sides did the same work. The senders wait on none of it: their
// sessions read on at once.
constexpr size_t kMaxBatchBytes = 256 * 1024;
// How often a loop asks whether the nodes its unanswered messages went to
// are still alive. Nothing is reported on a timer: a write there fails by
// its own time limit and is answered; only a node found dead by the
// heartbeats (seconds) ends its messages' waits.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
// Received NATS messages a loop holds before it hands them back to the
// client together (see Lane::done_with).
constexpr size_t kMaxSpentMessages = 64;
constexpr size_t kMaxSpentBytes = 1024 * 1024;
constexpr auto kSpentDelay = std::chrono::milliseconds(5);
// Bytes the client reads from its socket at a time. Every delivery of a
// read is written to its recipient before the loop does anything else, so
// a read is a stretch of time in which the loop's own clients are not
// served: this much is about a hundred small deliveries, a millisecond of
// work. (Reads of 256 KiB, up to eight in a row, held a loaded loop for
// up to 180 ms at a time, while its unread client messages piled up:
// most of the p99 of messages across nodes.)
constexpr int kReadBufferBytes = 16 * 1024;
// A loop reads on, while its socket has bytes, until a read has brought
// this many deliveries or it has read kMaxReadRounds times; then its other
// work runs. Small messages stop it after one read, while a message near
// the 1 MiB bound still comes in a few wake-ups, not sixty.
constexpr size_t kDeliveriesPerWakeUp = 64;
constexpr int kMaxReadRounds = 16;
// Bytes sent on a lane's socket and not acknowledged by the server for this
// long end the connection, and the kernel drops them: a node cut off from
// NATS then knows its unanswered messages will never go out, and reports
// them failed, instead of their leaving when the link heals. Far above any
// round trip a working link has, and it ends the waits within seconds.
constexpr unsigned kMaxUnacknowledgedMs = 8000;
// Where the kernel's TCP_INFO puts the bytes the peer has acknowledged
// (tcpi_bytes_acked, 64 bits, since Linux 4.1; a fixed layout). The C
// library's tcp_info stops short of it, and the kernel's own header
// cannot be included beside the C library's.
constexpr size_t kTcpInfoBytesAckedAt = 120;

// Where the deliveries for event loop `lane` of `node` go.
std::string delivery_subject(std::string_view node, uint32_t lane) {
  std::string subject(kNodeSubjectPrefix);
  subject += node;
  subject.push_back('.');
  char digits[16];
  subject.append(digits, std::to_chars(digits, digits + sizeof digits, lane).ptr);
  return subject;
}

}  // namespace

Lane::Lane(Lanes& lanes, ConnectionRegistry& registry, uint32_t index, asio::io_context& loop,
           std::string inbox)
    : lanes_(lanes),
      registry_(registry),
      index_(index),
      loop_(loop),
      inbox_(std::move(inbox)),
      answer_subject_(inbox_ + ".a") {}

void Lane::connect(natsOptions* o, std::string_view node_id) {
  natsOptions_SetEventLoop(o, this, &Lane::ev_attach, &Lane::ev_read, &Lane::ev_write,
                           &Lane::ev_detach);
  natsOptions_SetIOBufSize(o, kReadBufferBytes);
  // No publishing while reconnecting: the client would keep those batches
  // and send them once connected again, after the loss of the connection
  // has reported their messages failed. A publish then fails at once (0
  // would mean the default size, not none).
  natsOptions_SetReconnectBufSize(o, 1);
  // These connect and reconnect on their own, quietly: the main connection
  // speaks for the node's state.
  natsOptions_SetRetryOnFailedConnect(o, true, &Lane::on_connected, nullptr);
  natsOptions_SetReconnectedCB(o, &Lane::on_reconnected, this);
  node_id_ = node_id;
  natsConnection* conn = nullptr;
  natsStatus s = natsConnection_Connect(&conn, o);
  if (conn != nullptr && s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    natsConnection_Destroy(conn);
    conn = nullptr;
  }
  conn_ = conn;
  if (conn == nullptr) return;
  natsConnection_SubscribeSync(&deliveries_in_, conn, delivery_subject(node_id, index_).c_str());
  natsConnection_SubscribeSync(&answers_in_, conn, answer_subject_.c_str());
  natsConnection_Subscribe(&gone_in_, conn, (inbox_ + ".r.*").c_str(), &Lane::on_gone, this);
  natsConnection_SubscribeSync(&back_in_, conn, kLaneBackSubject);
}

bool Lane::round_trip(int64_t timeout_ms) {
  return conn_ == nullptr || natsConnection_FlushTimeout(conn_, timeout_ms) == NATS_OK;
}

void Lane::close() {
  if (deliveries_in_) natsSubscription_Destroy(deliveries_in_);
  if (answers_in_) natsSubscription_Destroy(answers_in_);
  if (gone_in_) natsSubscription_Destroy(gone_in_);
  if (back_in_) natsSubscription_Destroy(back_in_);
  if (conn_) natsConnection_Destroy(conn_);
  deliveries_in_ = answers_in_ = gone_in_ = back_in_ = nullptr;
  conn_ = nullptr;
}

bool Lane::send(const WebSocketConnection* from, std::string_view node, uint32_t to_lane,
                const codec::Delivery& delivery) {
  uint64_t id = ++next_id_;
  uint32_t destination = destination_of(node, to_lane);
  // Recorded before the batch may go out (and fail at once).
  unanswered_.emplace(id, Unanswered{0, from, destination, std::string(delivery.recipient)});
  ++senders_[from].unanswered;
  ++destinations_[destination].unanswered;
  arm_sweep();
  add_delivery(node, to_lane, id, delivery);
  auto s = senders_.find(from);  // a batch that failed at once has answered
  return s != senders_.end() && s->second.unanswered >= kMaxUnansweredPerSender;
}

asio::awaitable<void> Lane::room(const WebSocketConnection* from) {
  auto wait = [this, from](asio::any_completion_handler<void()> resume) {
    wait_for_room(from, std::move(resume));
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(wait, asio::use_awaitable);
}

// --- the client's event-loop hooks (any thread) ---
natsStatus Lane::ev_attach(void** user_data, void* loop, natsConnection*, natsSock sock) {
  auto* lane = static_cast<Lane*>(loop);
  *user_data = lane;
  int fd = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return NATS_SYS_ERROR;
  auto run = [lane, fd] { lane->use_socket(fd); };
  asio::post(lane->loop_, run);
  return NATS_OK;
}
natsStatus Lane::ev_read(void* user_data, bool add) {
  auto* lane = static_cast<Lane*>(user_data);
  // Reading starts with each attach; a removal means the socket is done.
  if (!add) {
    auto run = [lane] { lane->drop_socket(); };
    asio::post(lane->loop_, run);
  }
  return NATS_OK;
}
natsStatus Lane::ev_write(void* user_data, bool add) {
  auto* lane = static_cast<Lane*>(user_data);
  if (lane->loop_.get_executor().running_in_this_thread()) {
    // Called inside a publish or a write on this loop: the client's
    // lock is held, so the write itself comes after this handler, and
    // takes everything this turn publishes in one system call.
    lane->want_write_ = add;
    if (add) lane->schedule_write();
  } else if (add) {
    // (A removal from elsewhere is never needed: a write that finds
    // nothing to send removes itself on this loop.)
    auto run = [lane] {
      lane->want_write_ = true;
      lane->schedule_write();
    };
    asio::post(lane->loop_, run);
  }
  return NATS_OK;
}
natsStatus Lane::ev_detach(void* user_data) {
  auto* lane = static_cast<Lane*>(user_data);
  auto run = [lane] { lane->drop_socket(); };
  asio::post(lane->loop_, run);
  return NATS_OK;
}

// --- polling (on the loop) ---
void Lane::use_socket(int fd) {
  drop_socket();
  try {
    socket_.emplace(loop_, fd);
  } catch (const std::exception&) {
    ::close(fd);
    return;
  }
  // Batches are small and latency is what a sender waits on: never hold
  // one back for a larger segment.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  unsigned limit = kMaxUnacknowledgedMs;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit);
  arm_read();
  if (want_write_) schedule_write();
}
void Lane::drop_socket() {
  ++socket_generation_;
  read_armed_ = false;
  write_armed_ = false;
  if (!socket_) return;
  // The client has given this socket up and closed its own descriptor, so
  // this one is the last: closed with no lingering, the kernel drops what
  // it had not delivered instead of sending it should the path come back,
  // and the failures reported below stay true.
  linger abort{1, 0};
  ::setsockopt(socket_->native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  boost::system::error_code ignored;
  socket_->close(ignored);
  socket_.reset();
  // Answers published to this connection while it is away are gone for
  // good: the messages waiting for them are reported now, as failed,
  // rather than kept waiting for ever.
  std::vector<uint64_t> ids;
  for (const auto& [id, u] : unanswered_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) {
    resolve(id, codec::Outcome::kFailed,
            "cluster: lost the NATS connection before the recipient's node answered", false);
  }
}
// Runs `then` once the socket is ready for `what`; `armed` says a wait
// is on. A wait on a socket since dropped does nothing.
void Lane::wait_socket(asio::posix::stream_descriptor::wait_type what, bool Lane::*armed,
                       void (Lane::*then)()) {
  if (!socket_ || this->*armed) return;
  this->*armed = true;
  auto ready = [this, armed, then, generation = socket_generation_](boost::system::error_code ec) {
    if (generation != socket_generation_) return;
    this->*armed = false;
    if (!ec) (this->*then)();
  };
  socket_->async_wait(what, ready);
}
void Lane::arm_read() {
  wait_socket(asio::posix::stream_descriptor::wait_read, &Lane::read_armed_, &Lane::on_readable);
}
void Lane::on_readable() {
  delivered_in_wake_up_ = 0;
  for (int round = 0; round < kMaxReadRounds; ++round) {
    natsConnection_ProcessReadEvent(conn_);
    take_incoming();
    if (!socket_) return;
    // The poller reports edges only: while the socket has bytes, read on,
    // here or after what else the loop has ready.
    int unread = 0;
    if (::ioctl(socket_->native_handle(), FIONREAD, &unread) != 0 || unread <= 0) {
      arm_read();
      return;
    }
    if (delivered_in_wake_up_ >= kDeliveriesPerWakeUp) break;
  }
  auto more = [this, generation = socket_generation_] {
    if (generation == socket_generation_ && socket_) on_readable();
  };
  asio::post(loop_, more);
}
void Lane::schedule_write() {
  if (write_posted_) return;
  write_posted_ = true;
  auto run = [this] {
    write_posted_ = false;
    write_now();
  };
  asio::post(loop_, run);
}
void Lane::write_now() {
  if (!want_write_ || !socket_) return;
  natsConnection_ProcessWriteEvent(conn_);  // clears want_write_ once all is sent
  if (want_write_) {
    wait_socket(asio::posix::stream_descriptor::wait_write, &Lane::write_armed_, &Lane::write_now);
  }
}

// What the client has parsed from the socket.
void Lane::take_incoming() {
  take_all(deliveries_in_, &Lane::take_deliveries);
  take_all(answers_in_, &Lane::take_answers);
  take_all(back_in_, &Lane::take_back);
}
void Lane::take_all(natsSubscription* sub, void (Lane::*take)(natsMsg*)) {
  int pending = 0;
  if (sub == nullptr || natsSubscription_GetPending(sub, &pending, nullptr) != NATS_OK) return;
  for (int i = 0; i < pending; ++i) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub, 0) != NATS_OK) break;
    (this->*take)(msg);
    done_with(msg);
  }
}
// The client frees a received message on a thread of its own, which it
// wakes for each one handed back while it sleeps: hand them back in
// bunches, at most a few milliseconds late.
void Lane::done_with(natsMsg* msg) {
  spent_bytes_ += static_cast<size_t>(natsMsg_GetDataLength(msg));
  spent_.push_back(msg);
  if (spent_.size() >= kMaxSpentMessages || spent_bytes_ >= kMaxSpentBytes) {
    release_spent();
    return;
  }
  if (spent_timer_armed_) return;
  spent_timer_armed_ = true;
  if (!spent_timer_) spent_timer_.emplace(loop_);
  spent_timer_->expires_after(kSpentDelay);
  auto run = [this](boost::system::error_code) {
    spent_timer_armed_ = false;
    release_spent();
  };
  spent_timer_->async_wait(run);
}
void Lane::release_spent() {
  for (natsMsg* msg : spent_) natsMsg_Destroy(msg);
  spent_.clear();
  spent_bytes_ = 0;
}

// --- the sending side ---
// Adds a delivery to the destination lane's batch; returns the batch's
// number.
uint64_t Lane::add_delivery(std::string_view node, uint32_t to_lane, uint64_t id,
                            const codec::Delivery& d) {
  Outgoing* out = nullptr;
  for (Outgoing& o : deliveries_) {
    if (o.lane == to_lane && o.node == node) out = &o;
  }
  if (out != nullptr && out->bytes.size() + codec::delivery_size(d) > kMaxBatchBytes) {
    // A full batch goes now, and is written at once: it is as large as a
    // turn's writes get, and the client's buffer stays within a batch.
    publish(*out);
    deliveries_.erase(deliveries_.begin() + (out - deliveries_.data()));
    out = nullptr;
    if (want_write_) write_now();
  }
  if (out == nullptr) {
    out = &deliveries_.emplace_back();
    out->node = node;
    out->lane = to_lane;
    out->batch = ++next_batch_;
    codec::begin_delivery_batch(out->bytes, answer_subject_);
  }
  codec::append_delivery(out->bytes, id, d);
  uint64_t batch = out->batch;
  if (auto u = unanswered_.find(id); u != unanswered_.end()) u->second.batch = batch;
  schedule_flush();
  return batch;
}

void Lane::add_answer(std::string_view subject, uint64_t id, codec::Outcome outcome,
                      std::string_view text) {
  AnswersOut* out = nullptr;
  for (AnswersOut& a : answers_) {
    if (a.subject == subject) out = &a;
  }
  if (out == nullptr) {
    out = &answers_.emplace_back();
    out->subject = subject;
  }
  codec::append_answer(out->bytes, id, outcome, text);
  if (out->bytes.size() >= kMaxBatchBytes) {
    publish_answers(out->subject, out->bytes);
    out->bytes.clear();
    if (want_write_) write_now();
  }
  schedule_flush();
}

// What the sessions of this turn have queued goes out once the loop has
// run the handlers ready now: one NATS message per destination lane and
// per asker.
void Lane::schedule_flush() {
  if (flush_posted_) return;
  flush_posted_ = true;
  auto run = [this] { flush(); };
  asio::post(loop_, run);
}

void Lane::flush() {
  flush_posted_ = false;
  for (Outgoing& o : deliveries_) publish(o);
  deliveries_.clear();
  for (AnswersOut& a : answers_) {
    if (!a.bytes.empty()) publish_answers(a.subject, a.bytes);
  }
  answers_.clear();
  // Everything of this turn is in the client's buffer: one system call.
  if (want_write_) write_now();
}

void Lane::publish(Outgoing& o) {
  char digits[24];
  std::string subject = delivery_subject(o.node, o.lane);
  std::string reply = inbox_;
  reply.append(".r.");
  reply.append(digits, std::to_chars(digits, digits + sizeof digits, o.batch).ptr);
  natsStatus s = natsConnection_PublishRequest(conn_, subject.c_str(), reply.c_str(),
                                               o.bytes.data(), static_cast<int>(o.bytes.size()));
  if (s != NATS_OK) {
    resolve_all(
        o.batch, codec::Outcome::kFailed,
        std::string("cluster: cannot send to the recipient's node: ") + natsStatus_GetText(s));
  }
}

void Lane::publish_answers(const std::string& subject, const std::string& bytes) {
  natsConnection_Publish(conn_, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
}

uint32_t Lane::destination_of(std::string_view node, uint32_t lane) {
  for (size_t i = 0; i < destinations_.size(); ++i) {
    if (destinations_[i].lane == lane && destinations_[i].node == node) {
      return static_cast<uint32_t>(i);
    }
  }
  destinations_.push_back({std::string(node), lane});
  return static_cast<uint32_t>(destinations_.size() - 1);
}

// The outcome of message `id` is known: printed on this node's console, as a
// local write's would be, and its sender may have one more on its way.
void Lane::resolve(uint64_t id, codec::Outcome outcome, std::string_view failure_text,
                   bool answered) {
  auto it = unanswered_.find(id);
  if (it == unanswered_.end()) return;  // reported already (a lost connection)
  metrics::count(!answered                               ? metrics::Forward::kNoAnswer
                 : outcome == codec::Outcome::kDelivered ? metrics::Forward::kDelivered
                 : outcome == codec::Outcome::kFailed    ? metrics::Forward::kFailed
                                                         : metrics::Forward::kNotFound);
  if (outcome == codec::Outcome::kNotFound) Report_remote_unknown(it->second.recipient);
  if (outcome == codec::Outcome::kFailed) Report_remote_failure(failure_text);
  const WebSocketConnection* from = it->second.from;
  --destinations_[it->second.destination].unanswered;
  unanswered_.erase(it);
  auto s = senders_.find(from);
  if (s == senders_.end()) return;
  --s->second.unanswered;
  if (s->second.resume && s->second.unanswered < kMaxUnansweredPerSender) {
    // The session goes on in a handler of its own, once this loop has
    // taken in all that NATS brought.
    asio::any_completion_handler<void()> resume(std::move(s->second.resume));
    asio::post(loop_, std::move(resume));
  }
  if (s->second.unanswered == 0) senders_.erase(s);
}
// Every message of a batch, in the order they were sent.
void Lane::resolve_all(uint64_t batch, codec::Outcome outcome, std::string_view failure_text) {
  std::vector<uint64_t> ids;
  for (const auto& [id, u] : unanswered_) {
    if (u.batch == batch) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) resolve(id, outcome, failure_text);
}
void Lane::wait_for_room(const WebSocketConnection* from,
                         asio::any_completion_handler<void()> resume) {
  auto s = senders_.find(from);
  if (s == senders_.end() || s->second.unanswered < kMaxUnansweredPerSender) {
    asio::post(loop_, std::move(resume));
    return;
  }
  // Swapped in, not move-assigned: this Boost's move assignment of the
  // handler wraps it in itself without end.
  s->second.resume.swap(resume);
}
void Lane::arm_sweep() {
  if (sweep_armed_) return;
  sweep_armed_ = true;
  if (!sweep_) sweep_.emplace(loop_);
  sweep_->expires_after(kSweepInterval);
  auto run = [this](boost::system::error_code) { on_sweep(); };
  sweep_->async_wait(run);
}
void Lane::on_sweep() {
  sweep_armed_ = false;
  if (unanswered_.empty()) return;
  std::vector<bool> lost(destinations_.size());
  bool any = false;
  for (size_t i = 0; i < destinations_.size(); ++i) {
    lost[i] = lanes_.node_lost(destinations_[i].node);
    any = any || lost[i];
  }
  if (any) {
    // A node seems lost when this one is cut off as well: a message still
    // in this side's socket would go out once the link heals. It is
    // reported only once the server has acknowledged the bytes up to it;
    // if the server never does, the connection ends (kMaxUnacknowledgedMs)
    // and takes the bytes with it.
    uint64_t acked = 0;
    uint64_t written = 0;
    bool counted = bytes_sent(acked, written);
    std::vector<uint64_t> ids;
    for (auto& [id, u] : unanswered_) {
      if (!lost[u.destination] || !counted) continue;
      if (u.out_by == 0) {
        if (want_write_) continue;  // bytes still in the client's buffer
        u.out_by = written;
      }
      if (acked >= u.out_by) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    for (uint64_t id : ids) {
      resolve(id, codec::Outcome::kFailed,
              "cluster: the recipient's node was lost before it answered", false);
    }
  }
  if (!unanswered_.empty()) arm_sweep();
}

// How many bytes of this socket the server has acknowledged, and how many
// were written to it. False without a socket: those sent on the last one
// were reported when it went, and a message waiting now was published on
// a new connection whose socket this loop has not taken up yet.
bool Lane::bytes_sent(uint64_t& acked, uint64_t& written) {
  if (!socket_) return false;
  int fd = socket_->native_handle();
  unsigned char info[256] = {};
  socklen_t size = sizeof info;
  int unacknowledged = 0;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &size) != 0 ||
      size < kTcpInfoBytesAckedAt + sizeof acked || ::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) {
    return false;
  }
  std::memcpy(&acked, info + kTcpInfoBytesAckedAt, sizeof acked);
  written = acked + static_cast<uint64_t>(std::max(unacknowledged, 0));
  return true;
}

// An answer batch, or NATS's word that the destination is gone.
void Lane::take_answers(natsMsg* msg) {
  if (natsMsg_IsNoResponders(msg)) {
    std::string_view subject = natsMsg_GetSubject(msg);
    uint64_t batch = 0;
    if (subject.size() > inbox_.size() + 3) {
      std::string_view digits = subject.substr(inbox_.size() + 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), batch);
    }
    // The owner's node is gone and NATS knows it already.
    if (batch != 0) resolve_all(batch, codec::Outcome::kNotFound, {});
    return;
  }
  std::string_view bytes(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  if (codec::is_probe_answer(bytes)) {
    uint64_t probe = 0;
    thread_local std::vector<uint64_t> writing;
    if (codec::take_probe_answer(bytes, probe, writing)) take_probe_answer(probe, writing);
    return;
  }
  uint64_t id = 0;
  codec::AnswerView answer;
  while (!bytes.empty() && codec::take_answer(bytes, id, answer)) {
    resolve(id, answer.outcome, answer.failure_text);
  }
}

// The client's thread, for a reply of NATS's own: on to the loop.
void Lane::on_gone(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* lane = static_cast<Lane*>(closure);
  auto take = [lane, msg] {
    lane->take_answers(msg);
    natsMsg_Destroy(msg);
  };
  asio::post(lane->loop_, take);
}

// --- after a reconnection ---
// The client's thread, once a reconnection is through (the subscriptions
// have been sent again before): on to the loop.
void Lane::on_reconnected(natsConnection*, void* closure) {
  auto* lane = static_cast<Lane*>(closure);
  auto run = [lane] { lane->say_back(); };
  asio::post(lane->loop_, run);
}

// Messages that other lanes sent this one on its old connection, and
// answers it sent there, may have been lost inside NATS with no word to
// anyone; their senders would wait for ever. So the lane says it is back,
// on the new connection after its subscriptions: the server passes the
// subscriptions on to the other servers before this message, so a sender
// that hears it can reach this lane, and asks after what it waits for.
void Lane::say_back() {
  if (conn_ == nullptr) return;
  std::string me = codec::encode_lane(node_id_, index_);
  natsConnection_Publish(conn_, kLaneBackSubject, me.data(), static_cast<int>(me.size()));
  if (want_write_) write_now();
}

// Another lane's connection came back: if messages of this lane wait on
// it, ask after them.
void Lane::take_back(natsMsg* msg) {
  std::string_view bytes(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  std::string_view node;
  uint32_t lane = 0;
  if (!codec::decode_lane(bytes, node, lane)) return;
  for (size_t i = 0; i < destinations_.size(); ++i) {
    const Destination& d = destinations_[i];
    if (d.lane == lane && d.node == node && d.unanswered > 0) probe(static_cast<uint32_t>(i));
  }
}

// Asks lane `destination` which of this lane's messages it is still
// writing, on the path the messages took and after them. One connection's
// messages reach a subscriber in the order they were sent, so when the
// probe arrives there, every message sent before it has arrived too, or
// never will; and the answer comes after the answers sent before it.
void Lane::probe(uint32_t destination) {
  Destination& d = destinations_[destination];
  for (size_t i = 0; i < deliveries_.size(); ++i) {
    if (deliveries_[i].lane == d.lane && deliveries_[i].node == d.node) {
      publish(deliveries_[i]);
      deliveries_.erase(deliveries_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  // A probe still unanswered is superseded: this one covers more.
  d.probe = ++next_probe_;
  d.probed_up_to = next_id_;
  std::string bytes;
  codec::append_probe(bytes, answer_subject_, d.probe);
  std::string subject = delivery_subject(d.node, d.lane);
  natsConnection_Publish(conn_, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
  if (want_write_) write_now();
}

// The answer to a probe: each message sent before it that has had no
// answer and is not among those still being written there was lost.
void Lane::take_probe_answer(uint64_t probe, std::vector<uint64_t>& writing) {
  for (size_t i = 0; i < destinations_.size(); ++i) {
    Destination& d = destinations_[i];
    if (probe == 0 || d.probe != probe) continue;
    d.probe = 0;
    std::sort(writing.begin(), writing.end());
    std::vector<uint64_t> lost;
    for (const auto& [id, u] : unanswered_) {
      if (u.destination == i && id <= d.probed_up_to &&
          !std::binary_search(writing.begin(), writing.end(), id)) {
        lost.push_back(id);
      }
    }
    std::sort(lost.begin(), lost.end());
    for (uint64_t id : lost) resolve(id, codec::Outcome::kFailed, kRecipientLaneLost, false);
    return;
  }
}

// --- the receiving side ---
// A batch from another node's lane. Recipients served by this loop are
// written at once; a write that has to wait, or a recipient that lives
// on another loop (a claim on its way), goes on in a task of its own.
// Per-sender order holds without waiting for answers: a sender's messages
// come on one connection in order, and each is handed to its recipient's
// write queue, which keeps arrival order, before the next is read (on
// another loop, by tasks started in that order). Each is answered after
// its write, from this lane, so that a probe's answer comes after them.
void Lane::take_deliveries(natsMsg* msg) {
  std::string_view bytes(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  if (codec::is_probe(bytes)) {
    std::string_view asker;
    uint64_t probe = 0;
    if (codec::take_probe(bytes, asker, probe)) answer_probe(asker, probe);
    return;
  }
  std::string_view subject;
  if (!codec::take_delivery_batch_header(bytes, subject)) return;
  std::shared_ptr<const std::string> kept_subject;  // made for the first write that waits
  thread_local std::string envelope;
  uint64_t id = 0;
  codec::Delivery d;
  while (!bytes.empty() && codec::take_delivery(bytes, id, d)) {
    ++delivered_in_wake_up_;
    std::shared_ptr<WebSocketConnection> recipient = registry_.Lookup(d.recipient);
    if (!recipient) {
      add_answer(subject, id, codec::Outcome::kNotFound, {});
      continue;
    }
    envelope.clear();
    envelope.reserve(outgoing_envelope_size(d.msg_type, d.message, d.sender, d.recipient));
    append_outgoing_envelope(envelope, d.msg_type, d.message, d.sender, d.recipient);
    asio::any_io_executor ex = recipient->executor();
    Lane* home = lanes_.lane_for(ex);
    if (home == this) {
      auto deadline = WebSocketConnection::Clock::now() + kWriteTimeLimit;
      WriteQueue::Write write = recipient->write_text(envelope, deadline);
      if (write.done()) {
        answer_write(subject, id, write.result());
        continue;
      }
      if (!kept_subject) kept_subject = std::make_shared<const std::string>(subject);
      writing_[*kept_subject].insert(id);
      asio::co_spawn(loop_,
                     finish_remote(this, std::move(recipient), std::move(write), kept_subject, id),
                     asio::detached);
      continue;
    }
    if (!kept_subject) kept_subject = std::make_shared<const std::string>(subject);
    writing_[*kept_subject].insert(id);
    if (home == nullptr) ex = loop_.get_executor();
    asio::co_spawn(ex, write_remote(this, std::move(recipient), envelope, kept_subject, id),
                   asio::detached);
  }
}

// A sender asks which of its messages this lane is still writing. Its
// answers queued so far go first, on this connection, then the list.
void Lane::answer_probe(std::string_view subject, uint64_t probe) {
  for (AnswersOut& a : answers_) {
    if (a.subject == subject && !a.bytes.empty()) {
      publish_answers(a.subject, a.bytes);
      a.bytes.clear();
    }
  }
  std::string asker(subject);
  std::vector<uint64_t> ids;
  if (auto w = writing_.find(asker); w != writing_.end()) {
    ids.assign(w->second.begin(), w->second.end());
  }
  std::sort(ids.begin(), ids.end());
  std::string bytes;
  codec::append_probe_answer(bytes, probe, ids);
  publish_answers(asker, bytes);
  if (want_write_) write_now();
}

// Writes a message from another node exactly as Send_message would, but
// leaves the console to the sender's node, which reports the outcome. It
// runs on the recipient's loop; `lane`, which took the message in, answers.
asio::awaitable<void> Lane::write_remote(Lane* lane, std::shared_ptr<WebSocketConnection> to,
                                         std::string envelope,
                                         std::shared_ptr<const std::string> subject, uint64_t id) {
  auto deadline = WebSocketConnection::Clock::now() + kWriteTimeLimit;
  WriteQueue::Write write = to->write_text(envelope, deadline);
  WriteResult result = write.done() ? write.result() : co_await write.finish();
  if (lane->loop_.get_executor().running_in_this_thread()) {
    lane->answer_waited(*subject, id, result);
    co_return;
  }
  auto answer = [lane, subject, id, result] { lane->answer_waited(*subject, id, result); };
  asio::post(lane->loop_, answer);
}
// `to` is kept alive until the write is finished.
asio::awaitable<void> Lane::finish_remote(Lane* lane, std::shared_ptr<WebSocketConnection> to,
                                          WriteQueue::Write write,
                                          std::shared_ptr<const std::string> subject, uint64_t id) {
  WriteResult result = co_await write.finish();
  lane->answer_waited(*subject, id, result);
}
void Lane::answer_waited(const std::string& subject, uint64_t id, const WriteResult& result) {
  // An asker's entry stays when it empties: its key and buckets would
  // otherwise be made again for the next write that waits, and there is
  // one asker per sending lane in the cluster.
  if (auto w = writing_.find(subject); w != writing_.end()) w->second.erase(id);
  answer_write(subject, id, result);
}
void Lane::answer_write(std::string_view subject, uint64_t id, const WriteResult& result) {
  count_message_write(result);
  add_answer(subject, id, result.ok() ? codec::Outcome::kDelivered : codec::Outcome::kFailed,
             result.failure_text());
}

void Lanes::make(const std::vector<asio::io_context*>& loops, std::string_view inbox_prefix,
                 ConnectionRegistry& registry, NodeLost node_lost) {
  node_lost_ = std::move(node_lost);
  for (asio::io_context* loop : loops) {
    auto index = static_cast<uint32_t>(lanes_.size());
    std::string inbox(inbox_prefix);
    inbox += std::to_string(index);
    auto lane = std::make_unique<Lane>(*this, registry, index, *loop, std::move(inbox));
    by_context_[loop] = lane.get();
    lanes_.push_back(std::move(lane));
  }
}

Lane* Lanes::lane_for(const asio::any_io_executor& ex) const {
  auto it = by_context_.find(&asio::query(ex, asio::execution::context));
  return it == by_context_.end() ? nullptr : it->second;
}

uint32_t Lanes::index_of(const std::shared_ptr<WebSocketConnection>& connection) const {
  Lane* lane = connection ? lane_for(connection->executor()) : nullptr;
  return lane ? lane->index() : 0;
}

}  // namespace chat_relay
