#include "relay/cluster.hpp"

#include <nats/nats.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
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
#include <thread>
#include <unordered_map>
#include <vector>

#include "relay/connection_registry.hpp"
#include "relay/envelope.hpp"
#include "relay/websocket_connection.hpp"
#include "server/console.hpp"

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
// Deliveries for one node are sent as one NATS message per event-loop turn;
// a batch that grows past this goes out at once, well below NATS's default
// 1 MB payload limit (a single larger message still goes out alone).
constexpr size_t kMaxBatchBytes = 256 * 1024;
// Subscriptions sharing the node's delivery subject (a queue group): each has
// its own callback thread in the client, so batches from several senders are
// unpacked in parallel.
constexpr const char* kDeliveryQueue = "deliver";
// Cross-node messages travel on connections of their own, apart from the one
// that carries claims and heartbeats: each has its own reader thread in the
// client, which parses everything that comes in and hands each message to its
// subscription's thread, so one connection caps what a node can receive.
// Event loops share them round robin.
constexpr unsigned kMaxDataConnections = 16;

Cluster* the_cluster = nullptr;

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
  };
  // The latest claim under a key, as the bucket has it.
  struct ViewEntry {
    std::string node;
    uint64_t seq = 0;
    uint64_t revision = 0;  // 0 for a claim kept over from before a rebuild
    std::string name;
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
  // One per event loop: the loop's batches on their way out and the
  // forwards it waits for. Everything but the constants is touched on the
  // loop's thread only, so it needs no lock.
  struct Lane {
    struct Waiting {
      asio::steady_timer* timer;             // in the waiting coroutine's frame
      std::optional<codec::Answer>* answer;  // likewise
      uint64_t batch;
    };
    struct Outgoing {
      std::string node;
      std::string bytes;
      uint64_t batch = 0;
    };
    struct AnswersOut {
      std::string subject;
      std::string bytes;
    };

    Impl* owner = nullptr;
    natsConnection* conn = nullptr;  // one of the data connections
    asio::any_io_executor executor;
    std::string inbox;           // "<inbox>.<lane>"; batches reply to "<inbox>.<batch>"
    std::string answer_subject;  // "<inbox>.a": where the answers come
    natsSubscription* sub = nullptr;

    std::unordered_map<uint64_t, Waiting> waiting;
    uint64_t next_id = 0;
    uint64_t next_batch = 0;
    std::vector<Outgoing> deliveries;  // one per node with something to send
    std::vector<AnswersOut> answers;   // one per asking lane
    bool flush_posted = false;
    bool flush_waited = false;

    // Adds a delivery to the node's batch; returns the batch's number.
    uint64_t add_delivery(std::string_view node, uint64_t id, const codec::Delivery& d) {
      Outgoing* out = nullptr;
      for (Outgoing& o : deliveries) {
        if (o.node == node) out = &o;
      }
      if (out != nullptr && out->bytes.size() >= kMaxBatchBytes) {
        publish(*out);
        deliveries.erase(deliveries.begin() + (out - deliveries.data()));
        out = nullptr;
      }
      if (out == nullptr) {
        out = &deliveries.emplace_back();
        out->node = node;
        out->batch = ++next_batch;
        codec::begin_delivery_batch(out->bytes, answer_subject);
      }
      codec::append_delivery(out->bytes, id, d);
      schedule_flush();
      return out->batch;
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
      if (out->bytes.size() >= kMaxBatchBytes) {
        publish_answers(conn, out->subject, out->bytes);
        out->bytes.clear();
      }
      schedule_flush();
    }

    // What the sessions of this turn have queued goes out once the loop has
    // run the handlers ready now: one NATS message per node and per asker.
    void schedule_flush() {
      if (flush_posted) return;
      flush_posted = true;
      auto run = [this] { flush(); };
      asio::post(executor, run);
    }

    void flush() {
      // First round: let the loop poll its sockets once more, so that the
      // sessions whose messages came in meanwhile join this batch.
      if (!flush_waited) {
        flush_waited = true;
        auto run = [this] { flush(); };
        asio::post(executor, run);
        return;
      }
      flush_waited = false;
      flush_posted = false;
      for (Outgoing& o : deliveries) publish(o);
      deliveries.clear();
      for (AnswersOut& a : answers) {
        if (!a.bytes.empty()) publish_answers(conn, a.subject, a.bytes);
      }
      answers.clear();
    }

    void publish(Outgoing& o) {
      std::string subject(kNodeSubjectPrefix);
      subject += o.node;
      char digits[24];
      std::string reply = inbox;
      reply.push_back('.');
      reply.append(digits, std::to_chars(digits, digits + sizeof digits, o.batch).ptr);
      natsStatus s = natsConnection_PublishRequest(
          conn, subject.c_str(), reply.c_str(), o.bytes.data(), static_cast<int>(o.bytes.size()));
      if (s != NATS_OK) {
        finish_batch(o.batch, {codec::Outcome::kFailed,
                               std::string("cluster: cannot send to the recipient's node: ") +
                                   natsStatus_GetText(s)});
      }
    }

    void finish(Waiting& w, codec::Answer answer) {
      if (*w.answer) return;
      *w.answer = std::move(answer);
      w.timer->cancel();
    }
    void finish_batch(uint64_t batch, const codec::Answer& answer) {
      for (auto& [id, w] : waiting) {
        if (w.batch == batch) finish(w, answer);
      }
    }

    // On the loop: an answer batch, or NATS's word that the node is gone.
    void take_answers(natsMsg* msg) {
      if (natsMsg_IsNoResponders(msg)) {
        std::string_view subject = natsMsg_GetSubject(msg);
        uint64_t batch = 0;
        if (subject.size() > inbox.size() + 1) {
          std::string_view digits = subject.substr(inbox.size() + 1);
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
        auto it = waiting.find(id);
        if (it == waiting.end()) continue;  // came after the time limit
        finish(it->second, {answer.outcome, std::string(answer.failure_text)});
      }
    }
  };
  struct Lost {
    std::string name;
    std::weak_ptr<WebSocketConnection> connection;
  };

  std::string node_id = random_node_id();
  std::string urls;
  natsOptions* options = nullptr;
  natsConnection* nc = nullptr;
  natsOptions* data_options = nullptr;
  std::vector<natsConnection*> data_conns;
  std::vector<natsSubscription*> delivery_subs;
  natsSubscription* heartbeat_sub = nullptr;
  jsCtx* js = nullptr;        // for acknowledged claims
  std::string answer_prefix;  // "<inbox>."

  std::atomic<bool> connected{false};
  std::atomic<uint64_t> generation{0};  // bumped on every (re)connection
  std::atomic<bool> stopping{false};
  std::atomic<bool> loss_reported{false};

  mutable std::mutex mutex;  // everything below up to the threads
  std::condition_variable wake;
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

  std::mutex lanes_mutex;
  std::unordered_map<asio::execution_context*, std::unique_ptr<Lane>> lanes;

  // The lane of the loop that runs `ex`, made on first use.
  Lane& lane_of(const asio::any_io_executor& ex) {
    asio::execution_context* context = &asio::query(ex, asio::execution::context);
    std::lock_guard lock(lanes_mutex);
    std::unique_ptr<Lane>& lane = lanes[context];
    if (!lane) {
      lane = std::make_unique<Lane>();
      lane->owner = this;
      lane->conn = data_conns.empty() ? nc : data_conns[lanes.size() % data_conns.size()];
      lane->executor = ex;
      lane->inbox = answer_prefix + std::to_string(lanes.size());
      lane->answer_subject = lane->inbox + ".a";
      if (lane->conn != nullptr) {
        natsConnection_Subscribe(&lane->sub, lane->conn, (lane->inbox + ".*").c_str(),
                                 &Impl::on_answers, lane.get());
      }
    }
    return *lane;
  }
  // The same from the loop's own thread, without the lock after the first time.
  Lane& my_lane(const asio::any_io_executor& ex) {
    thread_local Impl* cached_for = nullptr;
    thread_local Lane* cached = nullptr;
    if (cached_for != this) {
      cached = &lane_of(ex);
      cached_for = this;
    }
    return *cached;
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
  void queue_put(std::string_view name, uint64_t seq) {
    ops.push_back({Op::Kind::kPut, codec::name_key(name), codec::encode_claim(node_id, seq, name),
                   0, std::string(name), seq});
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
        queue_put(name, h->second.seq);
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
                 ViewEntry{std::move(claim->node), claim->seq, revision, std::move(claim->name)});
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
        queue_put(h->first, h->second.seq);
      }
      ++h;
    }
    for (auto& [key, entry] : view) {
      if (entry.node == node_id && !held.contains(entry.name)) queue_delete(key, entry.revision);
    }
  }

  static void forget(std::vector<Lost>& lost) {
    for (Lost& l : lost) {
      if (auto connection = l.connection.lock()) registry().Forget(l.name, connection.get());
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
                                                kvEntry_Revision(entry), std::move(claim->name)};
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

  // A batch from another node's loop: each message goes to its recipient's
  // loop, one post per loop; names not held here are answered at once.
  struct RemoteWrite {
    std::shared_ptr<WebSocketConnection> to;
    std::string envelope;
    uint64_t id;
  };
  struct LoopBatch {
    asio::execution_context* context;
    asio::any_io_executor executor;
    std::vector<RemoteWrite> writes;
  };

  static void on_delivery(natsConnection* conn, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    std::string_view bytes(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    std::string_view subject_view;
    if (!codec::take_delivery_batch_header(bytes, subject_view)) {
      natsMsg_Destroy(msg);
      return;
    }
    auto subject = std::make_shared<const std::string>(subject_view);
    thread_local std::vector<LoopBatch> by_loop;
    thread_local std::string not_found;
    by_loop.clear();
    not_found.clear();
    uint64_t id = 0;
    codec::Delivery d;
    while (!bytes.empty() && codec::take_delivery(bytes, id, d)) {
      std::shared_ptr<WebSocketConnection> recipient = registry().Lookup(d.recipient);
      if (!recipient) {
        codec::append_answer(not_found, id, codec::Outcome::kNotFound);
        continue;
      }
      asio::any_io_executor ex = recipient->executor();
      asio::execution_context* context = &asio::query(ex, asio::execution::context);
      LoopBatch* batch = nullptr;
      for (LoopBatch& b : by_loop) {
        if (b.context == context) batch = &b;
      }
      if (batch == nullptr) batch = &by_loop.emplace_back(LoopBatch{context, std::move(ex), {}});
      std::string envelope;
      envelope.reserve(outgoing_envelope_size(d.msg_type, d.message, d.sender, d.recipient));
      append_outgoing_envelope(envelope, d.msg_type, d.message, d.sender, d.recipient);
      batch->writes.push_back({std::move(recipient), std::move(envelope), id});
    }
    natsMsg_Destroy(msg);
    if (!not_found.empty()) publish_answers(conn, *subject, not_found);
    for (LoopBatch& b : by_loop) {
      Lane* lane = &self->lane_of(b.executor);
      auto start = [lane, subject, writes = std::move(b.writes)]() mutable {
        for (RemoteWrite& w : writes) {
          asio::co_spawn(lane->executor,
                         write_remote(lane, std::move(w.to), std::move(w.envelope), subject, w.id),
                         asio::detached);
        }
      };
      asio::post(b.executor, std::move(start));
    }
    by_loop.clear();
  }

  // Writes a message from another node exactly as Send_message would, but
  // leaves the console to the sender's node, which reports the outcome. The
  // answer goes only after the write, so the sender's next message cannot
  // overtake this one.
  static asio::awaitable<void> write_remote(Lane* lane, std::shared_ptr<WebSocketConnection> to,
                                            std::string envelope,
                                            std::shared_ptr<const std::string> subject,
                                            uint64_t id) {
    auto deadline = WebSocketConnection::Clock::now() + kWriteTimeLimit;
    WebSocketConnection::WriteResult result = co_await to->write_text(envelope, deadline);
    lane->add_answer(*subject, id, result.ok ? codec::Outcome::kDelivered : codec::Outcome::kFailed,
                     result.failure_text);
  }

  // An answer batch for one lane: handed to its loop as it is.
  static void on_answers(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* lane = static_cast<Lane*>(closure);
    auto take = [lane, msg] {
      lane->take_answers(msg);
      natsMsg_Destroy(msg);
    };
    asio::post(lane->executor, take);
  }

  // The data connections connect and reconnect on their own, quietly: the
  // main connection speaks for the node's state.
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

Cluster::Cluster(std::string_view urls) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.urls = std::string(urls);
  std::vector<std::string> servers;
  for (size_t start = 0; start <= urls.size();) {
    size_t comma = urls.find(',', start);
    if (comma == std::string_view::npos) comma = urls.size();
    std::string_view one = urls.substr(start, comma - start);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty()) servers.emplace_back(one);
    start = comma + 1;
  }
  std::vector<const char*> server_ptrs;
  for (auto& s : servers) server_ptrs.push_back(s.c_str());

  auto common_options = [&](natsOptions*& o) {
    natsOptions_Create(&o);
    natsOptions_SetServers(o, server_ptrs.data(), static_cast<int>(server_ptrs.size()));
    natsOptions_SetName(o, ("chat-relay " + m.node_id).c_str());
    natsOptions_SetTimeout(o, kConnectTimeoutMs);
    natsOptions_SetAllowReconnect(o, true);
    natsOptions_SetMaxReconnect(o, -1);
    natsOptions_SetReconnectWait(o, kReconnectWaitMs);
    // The client would hold each publish for about a millisecond to gather
    // more; cross-node messages are gathered per event-loop turn already
    // (Lane), so every batch goes out at once.
    natsOptions_SetSendAsap(o, true);
  };
  common_options(m.options);
  natsOptions_SetRetryOnFailedConnect(m.options, true, &Impl::on_connected, &m);
  natsOptions_SetReconnectedCB(m.options, &Impl::on_connected, &m);
  natsOptions_SetDisconnectedCB(m.options, &Impl::on_disconnected, &m);

  natsStatus s = servers.empty() ? NATS_INVALID_ARG : natsConnection_Connect(&m.nc, m.options);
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
  std::string delivery_subject = std::string(kNodeSubjectPrefix) + m.node_id;
  // Without a connection object (a malformed URL) the node stays single.
  if (m.nc != nullptr) {
    natsConnection_JetStream(&m.js, m.nc, nullptr);
    natsConnection_Subscribe(&m.heartbeat_sub, m.nc, kHeartbeatSubject, &Impl::on_heartbeat, &m);
    unsigned wanted = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDataConnections);
    common_options(m.data_options);
    if (m.data_options != nullptr) {
      natsOptions_SetRetryOnFailedConnect(m.data_options, true, &Impl::on_data_connected, nullptr);
      for (unsigned i = 0; i < wanted; ++i) {
        natsConnection* conn = nullptr;
        natsStatus ds = natsConnection_Connect(&conn, m.data_options);
        if (conn == nullptr) break;
        if (ds != NATS_OK && ds != NATS_NOT_YET_CONNECTED) {
          natsConnection_Destroy(conn);
          break;
        }
        m.data_conns.push_back(conn);
      }
    }
    // Deliveries for this node are shared among the data connections (a
    // queue group), so their reader threads unpack batches in parallel.
    // The main connection is in the group too: after a reconnection it is
    // back before this node claims its names again, so a node that sees the
    // claims finds somebody listening.
    std::vector<natsConnection*> receivers = m.data_conns;
    receivers.push_back(m.nc);
    for (natsConnection* conn : receivers) {
      natsSubscription* sub = nullptr;
      natsConnection_QueueSubscribe(&sub, conn, delivery_subject.c_str(), kDeliveryQueue,
                                    &Impl::on_delivery, &m);
      if (sub) m.delivery_subs.push_back(sub);
    }
  }
  // Nobody may route to this node before its subscriptions are in place.
  if (m.connected) {
    natsConnection_FlushTimeout(m.nc, kConnectTimeoutMs);
    for (natsConnection* conn : m.data_conns) natsConnection_FlushTimeout(conn, kConnectTimeoutMs);
  }
  m.watch_thread = std::thread([&m] { m.watch_loop(); });
  m.work_thread = std::thread([&m] { m.work_loop(); });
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
  for (natsSubscription* sub : m.delivery_subs) natsSubscription_Destroy(sub);
  if (m.heartbeat_sub) natsSubscription_Destroy(m.heartbeat_sub);
  for (auto& [context, lane] : m.lanes) {
    if (lane->sub) natsSubscription_Destroy(lane->sub);
  }
  if (m.js) jsCtx_Destroy(m.js);
  for (natsConnection* conn : m.data_conns) natsConnection_Destroy(conn);
  if (m.nc) natsConnection_Destroy(m.nc);
  if (m.data_options) natsOptions_Destroy(m.data_options);
  if (m.options) natsOptions_Destroy(m.options);
}

