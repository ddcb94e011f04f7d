#include "cluster/cluster.hpp"

#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relay/connection_registry.hpp"
#include "relay/envelope.hpp"
#include "server/console.hpp"
#include "websocket/connection.hpp"

namespace chat_relay {
namespace {

namespace asio = boost::asio;
namespace codec = cluster_codec;
using Clock = std::chrono::steady_clock;

constexpr const char* kBucket = "chat_relay_names";
constexpr std::string_view kKeySubjectPrefix = "$KV.chat_relay_names.";
constexpr std::string_view kNodeSubjectPrefix = "chat_relay.node.";
constexpr const char* kHeartbeatSubject = "chat_relay.heartbeat";

// Every node says it is alive this often; one not heard for kNodeTimeout is
// taken for dead and its names leave the cluster view. A SIGKILLed node thus
// vanishes within about five seconds, well inside ten.
constexpr auto kHeartbeatInterval = std::chrono::milliseconds(1000);
constexpr auto kNodeTimeout = std::chrono::milliseconds(4000);
// How often the background thread looks at the clock when idle.
constexpr auto kTick = std::chrono::milliseconds(200);
// Reconnect attempts keep going for ever, this far apart.
constexpr int64_t kReconnectWaitMs = 250;
// After the view is read afresh, how long other nodes' claims that the
// bucket lost are kept for their owners to claim again (each does within a
// reconnection and a read of the bucket, well under a second).
constexpr auto kRebuildGrace = std::chrono::milliseconds(2000);
// How long start-up waits for the first connection attempt.
constexpr int64_t kConnectTimeoutMs = 1000;
// Deliveries for one destination loop are sent as one NATS message per
// event-loop turn; a batch that grows past this goes out at once, well below NATS's default
// 1 MB payload limit (a single larger message still goes out alone).
constexpr size_t kMaxBatchBytes = 256 * 1024;
// A batch goes out as soon as it holds this many messages, without waiting
// for the rest of the loop's turn: while a busy loop is still reading its
// other sessions' messages, the first ones are already on their way, and the
// round trip (which bounds what each sender gets through) shrinks.
constexpr size_t kEarlyBatchMessages = 8;
// A loop reads its NATS socket at most this many times in a row before it
// lets its other work run.
constexpr int kMaxReadRounds = 8;
// How often a loop looks for forwards whose answer is overdue: the time limit
// is kept to within this much.
constexpr auto kSweepInterval = std::chrono::milliseconds(50);
// Received NATS messages a loop holds before it hands them back to the
// client together (see Lane::done_with).
constexpr size_t kMaxSpentMessages = 64;
constexpr size_t kMaxSpentBytes = 1024 * 1024;
constexpr auto kSpentDelay = std::chrono::milliseconds(5);
// Bytes the client reads from its socket at a time.
constexpr int kReadBufferBytes = 256 * 1024;

RemoteRecipients::Forwarded::Outcome forwarded_outcome(codec::Outcome outcome) {
  using Outcome = RemoteRecipients::Forwarded::Outcome;
  switch (outcome) {
    case codec::Outcome::kDelivered:
      return Outcome::kDelivered;
    case codec::Outcome::kFailed:
      return Outcome::kFailed;
    case codec::Outcome::kNotFound:
      break;
  }
  return Outcome::kUnknown;
}

// The failure a sender's session prints for a forward left unanswered: it
// names the limit that actually applied.
const std::string& no_answer_text() {
  static const std::string text = [] {
    auto limit = kRemoteAnswerLimit.count();
    return "cluster: no answer from the recipient's node within " + std::to_string(limit) +
           (limit == 1 ? " second" : " seconds");
  }();
  return text;
}

std::string random_node_id() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    auto now = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  }
  return codec::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string status_text(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  if (last != nullptr && *last != '\0') return last;
  return natsStatus_GetText(s);
}

}  // namespace

struct Cluster::Impl {
  // A name this node holds: the registration's number, and the bucket
  // revision of its claim once the bucket has acknowledged it. A claim by
  // another node at a higher revision is newer and wins. (The bucket keeps
  // one revision per key, so a watcher may skip revisions that were
  // overwritten at once: the rule must not rely on seeing each one.)
  struct Held {
    uint64_t seq = 0;
    uint64_t revision = 0;      // 0 while the claim is on its way
    uint64_t newest_other = 0;  // highest revision of another node's claim meanwhile
    std::weak_ptr<WebSocketConnection> connection;
    uint32_t lane = 0;  // the event loop that serves the connection
  };
  // The latest claim under a key, as the bucket has it.
  struct ViewEntry {
    std::string node;
    uint64_t seq = 0;
    uint64_t revision = 0;  // 0 for a claim kept over from before a rebuild
    std::string name;
    uint32_t lane = 0;
    // A claim the bucket no longer had when the view was rebuilt (its store
    // lost): kept until then, for its owner to claim the name again.
    Clock::time_point kept_until{};
  };
  struct Op {
    enum class Kind { kPut, kDelete };
    Kind kind;
    std::string key;
    std::string value;  // for kPut
    uint64_t revision;  // for kDelete: only if the key is still at it
    std::string name;   // for kPut
    uint64_t seq;       // for kPut
    uint64_t view_generation = 0;  // for kDelete: the connection its revision is from
  };
  // One per event loop: the loop's own NATS connection, which the loop
  // polls itself (no client threads), the batches on their way out, and the
  // forwards it waits for. Messages for the names this loop serves are
  // addressed to this lane, so they are read, written to their recipients
  // and answered on this loop, with no thread to wake in between. Everything
  // but the constants is touched on the loop's thread only.
  struct Lane {
    struct Waiting {
      // Resumes the waiting session, right where the answer is read.
      asio::any_completion_handler<void()> resume;
      std::optional<codec::Answer>* answer;  // in the session's frame
      uint64_t batch;
      Clock::time_point deadline;
    };
    struct Outgoing {
      std::string node;
      uint32_t lane = 0;
      std::string bytes;
      uint64_t batch = 0;
      size_t count = 0;
    };
    struct AnswersOut {
      std::string subject;
      std::string bytes;
      size_t count = 0;
    };

