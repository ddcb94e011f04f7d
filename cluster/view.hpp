// Who holds which name in the cluster, and the rules that decide it: claims
// in the key-value bucket ordered by their revisions, the liveness of nodes
// by their heartbeats, and the names this node holds itself. Bookkeeping
// only: it is told of registrations, bucket events, heartbeats and the time,
// and answers lookups; the bucket writes it wants and the registrations this
// node lost it queues for its caller, the cluster's threads, to carry out.
// Not thread-safe: the caller holds its own lock around every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace chat_relay {

// Every node says it is alive this often; one not heard for kNodeTimeout is
// taken for dead and its names leave the cluster view. A SIGKILLed node thus
// vanishes within about five seconds, well inside ten.
inline constexpr auto kHeartbeatInterval = std::chrono::milliseconds(1000);
inline constexpr auto kNodeTimeout = std::chrono::milliseconds(4000);
// After the view is read afresh, how long other nodes' claims that the
// bucket lost are kept for their owners to claim again (each does within a
// reconnection and a read of the bucket, well under a second).
inline constexpr auto kRebuildGrace = std::chrono::milliseconds(2000);

class ClusterView {
 public:
  using Clock = std::chrono::steady_clock;
  // A registration is known by its connection, which the view only compares
  // and hands back; its type is the registry's business.
  using Registrant = std::weak_ptr<const void>;

  // A write the view wants made to the bucket.
  struct Write {
    enum class Kind { kPut, kDelete };
    Kind kind;
    std::string key;
    std::string value;             // kPut: the encoded claim
    uint64_t revision;             // kDelete: only if the key is still at it
    std::string name;              // kPut
    uint64_t seq;                  // kPut: the registration's number
    uint64_t view_generation = 0;  // conditional writes: the connection their revision is from
    // kPut: only if the key's last revision is still this one (0: whatever
    // it is). A claim made again after another node cleared ours must not
    // overwrite a registration made meanwhile, which is the newer one.
    uint64_t expected = 0;

    // A conditional write made from a view read on an older connection
    // goes unsent: after a store loss the revisions start again from 1, and
    // an old number could match someone's new claim.
    bool sendable(uint64_t generation) const {
      return (kind == Kind::kPut && expected == 0) || view_generation == generation;
    }
  };
  // A name another node took over: the registry drops its entry, as long
  // as it still refers to `connection`.
  struct Lost {
    std::string name;
    Registrant connection;
  };
  // Where messages for a name go. `node` points into the view: valid until
  // the view next changes.
  struct Route {
    std::string_view node;
    uint32_t lane = 0;
  };
  // A put, or anything that takes the key's value away (delete, purge).
  enum class BucketOp { kPut, kDelete };

  // `now` counts as the moment of this node's first connection.
  ClusterView(std::string node_id, Clock::time_point now);

  const std::string& node_id() const { return node_id_; }

  // --- this node's registrations ---
  // `name` now refers to `connection`, served by event loop `lane`: claims
  // the name (replacing any older registration of it here).
  void registered(std::string_view name, Registrant connection, uint32_t lane);
  // Gives the name up only while this node's registration of it is that of
  // `connection`: a newer registration keeps its claim.
  void unregistered(std::string_view name, const void* connection);
  // This node is stopping: every name it holds is given up at once (claims
  // still on their way are deleted once acknowledged), and it claims none
  // from now on, so other nodes stop routing here and may take the names.
  void release_all();

  // --- the bucket ---
  // A fresh read of the whole bucket (start or reconnection): its entries
  // one by one, then the end, where the view becomes what the bucket holds
  // and this node claims again what the bucket lost. `generation` numbers
  // the connection it was read on.
  void rebuild_begin();
  void rebuild_entry(std::string_view key, BucketOp op, std::string_view value, uint64_t revision);
  void rebuild_end(uint64_t generation, Clock::time_point now);
  // One change of the bucket after the initial read.
  void changed(std::string_view key, BucketOp op, std::string_view value, uint64_t revision);
  // The bucket acknowledged `put` at `revision`.
  void claimed(const Write& put, uint64_t revision);
  // These puts were not acknowledged (no bucket yet, a time-out): each is
  // tried again at the next beat while its registration still waits.
  void not_acknowledged(std::vector<Write> puts);

