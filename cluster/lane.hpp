// A lane is one event loop's share of the cluster: the loop's own NATS
// connection, which the loop polls itself (no client threads), the batches
// on their way out, and the messages it sent whose answers have not come. Messages for the names
// this loop serves are addressed to its lane, so they are read, written to
// their recipients and answered on this loop, with no thread to wake in
// between. Everything but the constants is touched on the loop's thread
// only, except connect(), round_trip() and close(), which the cluster calls
// before the loop runs, from its own thread, and after the loop ends.
#pragma once

#include <nats/nats.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cluster/codec.hpp"
#include "websocket/connection.hpp"

namespace chat_relay {

class ConnectionRegistry;
class Lanes;

// Messages of one sender that may be on their way to other nodes without an
// answer yet. Beyond this its session waits for answers before it reads the
// sender's next message: what a sender has in flight stays bounded in
// memory here and in the recipients' write queues there, and a sender
// whose recipient reads slowly is held back as it would be on one node.
inline constexpr uint32_t kMaxUnansweredPerSender = 256;

class Lane {
 public:
  using Clock = std::chrono::steady_clock;

  // `inbox` is this lane's own inbox subject; `lanes` the node's lanes, to
  // find the loop that serves a recipient; `registry` this node's names.
  Lane(Lanes& lanes, ConnectionRegistry& registry, uint32_t index, boost::asio::io_context& loop,
       std::string inbox);
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  uint32_t index() const { return index_; }
  // Whether the lane has a NATS connection (it may be reconnecting).
  bool connected() const { return conn_ != nullptr; }

  // Connects with `options` (which the caller still owns) in the loop's
  // polling mode and subscribes to the deliveries for this lane of node
  // `node_id` and to the answers for this lane. Blocks for one connection
  // attempt at most; a lane without a connection forwards nothing.
  void connect(natsOptions* options, std::string_view node_id);
  // A round trip with the server on this lane's connection, which the
  // loop answers: afterwards the server has the lane's subscriptions. True
  // for a lane without a connection.
  bool round_trip(int64_t timeout_ms);
  // Drops the subscriptions and the connection; the loop must not run.
  void close();

  // Queues a message of `from` for event loop `to_lane` of `node` (on this
  // loop). Its outcome is printed when its answer comes. True when `from`
  // has kMaxUnansweredPerSender messages unanswered now.
  bool send(const WebSocketConnection* from, std::string_view node, uint32_t to_lane,
            const cluster_codec::Delivery& delivery);
  // Completes once `from` has fewer than kMaxUnansweredPerSender messages
  // unanswered.
  boost::asio::awaitable<void> room(const WebSocketConnection* from);

 private:
  // A message sent whose answer has not come.
  struct Unanswered {
    uint64_t batch = 0;
    const WebSocketConnection* from = nullptr;  // only compared: it may be gone
    uint32_t destination = 0;                   // in destinations_
    std::string recipient;                      // for "doesnt exist"
    // Once its node is found lost: the socket's byte count that includes
    // it, to be acknowledged before it is reported failed (0: not yet).
    uint64_t out_by = 0;
  };
  struct Destination {
    std::string node;
    uint32_t lane = 0;
    uint32_t unanswered = 0;  // messages waiting on it
    // The probe sent after its lane came back, whose answer settles every
    // message up to `probed_up_to` (0: none on its way).
    uint64_t probe = 0;
    uint64_t probed_up_to = 0;
  };
  struct Sender {
    uint32_t unanswered = 0;
    // The session waiting for room, if any.
    boost::asio::any_completion_handler<void()> resume;
  };
  struct Outgoing {
    std::string node;
    uint32_t lane = 0;
    std::string bytes;
    uint64_t batch = 0;
  };
  struct AnswersOut {
    std::string subject;
    std::string bytes;
  };

  // The client's event-loop hooks (any thread).
  static natsStatus ev_attach(void** user_data, void* loop, natsConnection*, natsSock sock);
  static natsStatus ev_read(void* user_data, bool add);
  static natsStatus ev_write(void* user_data, bool add);
  static natsStatus ev_detach(void* user_data);
  static void on_connected(natsConnection*, void*) {}
  static void on_reconnected(natsConnection*, void* closure);
  static void on_gone(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);

  // Polling (on the loop).
  void use_socket(int fd);
  void drop_socket();
  void wait_socket(boost::asio::posix::stream_descriptor::wait_type what, bool Lane::*armed,
                   void (Lane::*then)());
  void arm_read();
  void on_readable();
  void schedule_write();
  void write_now();
  void take_incoming();
  void take_all(natsSubscription* sub, void (Lane::*take)(natsMsg*));
  void done_with(natsMsg* msg);
  void release_spent();