void Cluster::claim(std::string_view name, std::weak_ptr<WebSocketConnection> connection) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  uint64_t seq = ++m.next_seq;
  m.held.insert_or_assign(std::string(name), Impl::Held{seq, 0, 0, std::move(connection)});
  m.queue_put(name, seq);
}

void Cluster::release(std::string_view name) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  auto it = m.held.find(std::string(name));
  if (it == m.held.end()) return;
  // A claim still on its way is deleted once acknowledged (see claimed).
  if (it->second.revision != 0) m.queue_delete(codec::name_key(name), it->second.revision);
  m.held.erase(it);
}

asio::awaitable<Cluster::ForwardResult> Cluster::forward(std::string_view msg_type,
                                                         std::string_view message,
                                                         std::string_view sender,
                                                         std::string_view recipient) {
  Impl& m = *impl_;
  std::string node;
  {
    std::lock_guard lock(m.mutex);
    if (!m.connected) co_return ForwardResult{};
    auto it = m.view.find(codec::name_key(recipient));
    if (it == m.view.end() || it->second.node == m.node_id || it->second.name != recipient ||
        m.known_dead(it->second.node, Clock::now())) {
      co_return ForwardResult{};
    }
    node = it->second.node;
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Impl::Lane& lane = m.my_lane(ex);
  asio::steady_timer timer(ex);
  std::optional<codec::Answer> answer;
  uint64_t id = ++lane.next_id;
  uint64_t batch = lane.add_delivery(node, id, {msg_type, message, sender, recipient});
  lane.waiting.emplace(id, Impl::Lane::Waiting{&timer, &answer, batch});
  timer.expires_after(kRemoteAnswerLimit);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  lane.waiting.erase(id);
  if (!answer) {
    co_return ForwardResult{codec::Outcome::kFailed,
                            "cluster: no answer from the recipient's node within 2 seconds"};
  }
  co_return ForwardResult{answer->outcome, std::move(answer->failure_text)};
}

size_t Cluster::count() const {
  size_t local = registry().Count();
  const Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  if (!m.connected) return local;
  Clock::time_point now = Clock::now();
  size_t remote = 0;
  for (const auto& [node, n] : m.per_node) {
    if (node != m.node_id && m.live(node, now)) remote += n;
  }
  return local + remote;
}

Cluster* cluster() {
  return the_cluster;
}

void start_cluster(std::string_view urls) {
  if (the_cluster == nullptr) the_cluster = new Cluster(urls);  // lives as long as the process
}

}  // namespace chat_relay