  // --- liveness ---
  // This node is connected to NATS (again) from `now`: until a node has
  // spoken since, its subscriptions may not be back.
  void connected(Clock::time_point now);
  // A heartbeat of `node`. True when `node` was not live before: a newcomer
  // (or a node back after a reconnection), which should hear from this node
  // at once rather than a beat later.
  bool heard(std::string_view node, Clock::time_point now);
  // A heartbeat of this node's: drops the kept-over claims whose grace is
  // over, clears dead nodes' claims from the bucket (the live node with the
  // smallest id does) and queues again the puts waiting for a retry.
  void beat(Clock::time_point now);

  // --- lookups ---
  // The live node other than this one whose claim holds `name`; nullopt
  // when there is none.
  std::optional<Route> route(std::string_view name, Clock::time_point now) const;
  // Whether liveness has found `node` dead: not heard for kNodeTimeout
  // while this node has been connected at least that long.
  bool lost(std::string_view node, Clock::time_point now) const {
    return known_dead(std::string(node), now);
  }
  // The names that live nodes other than this one hold.
  size_t remote_count(Clock::time_point now) const;

  // --- what the caller carries out ---
  bool has_writes() const { return !writes_.empty(); }
  std::deque<Write> take_writes();
  std::vector<Lost> take_lost();

 private:
  // A name this node holds: the registration's number, and the bucket
  // revision of its claim once the bucket has acknowledged it. A claim by
  // another node at a higher revision is newer and wins. (The bucket keeps
  // one revision per key, so a watcher may skip revisions that were
  // overwritten at once: the rule must not rely on seeing each one.)
  struct Held {
    uint64_t seq = 0;
    uint64_t revision = 0;      // 0 while the claim is on its way
    uint64_t newest_other = 0;  // highest revision of another node's claim meanwhile
    // The revision at which another node cleared our claim (it took this
    // node for dead), while the claim made again waits: any other node's
    // claim after it is a registration newer than ours.
    uint64_t cleared_at = 0;
    Registrant connection;
    uint32_t lane = 0;  // the event loop that serves the connection
  };
  // The latest claim under a key, as the bucket has it.
  struct Entry {
    std::string node;
    uint64_t seq = 0;
    uint64_t revision = 0;  // 0 for a claim kept over from before a rebuild
    std::string name;
    uint32_t lane = 0;
    // A claim the bucket no longer had when the view was rebuilt (its store
    // lost): kept until then, for its owner to claim the name again.
    Clock::time_point kept_until{};
  };
  using Entries = std::unordered_map<std::string, Entry>;

  bool live(const std::string& node, Clock::time_point now) const;
  bool known_dead(const std::string& node, Clock::time_point now) const;
  void queue_put(std::string_view name, uint64_t seq, uint32_t lane, uint64_t expected = 0);
  void queue_delete(std::string key, uint64_t revision);
  void erase(Entries::iterator it);
  void reconcile();
  void clean_up_dead(Clock::time_point now);

  std::string node_id_;
  std::unordered_map<std::string, Held> held_;        // by name
  Entries entries_;                                   // by key
  Entries fresh_;                                     // the read in progress
  std::unordered_map<std::string, size_t> per_node_;  // names per owner in entries_
  std::unordered_map<std::string, Clock::time_point> last_seen_;
  std::unordered_map<std::string, Clock::time_point> cleaned_;  // dead node -> when
  // The connection the view was last read afresh on (see Write::sendable).
  uint64_t view_generation_ = 0;
  Clock::time_point connected_since_;
  uint64_t next_seq_ = 0;
  bool released_ = false;  // release_all() was called
  std::deque<Write> writes_;
  std::vector<Write> retry_;
  std::vector<Lost> lost_;
};

}  // namespace chat_relay