    Impl* owner = nullptr;
    uint32_t index = 0;
    asio::io_context* loop = nullptr;
    natsConnection* conn = nullptr;
    std::string inbox;           // "<inbox>.<lane>"
    std::string answer_subject;  // "<inbox>.a": where the answers come
    natsSubscription* deliveries_in = nullptr;  // read on this loop
    natsSubscription* answers_in = nullptr;     // likewise
    // Each batch names "<inbox>.r.<batch>" as its reply subject, where only
    // NATS itself answers: when nobody subscribes to the destination (its
    // node is gone). The client hides which batch such a reply is for from
    // a subscription read on the loop, so this one has a callback.
    natsSubscription* gone_in = nullptr;

    // The connection's socket as this loop polls it: a duplicate of the
    // client's descriptor, since the client closes its own when it
    // reconnects and the number may be reused at once by anyone.
    std::optional<asio::posix::stream_descriptor> socket;
    uint64_t socket_generation = 0;  // waits for an older socket are stale
    bool read_armed = false;
    bool write_armed = false;
    bool write_posted = false;
    bool want_write = false;  // the client has bytes to send

    std::unordered_map<uint64_t, Waiting> waiting;
    uint64_t next_id = 0;
    uint64_t next_batch = 0;
    std::vector<Outgoing> deliveries;  // one per destination lane
    std::vector<AnswersOut> answers;   // one per asking lane
    bool flush_posted = false;
    // Ends the waits that reach kRemoteAnswerLimit; runs while any wait.
    std::optional<asio::steady_timer> sweep;
    bool sweep_armed = false;
    // Received messages not yet handed back to the client.
    std::vector<natsMsg*> spent;
    size_t spent_bytes = 0;
    std::optional<asio::steady_timer> spent_timer;
    bool spent_timer_armed = false;

    // --- the client's event-loop hooks (any thread) ---
    static natsStatus ev_attach(void** user_data, void* loop, natsConnection*, natsSock sock) {
      auto* lane = static_cast<Lane*>(loop);
      *user_data = lane;
      int fd = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return NATS_SYS_ERROR;
      auto run = [lane, fd] { lane->use_socket(fd); };
      asio::post(*lane->loop, run);
      return NATS_OK;
    }
    static natsStatus ev_read(void* user_data, bool add) {
      auto* lane = static_cast<Lane*>(user_data);
      // Reading starts with each attach; a removal means the socket is done.
      if (!add) {
        auto run = [lane] { lane->drop_socket(); };
        asio::post(*lane->loop, run);
      }
      return NATS_OK;
    }
    static natsStatus ev_write(void* user_data, bool add) {
      auto* lane = static_cast<Lane*>(user_data);
      if (lane->loop->get_executor().running_in_this_thread()) {
        // Called inside a publish or a write on this loop: the client's
        // lock is held, so the write itself comes after this handler, and
        // takes everything this turn publishes in one system call.
        lane->want_write = add;
        if (add) lane->schedule_write();
      } else if (add) {
        // (A removal from elsewhere is never needed: a write that finds
        // nothing to send removes itself on this loop.)
        auto run = [lane] {
          lane->want_write = true;
          lane->schedule_write();
        };
        asio::post(*lane->loop, run);
      }
      return NATS_OK;
    }
    static natsStatus ev_detach(void* user_data) {
      auto* lane = static_cast<Lane*>(user_data);
      auto run = [lane] { lane->drop_socket(); };
      asio::post(*lane->loop, run);
      return NATS_OK;
    }

    // --- polling (on the loop) ---
    void use_socket(int fd) {
      drop_socket();
      try {
        socket.emplace(*loop, fd);
      } catch (const std::exception&) {
        ::close(fd);
        return;
      }
      // Batches are small and each waits for an answer: never hold one back
      // for a larger segment.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      arm_read();
      if (want_write) schedule_write();
    }
    void drop_socket() {
      ++socket_generation;
      read_armed = false;
      write_armed = false;
      if (!socket) return;
      boost::system::error_code ignored;
      socket->close(ignored);
      socket.reset();
    }
    // Runs `then` once the socket is ready for `what`; `armed` says a wait
    // is on. A wait on a socket since dropped does nothing.
    void wait_socket(asio::posix::stream_descriptor::wait_type what, bool Lane::*armed,
                     void (Lane::*then)()) {
      if (!socket || this->*armed) return;
      this->*armed = true;
      auto ready = [this, armed, then, generation = socket_generation](boost::system::error_code ec) {
        if (generation != socket_generation) return;
        this->*armed = false;
        if (!ec) (this->*then)();
      };
      socket->async_wait(what, ready);
    }
    void arm_read() {
      wait_socket(asio::posix::stream_descriptor::wait_read, &Lane::read_armed, &Lane::on_readable);
    }
    void on_readable() {
      for (int round = 0; round < kMaxReadRounds; ++round) {
        natsConnection_ProcessReadEvent(conn);
        take_incoming();
        if (!socket) return;
        // The poller reports edges only: read on while the socket has bytes.
        int unread = 0;
        if (::ioctl(socket->native_handle(), FIONREAD, &unread) != 0 || unread <= 0) {
          arm_read();
          return;
        }
      }
      auto more = [this, generation = socket_generation] {
        if (generation == socket_generation && socket) on_readable();
      };
      asio::post(*loop, more);
    }
    void schedule_write() {
      if (write_posted) return;
      write_posted = true;
      auto run = [this] {
        write_posted = false;
        write_now();
      };
      asio::post(*loop, run);
    }
    void write_now() {
      if (!want_write || !socket) return;
      natsConnection_ProcessWriteEvent(conn);  // clears want_write once all is sent
      if (want_write) {
        wait_socket(asio::posix::stream_descriptor::wait_write, &Lane::write_armed,
                    &Lane::write_now);
      }
    }