  // The sending side.
  uint64_t add_delivery(std::string_view node, uint32_t to_lane, uint64_t id,
                        const cluster_codec::Delivery& d);
  void add_answer(std::string_view subject, uint64_t id, cluster_codec::Outcome outcome,
                  std::string_view text);
  void schedule_flush();
  void flush();
  void publish(Outgoing& o);
  void publish_answers(const std::string& subject, const std::string& bytes);
  uint32_t destination_of(std::string_view node, uint32_t lane);
  // `answered` is false when the wait ended without an answer (the node
  // found dead, the connection lost).
  void resolve(uint64_t id, cluster_codec::Outcome outcome, std::string_view failure_text,
               bool answered = true);
  void resolve_all(uint64_t batch, cluster_codec::Outcome outcome, std::string_view failure_text);
  void wait_for_room(const WebSocketConnection* from,
                     boost::asio::any_completion_handler<void()> resume);
  bool bytes_sent(uint64_t& acked, uint64_t& written);
  void arm_sweep();
  void on_sweep();
  void take_answers(natsMsg* msg);
  // After a reconnection: what may have been lost on the old connection.
  void say_back();
  void take_back(natsMsg* msg);
  void probe(uint32_t destination);
  void take_probe_answer(uint64_t probe, std::vector<uint64_t>& writing);

  // The receiving side.
  void take_deliveries(natsMsg* msg);
  void answer_probe(std::string_view subject, uint64_t probe);
  static boost::asio::awaitable<void> write_remote(Lane* lane,
                                                   std::shared_ptr<WebSocketConnection> to,
                                                   std::string envelope,
                                                   std::shared_ptr<const std::string> subject,
                                                   uint64_t id);
  static boost::asio::awaitable<void> finish_remote(Lane* lane,
                                                    std::shared_ptr<WebSocketConnection> to,
                                                    WriteQueue::Write write,
                                                    std::shared_ptr<const std::string> subject,
                                                    uint64_t id);
  void answer_write(std::string_view subject, uint64_t id, const WriteResult& result);
  // For a write that had to wait: no longer among those being written.
  void answer_waited(const std::string& subject, uint64_t id, const WriteResult& result);

  Lanes& lanes_;
  ConnectionRegistry& registry_;
  const uint32_t index_;
  boost::asio::io_context& loop_;
  natsConnection* conn_ = nullptr;
  std::string node_id_;
  const std::string inbox_;                    // "<inbox>.<lane>"
  const std::string answer_subject_;           // "<inbox>.a": where the answers come
  natsSubscription* deliveries_in_ = nullptr;  // read on this loop
  natsSubscription* answers_in_ = nullptr;     // likewise
  // Each batch names "<inbox>.r.<batch>" as its reply subject, where only
  // NATS itself answers: when nobody subscribes to the destination (its
  // node is gone). The client hides which batch such a reply is for from
  // a subscription read on the loop, so this one has a callback.
  natsSubscription* gone_in_ = nullptr;
  natsSubscription* back_in_ = nullptr;  // lanes whose connection came back; on this loop

  // The connection's socket as this loop polls it: a duplicate of the
  // client's descriptor, since the client closes its own when it
  // reconnects and the number may be reused at once by anyone.
  std::optional<boost::asio::posix::stream_descriptor> socket_;
  uint64_t socket_generation_ = 0;  // waits for an older socket are stale
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool write_posted_ = false;
  bool want_write_ = false;          // the client has bytes to send
  size_t delivered_in_wake_up_ = 0;  // deliveries read since the socket was found readable

  std::unordered_map<uint64_t, Unanswered> unanswered_;             // by message number
  std::unordered_map<const WebSocketConnection*, Sender> senders_;  // those with any unanswered
  std::vector<Destination> destinations_;  // every node and loop sent to: a few
  uint64_t next_id_ = 0;
  uint64_t next_batch_ = 0;
  uint64_t next_probe_ = 0;
  // The receiving side: by asker (its answer subject), the messages taken
  // in whose writes go on, which a probe is answered with.
  std::unordered_map<std::string, std::unordered_set<uint64_t>> writing_;
  std::vector<Outgoing> deliveries_;  // one per destination lane
  std::vector<AnswersOut> answers_;   // one per asking lane
  bool flush_posted_ = false;
  // Asks after the nodes that messages wait on, while any wait: those of a
  // node that liveness has found dead are reported failed.
  std::optional<boost::asio::steady_timer> sweep_;
  bool sweep_armed_ = false;
  // Received messages not yet handed back to the client.
  std::vector<natsMsg*> spent_;
  size_t spent_bytes_ = 0;
  std::optional<boost::asio::steady_timer> spent_timer_;
  bool spent_timer_armed_ = false;
};

// The lanes of the node's event loops: made once, before the loops run, and
// read-only afterwards.
class Lanes {
 public:
  Lanes() = default;
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Whether the cluster's liveness has found node `node` dead (any thread).
  using NodeLost = std::function<bool(std::string_view node)>;

  // One lane per loop; `inbox_prefix` ends in a dot.
  void make(const std::vector<boost::asio::io_context*>& loops, std::string_view inbox_prefix,
            ConnectionRegistry& registry, NodeLost node_lost);
  bool empty() const { return lanes_.empty(); }
  const std::vector<std::unique_ptr<Lane>>& all() const { return lanes_; }

  // The lane of the loop that runs `ex`; null for a loop the cluster was
  // not told of.
  Lane* lane_for(const boost::asio::any_io_executor& ex) const;
  // The index of the lane that serves `connection`; 0 for none.
  uint32_t index_of(const std::shared_ptr<WebSocketConnection>& connection) const;
  bool node_lost(std::string_view node) const { return node_lost_(node); }

 private:
  NodeLost node_lost_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::unordered_map<boost::asio::execution_context*, Lane*> by_context_;
};

}  // namespace chat_relay
