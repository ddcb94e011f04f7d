// A lane is one event loop's share of the cluster: the loop's own NATS
// connection, which the loop polls itself (no client threads), the batches
// on their way out, and the forwards it waits for. Messages for the names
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cluster/codec.hpp"
#include "websocket/connection.hpp"

namespace chat_relay {

class ConnectionRegistry;
class Lanes;

// A cross-node answer that does not come within this time counts as a failed
// write: the sender's session must go on to its next message, and a node
// that is alive answers within milliseconds.
inline constexpr std::chrono::seconds kRemoteAnswerLimit{2};

class Lane {
 public:
  using Clock = std::chrono::steady_clock;

  // A forward on its way: its number, and the batch it went out in.
  struct Request {
    uint64_t id = 0;
    uint64_t batch = 0;
  };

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

  // Queues a message for event loop `to_lane` of `node` (on this loop).
  Request send(std::string_view node, uint32_t to_lane, const cluster_codec::Delivery& delivery);
  // Waits for the answer to `request`, which the lane stores in `answer`:
  // nullopt when none came within kRemoteAnswerLimit.
  boost::asio::awaitable<void> answer(const Request& request,
                                      std::optional<cluster_codec::Answer>& answer);

 private:
  struct Waiting {
    // Resumes the waiting session, right where the answer is read.
    boost::asio::any_completion_handler<void()> resume;
    std::optional<cluster_codec::Answer>* answer;  // in the session's frame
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

  // The client's event-loop hooks (any thread).
  static natsStatus ev_attach(void** user_data, void* loop, natsConnection*, natsSock sock);
  static natsStatus ev_read(void* user_data, bool add);
  static natsStatus ev_write(void* user_data, bool add);
  static natsStatus ev_detach(void* user_data);
  static void on_connected(natsConnection*, void*) {}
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
  void finish(uint64_t id, std::optional<cluster_codec::Answer> answer);
  void finish_batch(uint64_t batch, const cluster_codec::Answer& answer);
  void wait_for_answer(uint64_t id, uint64_t batch, std::optional<cluster_codec::Answer>* answer,
                       boost::asio::any_completion_handler<void()> resume);
  void arm_sweep();
  void on_sweep();
  void take_answers(natsMsg* msg);

  // The receiving side.
  void take_deliveries(natsMsg* msg);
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

  Lanes& lanes_;
  ConnectionRegistry& registry_;
  const uint32_t index_;
  boost::asio::io_context& loop_;
  natsConnection* conn_ = nullptr;
  const std::string inbox_;                    // "<inbox>.<lane>"
  const std::string answer_subject_;           // "<inbox>.a": where the answers come
  natsSubscription* deliveries_in_ = nullptr;  // read on this loop
  natsSubscription* answers_in_ = nullptr;     // likewise
  // Each batch names "<inbox>.r.<batch>" as its reply subject, where only
  // NATS itself answers: when nobody subscribes to the destination (its
  // node is gone). The client hides which batch such a reply is for from
  // a subscription read on the loop, so this one has a callback.
  natsSubscription* gone_in_ = nullptr;

  // The connection's socket as this loop polls it: a duplicate of the
  // client's descriptor, since the client closes its own when it
  // reconnects and the number may be reused at once by anyone.
  std::optional<boost::asio::posix::stream_descriptor> socket_;
  uint64_t socket_generation_ = 0;  // waits for an older socket are stale
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool write_posted_ = false;
  bool want_write_ = false;  // the client has bytes to send

  std::unordered_map<uint64_t, Waiting> waiting_;
  uint64_t next_id_ = 0;
  uint64_t next_batch_ = 0;
  std::vector<Outgoing> deliveries_;  // one per destination lane
  std::vector<AnswersOut> answers_;   // one per asking lane
  bool flush_posted_ = false;
  // Ends the waits that reach kRemoteAnswerLimit; runs while any wait.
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

  // One lane per loop; `inbox_prefix` ends in a dot.
  void make(const std::vector<boost::asio::io_context*>& loops, std::string_view inbox_prefix,
            ConnectionRegistry& registry);
  bool empty() const { return lanes_.empty(); }
  const std::vector<std::unique_ptr<Lane>>& all() const { return lanes_; }

  // The lane of the loop that runs `ex`; null for a loop the cluster was
  // not told of.
  Lane* lane_for(const boost::asio::any_io_executor& ex) const;
  // The index of the lane that serves `connection`; 0 for none.
  uint32_t index_of(const std::shared_ptr<WebSocketConnection>& connection) const;

 private:
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::unordered_map<boost::asio::execution_context*, Lane*> by_context_;
};

}  // namespace chat_relay