    // What the client has parsed from the socket.
    void take_incoming() {
      take_all(deliveries_in, &Lane::take_deliveries);
      take_all(answers_in, &Lane::take_answers);
    }
    void take_all(natsSubscription* sub, void (Lane::*take)(natsMsg*)) {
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
    void done_with(natsMsg* msg) {
      spent_bytes += static_cast<size_t>(natsMsg_GetDataLength(msg));
      spent.push_back(msg);
      if (spent.size() >= kMaxSpentMessages || spent_bytes >= kMaxSpentBytes) {
        release_spent();
        return;
      }
      if (spent_timer_armed) return;
      spent_timer_armed = true;
      if (!spent_timer) spent_timer.emplace(*loop);
      spent_timer->expires_after(kSpentDelay);
      auto run = [this](boost::system::error_code) {
        spent_timer_armed = false;
        release_spent();
      };
      spent_timer->async_wait(run);
    }
    void release_spent() {
      for (natsMsg* msg : spent) natsMsg_Destroy(msg);
      spent.clear();
      spent_bytes = 0;
    }

    // --- the sending side ---
    // Adds a delivery to the destination lane's batch; returns the batch's
    // number.
    uint64_t add_delivery(std::string_view node, uint32_t to_lane, uint64_t id,
                          const codec::Delivery& d) {
      Outgoing* out = nullptr;
      for (Outgoing& o : deliveries) {
        if (o.lane == to_lane && o.node == node) out = &o;
      }
      if (out != nullptr && out->bytes.size() >= kMaxBatchBytes) {
        publish(*out);
        deliveries.erase(deliveries.begin() + (out - deliveries.data()));
        out = nullptr;
      }
      if (out == nullptr) {
        out = &deliveries.emplace_back();
        out->node = node;
        out->lane = to_lane;
        out->batch = ++next_batch;
        codec::begin_delivery_batch(out->bytes, answer_subject);
      }
      codec::append_delivery(out->bytes, id, d);
      uint64_t batch = out->batch;
      if (++out->count >= kEarlyBatchMessages) {
        publish(*out);
        deliveries.erase(deliveries.begin() + (out - deliveries.data()));
        if (want_write) write_now();
        return batch;
      }
      schedule_flush();
      return batch;
    }

    void add_answer(std::string_view subject, uint64_t id, codec::Outcome outcome,
                    std::string_view text) {
      AnswersOut* out = nullptr;
      for (AnswersOut& a : answers) {
        if (a.subject == subject) out = &a;
      }
      if (out == nullptr) {
        out = &answers.emplace_back();
        out->subject = subject;
      }
      codec::append_answer(out->bytes, id, outcome, text);
      if (++out->count >= kEarlyBatchMessages || out->bytes.size() >= kMaxBatchBytes) {
        publish_answers(conn, out->subject, out->bytes);
        out->bytes.clear();
        out->count = 0;
        if (want_write) write_now();
      }
      schedule_flush();
    }

    // What the sessions of this turn have queued goes out once the loop has
    // run the handlers ready now: one NATS message per destination lane and
    // per asker.
    void schedule_flush() {
      if (flush_posted) return;
      flush_posted = true;
      auto run = [this] { flush(); };
      asio::post(*loop, run);
    }

    void flush() {
      flush_posted = false;
      for (Outgoing& o : deliveries) publish(o);
      deliveries.clear();
      for (AnswersOut& a : answers) {
        if (!a.bytes.empty()) publish_answers(conn, a.subject, a.bytes);
      }
      answers.clear();
      // Everything of this turn is in the client's buffer: one system call.
      if (want_write) write_now();
    }

    void publish(Outgoing& o) {
      char digits[24];
      std::string subject = delivery_subject(o.node, o.lane);
      std::string reply = inbox;
      reply.append(".r.");
      reply.append(digits, std::to_chars(digits, digits + sizeof digits, o.batch).ptr);
      natsStatus s = natsConnection_PublishRequest(
          conn, subject.c_str(), reply.c_str(), o.bytes.data(), static_cast<int>(o.bytes.size()));
      if (s != NATS_OK) {
        finish_batch(o.batch, {codec::Outcome::kFailed,
                               std::string("cluster: cannot send to the recipient's node: ") +
                                   natsStatus_GetText(s)});
      }
    }

    // Ends a wait: with the answer, or without one (the time limit).
    void finish(uint64_t id, std::optional<codec::Answer> answer) {
      auto it = waiting.find(id);
      if (it == waiting.end()) return;  // came after the time limit
      asio::any_completion_handler<void()> resume = std::move(it->second.resume);
      *it->second.answer = std::move(answer);
      waiting.erase(it);
      // The session goes on in a handler of its own, once this loop has
      // taken in all that NATS brought; the next messages of all the
      // sessions answered then go out together, one batch per destination.
      asio::post(*loop, std::move(resume));
    }
    void finish_batch(uint64_t batch, const codec::Answer& answer) {
      std::vector<uint64_t> ids;
      for (auto& [id, w] : waiting) {
        if (w.batch == batch) ids.push_back(id);
      }
      for (uint64_t id : ids) finish(id, answer);
    }
    void wait_for_answer(uint64_t id, uint64_t batch, std::optional<codec::Answer>* answer,
                         asio::any_completion_handler<void()> resume) {
      waiting.emplace(id,
                      Waiting{std::move(resume), answer, batch, Clock::now() + kRemoteAnswerLimit});
      arm_sweep();
    }
    void arm_sweep() {
      if (sweep_armed) return;
      sweep_armed = true;
      if (!sweep) sweep.emplace(*loop);
      sweep->expires_after(kSweepInterval);
      auto run = [this](boost::system::error_code) { on_sweep(); };
      sweep->async_wait(run);
    }
    void on_sweep() {
      sweep_armed = false;
      Clock::time_point now = Clock::now();
      std::vector<uint64_t> late;
      for (auto& [id, w] : waiting) {
        if (w.deadline <= now) late.push_back(id);
      }
      for (uint64_t id : late) finish(id, std::nullopt);
      if (!waiting.empty()) arm_sweep();
    }

    // An answer batch, or NATS's word that the destination is gone.
    void take_answers(natsMsg* msg) {
      if (natsMsg_IsNoResponders(msg)) {
        std::string_view subject = natsMsg_GetSubject(msg);
        uint64_t batch = 0;
        if (subject.size() > inbox.size() + 3) {
          std::string_view digits = subject.substr(inbox.size() + 3);
          std::from_chars(digits.data(), digits.data() + digits.size(), batch);
        }
        // The owner's node is gone and NATS knows it already.
        if (batch != 0) finish_batch(batch, {codec::Outcome::kNotFound, {}});
        return;
      }
      std::string_view bytes(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
      uint64_t id = 0;
      codec::AnswerView answer;
      while (!bytes.empty() && codec::take_answer(bytes, id, answer)) {
        finish(id, codec::Answer{answer.outcome, std::string(answer.failure_text)});
      }
    }

    // The client's thread, for a reply of NATS's own: on to the loop.
    static void on_gone(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
      auto* lane = static_cast<Lane*>(closure);
      auto take = [lane, msg] {
        lane->take_answers(msg);
        natsMsg_Destroy(msg);
      };
      asio::post(*lane->loop, take);
    }

    // --- the receiving side ---
    // A batch from another node's lane. Recipients served by this loop are
    // written at once; a write that has to wait, or a recipient that lives
    // on another loop (a claim on its way), goes on in a task of its own.
    // Every message is answered only after its write, so the sender's next
    // message cannot overtake it.
    void take_deliveries(natsMsg* msg) {
      std::string_view bytes(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
      std::string_view subject;
      if (!codec::take_delivery_batch_header(bytes, subject)) return;
      std::shared_ptr<const std::string> kept_subject;  // made for the first write that waits
      thread_local std::string envelope;
      uint64_t id = 0;
      codec::Delivery d;
      while (!bytes.empty() && codec::take_delivery(bytes, id, d)) {
        std::shared_ptr<WebSocketConnection> recipient = owner->registry->Lookup(d.recipient);
        if (!recipient) {
          add_answer(subject, id, codec::Outcome::kNotFound, {});
          continue;
        }
        envelope.clear();
        envelope.reserve(outgoing_envelope_size(d.msg_type, d.message, d.sender, d.recipient));
        append_outgoing_envelope(envelope, d.msg_type, d.message, d.sender, d.recipient);
        asio::any_io_executor ex = recipient->executor();
        Lane* home = owner->lane_for(ex);
        if (home == this) {
          auto deadline = WebSocketConnection::Clock::now() + kWriteTimeLimit;
          WriteQueue::Write write = recipient->write_text(envelope, deadline);
          if (write.done()) {
            answer_write(subject, id, write.result());
            continue;
          }
          if (!kept_subject) kept_subject = std::make_shared<const std::string>(subject);
          asio::co_spawn(*loop,
                         finish_remote(this, std::move(recipient), std::move(write), kept_subject, id),
                         asio::detached);
          continue;
        }
        if (!kept_subject) kept_subject = std::make_shared<const std::string>(subject);
        // The answer goes from the lane of the loop the write runs on.
        if (home == nullptr) {
          home = this;
          ex = loop->get_executor();
        }
        asio::co_spawn(ex, write_remote(home, std::move(recipient), envelope, kept_subject, id),
                       asio::detached);
      }
    }

    // Writes a message from another node exactly as Send_message would, but
    // leaves the console to the sender's node, which reports the outcome.
    static asio::awaitable<void> write_remote(Lane* lane, std::shared_ptr<WebSocketConnection> to,
                                              std::string envelope,
                                              std::shared_ptr<const std::string> subject,
                                              uint64_t id) {
      auto deadline = WebSocketConnection::Clock::now() + kWriteTimeLimit;
      WriteQueue::Write write = to->write_text(envelope, deadline);
      WriteResult result = write.done() ? write.result() : co_await write.finish();
      lane->answer_write(*subject, id, result);
    }
    // `to` is kept alive until the write is finished.
    static asio::awaitable<void> finish_remote(Lane* lane, std::shared_ptr<WebSocketConnection> to,
                                               WriteQueue::Write write,
                                               std::shared_ptr<const std::string> subject,
                                               uint64_t id) {
      WriteResult result = co_await write.finish();
      lane->answer_write(*subject, id, result);
    }
    void answer_write(std::string_view subject, uint64_t id, const WriteResult& result) {
      add_answer(subject, id, result.ok() ? codec::Outcome::kDelivered : codec::Outcome::kFailed,
                 result.failure_text());
    }
  };
  struct Lost {
    std::string name;
    std::weak_ptr<WebSocketConnection> connection;
  };

  std::string node_id = random_node_id();
  ConnectionRegistry* registry = nullptr;  // this node's names
  std::string urls;
  std::vector<std::string> servers;
  natsOptions* options = nullptr;
  natsConnection* nc = nullptr;
  natsSubscription* heartbeat_sub = nullptr;
  jsCtx* js = nullptr;        // for acknowledged claims
  std::string answer_prefix;  // "<inbox>."

  std::atomic<bool> connected{false};
  std::atomic<uint64_t> generation{0};  // bumped on every (re)connection
  std::atomic<bool> stopping{false};
  std::atomic<bool> loss_reported{false};

  // Everything below up to the lanes. Shared by the sessions that look up
  // where a name lives.
  mutable std::shared_mutex mutex;
  std::condition_variable_any wake;
  std::unordered_map<std::string, Held> held;        // by name
  std::unordered_map<std::string, ViewEntry> view;   // by key
  std::unordered_map<std::string, size_t> per_node;  // names per owner in view
  std::unordered_map<std::string, Clock::time_point> last_seen;
  std::unordered_map<std::string, Clock::time_point> cleaned;  // dead node -> when
  // The connection the view was last read afresh on. A conditional delete
  // made from an older view goes unsent: after a store loss the revisions
  // start again from 1, and an old number could match someone's new claim.
  uint64_t view_generation = 0;
  Clock::time_point connected_since = Clock::now();
  std::deque<Op> ops;
  uint64_t next_seq = 0;
  bool heartbeat_now = true;
  Clock::time_point last_heartbeat{};

  // Made once, before the loops run; read-only afterwards.
  std::vector<std::unique_ptr<Lane>> lanes;
  std::unordered_map<asio::execution_context*, Lane*> lane_by_context;
  std::atomic<bool> lanes_attached{false};
  // The main connection's generation for which every lane's subscriptions
  // are known to be in place at the server (mutex held). Until then this
  // node neither claims names nor says it is alive, so nobody sends it
  // messages that would find no subscriber.
  uint64_t lanes_ready_for = 0;

  // The lane of the loop that runs `ex`; null for a loop the cluster was
  // not told of.
  Lane* lane_for(const asio::any_io_executor& ex) {
    auto it = lane_by_context.find(&asio::query(ex, asio::execution::context));
    return it == lane_by_context.end() ? nullptr : it->second;
  }
  uint32_t lane_index_of(const std::weak_ptr<WebSocketConnection>& connection) {
    auto c = connection.lock();
    Lane* lane = c ? lane_for(c->executor()) : nullptr;
    return lane ? lane->index : 0;
  }

  natsOptions* make_options() const {
    std::vector<const char*> server_ptrs;
    for (const auto& server : servers) server_ptrs.push_back(server.c_str());
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetServers(o, server_ptrs.data(), static_cast<int>(server_ptrs.size()));
    natsOptions_SetName(o, ("chat-relay " + node_id).c_str());
    natsOptions_SetTimeout(o, kConnectTimeoutMs);
    natsOptions_SetAllowReconnect(o, true);
    natsOptions_SetMaxReconnect(o, -1);
    natsOptions_SetReconnectWait(o, kReconnectWaitMs);
    // The client would hold each publish for about a millisecond to gather
    // more; cross-node messages are gathered per event-loop turn already
    // (Lane), so every batch goes out at once.
    natsOptions_SetSendAsap(o, true);
    return o;
  }

  static std::string delivery_subject(std::string_view node, uint32_t lane) {
    std::string subject(kNodeSubjectPrefix);
    subject += node;
    subject.push_back('.');
    char digits[16];
    subject.append(digits, std::to_chars(digits, digits + sizeof digits, lane).ptr);
    return subject;
  }

  static void publish_answers(natsConnection* conn, const std::string& subject,
                              const std::string& bytes) {
    natsConnection_Publish(conn, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
  }

  std::thread watch_thread;
  std::thread work_thread;

  // --- liveness (mutex held) ---
  // Heard lately, and since this node's own (re)connection: until a node has
  // spoken on the new connection its subscriptions may not be back, and a
  // message for it would find nobody listening.
  bool live(const std::string& node, Clock::time_point now) const {
    if (node == node_id) return true;
    auto it = last_seen.find(node);
    return it != last_seen.end() && now - it->second < kNodeTimeout &&
           it->second >= connected_since;
  }
  // Not heard for a whole timeout although we have been connected that long.
  bool known_dead(const std::string& node, Clock::time_point now) const {
    return !live(node, now) && now - connected_since >= kNodeTimeout;
  }

  // --- queued bucket writes (mutex held) ---
  void queue_put(std::string_view name, uint64_t seq, uint32_t lane) {
    ops.push_back({Op::Kind::kPut, codec::name_key(name),
                   codec::encode_claim(node_id, seq, lane, name), 0, std::string(name), seq});
    wake.notify_one();
  }
  void queue_delete(std::string key, uint64_t revision) {
    if (revision == 0) return;
    ops.push_back({Op::Kind::kDelete, std::move(key), {}, revision, {}, 0, view_generation});
    wake.notify_one();
  }

  void view_erase(std::unordered_map<std::string, ViewEntry>::iterator it) {
    auto counted = per_node.find(it->second.node);
    if (counted != per_node.end() && --counted->second == 0) per_node.erase(counted);
    view.erase(it);
  }

  // Applies one bucket change to the view and to what this node holds.
  void apply(std::string_view key, kvOperation op, std::string_view value, uint64_t revision,
             std::vector<Lost>& lost) {
    auto it = view.find(std::string(key));
    std::string name;
    if (it != view.end()) {
      name = it->second.name;
      view_erase(it);
    }
    if (op != kvOp_Put) {
      // Someone took this node's claim away (a node that thought us dead):
      // claim the name again, as a new registration would.
      if (name.empty() && key.starts_with('n')) {
        if (auto decoded = codec::hex_decode(key.substr(1))) name = std::move(*decoded);
      }
      auto h = held.find(name);
      if (h != held.end() && h->second.revision != 0 && revision > h->second.revision) {
        h->second.revision = 0;
        queue_put(name, h->second.seq, h->second.lane);
      }
      return;
    }
    std::optional<codec::Claim> claim = codec::decode_claim(value);
    if (!claim) return;
    auto h = held.find(claim->name);
    if (claim->node == node_id) {
      if (h == held.end()) {
        // A claim of a registration that has ended meanwhile.
        queue_delete(std::string(key), revision);
      }
    } else if (h != held.end()) {
      if (h->second.revision == 0) {
        h->second.newest_other = std::max(h->second.newest_other, revision);
      } else if (revision > h->second.revision) {
        // The other node's registration is newer.
        lost.push_back({h->first, h->second.connection});
        held.erase(h);
      }
    }
    per_node[claim->node]++;
    view.emplace(std::string(key),
                 ViewEntry{std::move(claim->node), claim->seq, revision, std::move(claim->name),
                           claim->lane});
  }

  // After a fresh read of the whole bucket (start or reconnection): the view
  // is what the bucket holds; names this node holds and whose claims are
  // missing are claimed again, claims of names it no longer holds go.
  void reconcile(std::vector<Lost>& lost) {
    for (auto h = held.begin(); h != held.end();) {
      auto v = view.find(codec::name_key(h->first));
      if (v != view.end() && v->second.node == node_id && v->second.seq == h->second.seq) {
        h->second.revision = v->second.revision;
      } else if (v != view.end() && v->second.node != node_id && h->second.revision != 0 &&
                 v->second.revision > h->second.revision) {
        lost.push_back({h->first, h->second.connection});
        h = held.erase(h);
        continue;
      } else if (h->second.revision != 0 || v == view.end() || v->second.node != node_id) {
        // Missing (a lost store, or registered while NATS was away): this
        // registration is the newest one.
        h->second.revision = 0;
        h->second.newest_other = 0;
        queue_put(h->first, h->second.seq, h->second.lane);
      }
      ++h;
    }
    for (auto& [key, entry] : view) {
      if (entry.node == node_id && !held.contains(entry.name)) queue_delete(key, entry.revision);
    }
  }

  void forget(std::vector<Lost>& lost) {
    for (Lost& l : lost) {
      if (auto connection = l.connection.lock()) registry->Forget(l.name, connection.get());
    }
    lost.clear();
  }

  // --- the thread that follows the bucket ---
  void watch_loop() {
    kvStore* kv = nullptr;
    kvWatcher* watcher = nullptr;
    jsCtx* js = nullptr;
    uint64_t built_for = 0;
    bool replaying = false;
    std::unordered_map<std::string, ViewEntry> fresh;
    std::vector<Lost> lost;
    auto teardown = [&] {
      if (watcher) kvWatcher_Destroy(watcher);
      if (kv) kvStore_Destroy(kv);
      if (js) jsCtx_Destroy(js);
      watcher = nullptr;
      kv = nullptr;
      js = nullptr;
    };
    while (!stopping) {
      uint64_t gen = generation.load();
      if (gen != built_for || watcher == nullptr) {
        teardown();
        if (!connected || !open_bucket(js, kv, watcher)) {
          teardown();
          std::this_thread::sleep_for(kTick);
          continue;
        }
        built_for = gen;
        replaying = true;
        fresh.clear();
      }
      kvEntry* entry = nullptr;
      natsStatus s = kvWatcher_Next(&entry, watcher, kTick.count());
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK) {
        teardown();
        std::this_thread::sleep_for(kTick);
        continue;
      }
      std::lock_guard lock(mutex);
      if (entry == nullptr) {
        // The initial values are all in: swap the view in whole. Other
        // nodes' claims that the bucket lost (a restart without its store)
        // stay a little while, so that their names do not vanish before
        // their nodes have claimed them again.
        replaying = false;
        Clock::time_point now = Clock::now();
        for (auto& [key, old] : view) {
          if (old.node == node_id || fresh.contains(key)) continue;
          if (old.kept_until != Clock::time_point{} && old.kept_until <= now) continue;
          old.revision = 0;
          if (old.kept_until == Clock::time_point{}) old.kept_until = now + kRebuildGrace;
          fresh.emplace(key, std::move(old));
        }
        view.swap(fresh);
        fresh.clear();
        view_generation = built_for;
        per_node.clear();
        for (auto& [key, v] : view) per_node[v.node]++;
        reconcile(lost);
      } else if (replaying) {
        std::string_view key = kvEntry_Key(entry);
        if (kvEntry_Operation(entry) == kvOp_Put) {
          std::string_view value(static_cast<const char*>(kvEntry_Value(entry)),
                                 static_cast<size_t>(kvEntry_ValueLen(entry)));
          if (auto claim = codec::decode_claim(value)) {
            fresh[std::string(key)] = ViewEntry{std::move(claim->node), claim->seq,
                                                kvEntry_Revision(entry), std::move(claim->name),
                                                claim->lane};
          }
        } else {
          fresh.erase(std::string(key));
        }
      } else {
        std::string_view value(static_cast<const char*>(kvEntry_Value(entry)),
                               static_cast<size_t>(kvEntry_ValueLen(entry)));
        apply(kvEntry_Key(entry), kvEntry_Operation(entry), value, kvEntry_Revision(entry), lost);
      }
      if (entry) kvEntry_Destroy(entry);
      if (!lost.empty()) {
        // Never call the registry with our lock held: its hooks take it.
        mutex.unlock();
        forget(lost);
        mutex.lock();
      }
    }
    teardown();
  }

  bool open_bucket(jsCtx*& js, kvStore*& kv, kvWatcher*& watcher) {
    if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) return false;
    natsStatus s = js_KeyValue(&kv, js, kBucket);
    if (s != NATS_OK) {
      kvConfig config;
      kvConfig_Init(&config);
      config.Bucket = kBucket;
      config.History = 1;
      s = js_CreateKeyValue(&kv, js, &config);
      // Another node may have created it at the same moment.
      if (s != NATS_OK) s = js_KeyValue(&kv, js, kBucket);
      if (s != NATS_OK) return false;
    }
    return kvStore_WatchAll(&watcher, kv, nullptr) == NATS_OK;
  }

  // --- the thread that writes: claims, releases, heartbeats, clean-up ---
  void work_loop() {
    std::vector<Op> retry;
    std::unique_lock lock(mutex);
    while (!stopping) {
      wake.wait_for(lock, kTick, [&] { return stopping || !ops.empty() || heartbeat_now; });
      if (stopping) break;
      if (connected && lanes_ready_for != generation.load()) {
        // (Re)connected: first make sure the server has every lane's
        // subscriptions (a round trip on each lane's connection, which its
        // loop answers); claims and heartbeats wait until then.
        uint64_t gen = generation.load();
        bool ready = lanes_attached;
        lock.unlock();
        for (size_t i = 0; ready && i < lanes.size(); ++i) {
          if (lanes[i]->conn != nullptr &&
              natsConnection_FlushTimeout(lanes[i]->conn, kConnectTimeoutMs) != NATS_OK) {
            ready = false;
          }
        }
        lock.lock();
        if (!ready) {
          wake.wait_for(lock, kTick, [&] { return stopping.load(); });
          continue;
        }
        lanes_ready_for = gen;
        heartbeat_now = true;
      }
      std::deque<Op> batch;
      batch.swap(ops);
      Clock::time_point now = Clock::now();
      bool beat = heartbeat_now || now - last_heartbeat >= kHeartbeatInterval;
      if (beat) {
        heartbeat_now = false;
        last_heartbeat = now;
      }
      if (beat) {
        for (auto it = view.begin(); it != view.end();) {
          auto next = std::next(it);
          if (it->second.kept_until != Clock::time_point{} && it->second.kept_until <= now) {
            view_erase(it);
          }
          it = next;
        }
        clean_up_dead(now);
        for (Op& op : retry) {
          auto h = held.find(op.name);
          if (h != held.end() && h->second.seq == op.seq && h->second.revision == 0) {
            ops.push_back(std::move(op));
          }
        }
        retry.clear();
      }
      lock.unlock();
      if (connected) {
        if (beat) natsConnection_PublishString(nc, kHeartbeatSubject, node_id.c_str());
        for (Op& op : batch) {
          if (op.kind == Op::Kind::kDelete && op.view_generation != generation.load()) continue;
          uint64_t revision = write(op);
          if (op.kind != Op::Kind::kPut) continue;
          if (revision != 0) {
            claimed(op, revision);
          } else {
            // Not acknowledged (the bucket not there yet, a time-out): try
            // again at the next beat.
            retry.push_back(std::move(op));
          }
        }
      }
      // While NATS is away the writes are dropped: the next connection reads
      // the bucket afresh and reconcile() redoes what is missing.
      lock.lock();
    }
  }

  // Returns the revision of an acknowledged claim, else 0.
  uint64_t write(const Op& op) {
    std::string subject(kKeySubjectPrefix);
    subject += op.key;
    if (op.kind == Op::Kind::kPut) {
      jsPubAck* ack = nullptr;
      natsStatus s = js_Publish(&ack, js, subject.c_str(), op.value.data(),
                                static_cast<int>(op.value.size()), nullptr, nullptr);
      uint64_t revision = s == NATS_OK && ack != nullptr ? ack->Sequence : 0;
      if (ack) jsPubAck_Destroy(ack);
      return revision;
    }
    natsMsg* msg = nullptr;
    if (natsMsg_Create(&msg, subject.c_str(), nullptr, nullptr, 0) != NATS_OK) return 0;
    char digits[24];
    *std::to_chars(digits, digits + sizeof digits - 1, op.revision).ptr = '\0';
    natsMsgHeader_Set(msg, "KV-Operation", "DEL");
    // Conditional: a newer claim by anyone stays.
    natsMsgHeader_Set(msg, "Nats-Expected-Last-Subject-Sequence", digits);
    natsConnection_PublishMsg(nc, msg);
    natsMsg_Destroy(msg);
    return 0;
  }

  // The bucket has acknowledged a claim at `revision`.
  void claimed(const Op& op, uint64_t revision) {
    std::vector<Lost> lost;
    {
      std::lock_guard lock(mutex);
      auto h = held.find(op.name);
      if (h == held.end()) {
        // Released while the claim was on its way.
        queue_delete(op.key, revision);
      } else if (h->second.seq == op.seq) {
        if (h->second.newest_other > revision) {
          lost.push_back({h->first, h->second.connection});
          held.erase(h);
        } else {
          h->second.revision = revision;
        }
      }
    }
    forget(lost);
  }

  // The live node with the smallest id removes the claims of dead nodes, so
  // that the bucket does not keep them for ever (mutex held).
  void clean_up_dead(Clock::time_point now) {
    for (auto it = last_seen.begin(); it != last_seen.end();) {
      if (now - it->second >= kNodeTimeout * 4) {
        it = last_seen.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [node, seen] : last_seen) {
      if (node < node_id && live(node, now)) return;
    }
    std::erase_if(cleaned, [&](const auto& item) { return !per_node.contains(item.first); });
    for (const auto& [node, n] : per_node) {
      if (node == node_id || !known_dead(node, now)) continue;
      auto done = cleaned.find(node);
      if (done != cleaned.end() && now - done->second < kNodeTimeout) continue;
      cleaned[node] = now;
      for (const auto& [key, entry] : view) {
        if (entry.node == node) queue_delete(key, entry.revision);
      }
    }
  }

  // --- NATS callbacks (the client's threads) ---
  static void on_heartbeat(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    std::string node(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    if (node == self->node_id) return;
    std::lock_guard lock(self->mutex);
    Clock::time_point now = Clock::now();
    bool was_live = self->live(node, now);
    self->last_seen.insert_or_assign(node, now);
    // A newcomer (or a node back after a reconnection) learns of this node at
    // once, not a beat later, so that its count is right from the start;
    // each node answers each such node once.
    if (!was_live) {
      self->heartbeat_now = true;
      self->wake.notify_one();
    }
  }

  static void on_data_connected(natsConnection*, void*) {}

  static void on_connected(natsConnection*, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    {
      std::lock_guard lock(self->mutex);
      self->connected_since = Clock::now();
      self->heartbeat_now = true;
      self->wake.notify_one();
    }
    self->connected = true;
    self->generation++;
    if (self->loss_reported.exchange(false)) {
      console::log_error({"cluster: NATS connection is back; rebuilding the cluster view"});
    }
  }

  static void on_disconnected(natsConnection*, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    self->connected = false;
    if (self->stopping || self->loss_reported.exchange(true)) return;
    console::log_error(
        {"cluster: lost the NATS connection; serving local clients only, reconnecting in the "
         "background"});
  }
};

Cluster::Cluster(std::string_view urls, ConnectionRegistry& registry)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.registry = &registry;
  m.urls = std::string(urls);
  for (size_t start = 0; start <= urls.size();) {
    size_t comma = urls.find(',', start);
    if (comma == std::string_view::npos) comma = urls.size();
    std::string_view one = urls.substr(start, comma - start);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty()) m.servers.emplace_back(one);
    start = comma + 1;
  }
  m.options = m.make_options();
  natsOptions_SetRetryOnFailedConnect(m.options, true, &Impl::on_connected, &m);
  natsOptions_SetReconnectedCB(m.options, &Impl::on_connected, &m);
  natsOptions_SetDisconnectedCB(m.options, &Impl::on_disconnected, &m);

  natsStatus s = m.servers.empty() ? NATS_INVALID_ARG : natsConnection_Connect(&m.nc, m.options);
  if (s == NATS_OK) {
    m.connected = true;
    m.generation++;
  } else {
    m.loss_reported = true;
    console::log_error({"cluster: cannot reach NATS at ", m.urls, " (", status_text(s),
                        "); serving local clients only, reconnecting in the background"});
  }
  natsInbox* inbox = nullptr;
  natsInbox_Create(&inbox);
  m.answer_prefix = std::string(inbox) + ".";
  natsInbox_Destroy(inbox);
  // Without a connection object (a malformed URL) the node stays single.
  if (m.nc != nullptr) {
    natsConnection_JetStream(&m.js, m.nc, nullptr);
    natsConnection_Subscribe(&m.heartbeat_sub, m.nc, kHeartbeatSubject, &Impl::on_heartbeat, &m);
  }
  m.watch_thread = std::thread([&m] { m.watch_loop(); });
  m.work_thread = std::thread([&m] { m.work_loop(); });
}

void Cluster::attach_loops(const std::vector<asio::io_context*>& loops) {
  Impl& m = *impl_;
  if (m.nc == nullptr || !m.lanes.empty()) return;
  for (asio::io_context* loop : loops) {
    auto lane = std::make_unique<Impl::Lane>();
    lane->owner = &m;
    lane->index = static_cast<uint32_t>(m.lanes.size());
    lane->loop = loop;
    lane->inbox = m.answer_prefix + std::to_string(lane->index);
    lane->answer_subject = lane->inbox + ".a";
    m.lane_by_context[loop] = lane.get();
    m.lanes.push_back(std::move(lane));
  }
  // Each first connection attempt may take up to the connect time-out (a
  // server that does not answer): make them side by side, so the server
  // starts within one time-out whatever its number of loops.
  auto connect = [&m](Impl::Lane* lane) {
    natsOptions* o = m.make_options();
    natsOptions_SetEventLoop(o, lane, &Impl::Lane::ev_attach, &Impl::Lane::ev_read,
                             &Impl::Lane::ev_write, &Impl::Lane::ev_detach);
    natsOptions_SetIOBufSize(o, kReadBufferBytes);
    // These connect and reconnect on their own, quietly: the main connection
    // speaks for the node's state.
    natsOptions_SetRetryOnFailedConnect(o, true, &Impl::on_data_connected, nullptr);
    natsConnection* conn = nullptr;
    natsStatus s = natsConnection_Connect(&conn, o);
    natsOptions_Destroy(o);
    if (conn != nullptr && s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
      natsConnection_Destroy(conn);
      conn = nullptr;
    }
    lane->conn = conn;
    if (conn == nullptr) return;
    natsConnection_SubscribeSync(&lane->deliveries_in, conn,
                                 Impl::delivery_subject(m.node_id, lane->index).c_str());
    natsConnection_SubscribeSync(&lane->answers_in, conn, lane->answer_subject.c_str());
    natsConnection_Subscribe(&lane->gone_in, conn, (lane->inbox + ".r.*").c_str(),
                             &Impl::Lane::on_gone, lane);
  };
  std::vector<std::thread> connecting;
  for (auto& lane : m.lanes) {
    try {
      connecting.emplace_back(connect, lane.get());
    } catch (const std::system_error&) {
      connect(lane.get());  // no thread to spare: one after the other
    }
  }
  for (auto& t : connecting) t.join();
  std::lock_guard lock(m.mutex);
  m.lanes_attached = true;
  m.wake.notify_all();
}

Cluster::~Cluster() {
  Impl& m = *impl_;
  m.stopping = true;
  {
    std::lock_guard lock(m.mutex);
    m.wake.notify_all();
  }
  if (m.watch_thread.joinable()) m.watch_thread.join();
  if (m.work_thread.joinable()) m.work_thread.join();
  if (m.heartbeat_sub) natsSubscription_Destroy(m.heartbeat_sub);
  for (auto& lane : m.lanes) {
    if (lane->deliveries_in) natsSubscription_Destroy(lane->deliveries_in);
    if (lane->answers_in) natsSubscription_Destroy(lane->answers_in);
    if (lane->gone_in) natsSubscription_Destroy(lane->gone_in);
    if (lane->conn) natsConnection_Destroy(lane->conn);
  }
  if (m.js) jsCtx_Destroy(m.js);
  if (m.nc) natsConnection_Destroy(m.nc);
  if (m.options) natsOptions_Destroy(m.options);
}

void Cluster::on_register(std::string_view name,
                          const std::shared_ptr<WebSocketConnection>& connection) {
  Impl& m = *impl_;
  uint32_t lane = m.lane_index_of(connection);
  std::lock_guard lock(m.mutex);
  uint64_t seq = ++m.next_seq;
  m.held.insert_or_assign(std::string(name), Impl::Held{seq, 0, 0, std::move(connection), lane});
  m.queue_put(name, seq, lane);
}

void Cluster::on_unregister(std::string_view name, const WebSocketConnection* connection) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  auto it = m.held.find(std::string(name));
  if (it == m.held.end() || it->second.connection.lock().get() != connection) return;
  // A claim still on its way is deleted once acknowledged (see claimed).
  if (it->second.revision != 0) m.queue_delete(codec::name_key(name), it->second.revision);
  m.held.erase(it);
}

asio::awaitable<RemoteRecipients::Forwarded> Cluster::forward(std::string_view msg_type,
                                                              std::string_view message,
                                                              std::string_view sender,
                                                              std::string_view recipient) {
  Impl& m = *impl_;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Impl::Lane* here = m.lane_for(ex);
  if (here == nullptr || here->conn == nullptr) co_return Forwarded{};
  Impl::Lane& lane = *here;
  // Per thread and reused: used only before this coroutine first waits.
  thread_local std::string key;
  thread_local std::string node;
  codec::assign_name_key(key, recipient);
  uint32_t to_lane = 0;
  {
    std::shared_lock lock(m.mutex);
    if (!m.connected) co_return Forwarded{};
    auto it = m.view.find(key);
    if (it == m.view.end() || it->second.node == m.node_id || it->second.name != recipient ||
        m.known_dead(it->second.node, Clock::now())) {
      co_return Forwarded{};
    }
    node = it->second.node;
    to_lane = it->second.lane;
  }
  std::optional<codec::Answer> answer;
  uint64_t id = ++lane.next_id;
  uint64_t batch = lane.add_delivery(node, to_lane, id, {msg_type, message, sender, recipient});
  auto wait = [&lane, id, batch, &answer](asio::any_completion_handler<void()> resume) {
    lane.wait_for_answer(id, batch, &answer, std::move(resume));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(wait, asio::use_awaitable);
  if (!answer) {
    co_return Forwarded{Forwarded::Outcome::kFailed, no_answer_text()};
  }
  co_return Forwarded{forwarded_outcome(answer->outcome), std::move(answer->failure_text)};
}

size_t Cluster::count() const {
  size_t local = impl_->registry->Count();
  const Impl& m = *impl_;
  std::shared_lock lock(m.mutex);
  if (!m.connected) return local;
  Clock::time_point now = Clock::now();
  size_t remote = 0;
  for (const auto& [node, n] : m.per_node) {
    if (node != m.node_id && m.live(node, now)) remote += n;
  }
  return local + remote;
}


}  // namespace chat_relay
