#include "cluster/cluster.hpp"

#include <nats/nats.h>
#include <openssl/rand.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cluster/lane.hpp"
#include "cluster/view.hpp"
#include "relay/connection_registry.hpp"
#include "server/console.hpp"
#include "server/http_parser.hpp"
#include "websocket/connection.hpp"
#include "websocket/frame.hpp"

namespace chat_relay {
namespace {

namespace asio = boost::asio;
namespace codec = cluster_codec;
using Clock = std::chrono::steady_clock;
using Write = ClusterView::Write;

constexpr const char* kBucket = "chat_relay_names";
constexpr std::string_view kKeySubjectPrefix = "$KV.chat_relay_names.";
constexpr const char* kHeartbeatSubject = "chat_relay.heartbeat";

// How often the background threads look at the clock when idle.
constexpr auto kTick = std::chrono::milliseconds(200);
// Reconnect attempts keep going for ever, this far apart.
constexpr int64_t kReconnectWaitMs = 250;
// How long start-up waits for the first connection attempt.
constexpr int64_t kConnectTimeoutMs = 1000;
// How long the writer waits for the bucket to acknowledge the claims it sent
// together; those still unacknowledged then are tried again at the next beat.
constexpr int64_t kClaimAckWaitMs = 5000;

// The largest delivery batch one message can make: the message's fields
// come out of a frame of at most kMaxMessageBytes, the sender's name out of a
// request head of at most kMaxHeadBytes, plus the batch's framing and its
// answer subject. The NATS server must take payloads this large, or
// messages near the bound cannot cross nodes.
constexpr size_t kMaxDeliveryBytes = ws::kMaxMessageBytes + http::kMaxHeadBytes + 1024;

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

ClusterView::BucketOp bucket_op(kvEntry* entry) {
  return kvEntry_Operation(entry) == kvOp_Put ? ClusterView::BucketOp::kPut
                                              : ClusterView::BucketOp::kDelete;
}

std::string_view value_of(kvEntry* entry) {
  return {static_cast<const char*>(kvEntry_Value(entry)),
          static_cast<size_t>(kvEntry_ValueLen(entry))};
}

// How many servers of a NATS cluster keep the names' bucket: with 3, the
// bucket and every claim in it outlive the loss of any one server. From
// CHAT_RELAY_NATS_REPLICAS, 1 (a single server) to 5 (JetStream's most),
// which the server checked at start-up. Only a bucket this node creates
// gets it: an existing one keeps its own.
int bucket_replicas() {
  const char* text = std::getenv("CHAT_RELAY_NATS_REPLICAS");
  if (text == nullptr || text[0] < '1' || text[0] > '5' || text[1] != '\0') return 1;
  return text[0] - '0';
}

}  // namespace

// Two threads of the cluster's own, on the main NATS connection (whose
// client has threads of its own too): one follows the bucket into the view,
// the other writes what the view wants written, and the heartbeats. The
// lanes carry the messages on the server's event loops.
struct Cluster::Impl {
  std::string node_id = random_node_id();
  ConnectionRegistry* registry = nullptr;  // this node's names
  std::string urls;
  std::vector<std::string> servers;
  natsOptions* options = nullptr;
  natsConnection* nc = nullptr;
  natsSubscription* heartbeat_sub = nullptr;
  jsCtx* js = nullptr;        // for acknowledged claims
  std::string answer_prefix;  // "<inbox>."
  // The revisions the bucket acknowledged for the claims in flight, by
  // subject and value (the client's threads write, the writer reads).
  std::mutex acks_mutex;
  std::unordered_map<std::string, uint64_t> acks;

  std::atomic<bool> connected{false};
  std::atomic<uint64_t> generation{0};  // bumped on every (re)connection
  std::atomic<bool> stopping{false};
  std::atomic<bool> loss_reported{false};
  std::atomic<bool> bucket_failure_reported{false};

  // Guards everything below up to the lanes. Shared by the sessions that
  // look up where a name lives.
  mutable std::shared_mutex mutex;
  std::condition_variable_any wake;  // the writer: writes are queued, or a beat is due
  ClusterView view{node_id, Clock::now()};
  bool heartbeat_now = true;
  Clock::time_point last_heartbeat{};

  Lanes lanes;
  std::atomic<bool> lanes_attached{false};
  // The main connection's generation for which every lane's subscriptions
  // are known to be in place at the server (mutex held). Until then this
  // node neither claims names nor says it is alive, so nobody sends it
  // messages that would find no subscriber.
  uint64_t lanes_ready_for = 0;

  std::thread watch_thread;
  std::thread work_thread;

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

  // Drops the registry entries of names another node took over. Never with
  // our lock held: the registry's hooks take it.
  void forget(const std::vector<ClusterView::Lost>& lost) {
    for (const ClusterView::Lost& l : lost) {
      if (auto connection = l.connection.lock()) {
        registry->Forget(l.name, static_cast<const WebSocketConnection*>(connection.get()));
      }
    }
  }

  // --- the thread that follows the bucket ---
  void watch_loop() {
    kvStore* kv = nullptr;
    kvWatcher* watcher = nullptr;
    jsCtx* js = nullptr;
    uint64_t built_for = 0;
    bool replaying = false;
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
        std::lock_guard lock(mutex);
        view.rebuild_begin();
      }
      kvEntry* entry = nullptr;
      natsStatus s = kvWatcher_Next(&entry, watcher, kTick.count());
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK) {
        teardown();
        std::this_thread::sleep_for(kTick);
        continue;
      }
      std::unique_lock lock(mutex);
      if (entry == nullptr) {
        // The initial values are all in.
        replaying = false;
        view.rebuild_end(built_for, Clock::now());
      } else if (replaying) {
        view.rebuild_entry(kvEntry_Key(entry), bucket_op(entry), value_of(entry),
                           kvEntry_Revision(entry));
      } else {
        view.changed(kvEntry_Key(entry), bucket_op(entry), value_of(entry),
                     kvEntry_Revision(entry));
      }
      if (entry) kvEntry_Destroy(entry);
      if (view.has_writes()) wake.notify_one();
      std::vector<ClusterView::Lost> lost = view.take_lost();
      lock.unlock();
      forget(lost);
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
      config.Replicas = bucket_replicas();
      s = js_CreateKeyValue(&kv, js, &config);
      std::string why = s == NATS_OK ? "" : status_text(s);
      // Another node may have created it at the same moment.
      if (s != NATS_OK) s = js_KeyValue(&kv, js, kBucket);
      if (s != NATS_OK) {
        // Said once: a replica count the NATS cluster cannot meet leaves the
        // node without a view, retrying, until the servers are there.
        if (!bucket_failure_reported.exchange(true)) {
          console::log_error(
              {"cluster: cannot create the key-value bucket ", kBucket, " (", why, "); retrying"});
        }
        return false;
      }
    }
    return kvStore_WatchAll(&watcher, kv, nullptr) == NATS_OK;
  }

  // --- the thread that writes: claims, releases, heartbeats, clean-up ---
  void work_loop() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      wake.wait_for(lock, kTick, [&] { return stopping || view.has_writes() || heartbeat_now; });
      if (stopping) break;
      if (connected && lanes_ready_for != generation.load()) {
        // (Re)connected: first make sure the server has every lane's
        // subscriptions (a round trip on each lane's connection, which its
        // loop answers); claims and heartbeats wait until then.
        uint64_t gen = generation.load();
        bool ready = lanes_attached;
        lock.unlock();
        for (size_t i = 0; ready && i < lanes.all().size(); ++i) {
          ready = lanes.all()[i]->round_trip(kConnectTimeoutMs);
        }
        lock.lock();
        if (!ready) {
          wake.wait_for(lock, kTick, [&] { return stopping.load(); });
          continue;
        }
        lanes_ready_for = gen;
        heartbeat_now = true;
      }
      std::deque<Write> batch = view.take_writes();
      Clock::time_point now = Clock::now();
      bool beat = heartbeat_now || now - last_heartbeat >= kHeartbeatInterval;
      if (beat) {
        heartbeat_now = false;
        last_heartbeat = now;
        view.beat(now);
      }
      lock.unlock();
      std::vector<Write> unacknowledged;
      if (connected) {
        if (beat) natsConnection_PublishString(nc, kHeartbeatSubject, node_id.c_str());
        // Sent together, in order, and acknowledged together: a burst of
        // registrations costs one round trip to the bucket, not one each,
        // and a name is reachable from the other nodes that much sooner.
        bool puts = false;
        for (Write& op : batch) {
          if (!op.sendable(generation.load())) continue;
          write(op);
          puts = puts || op.kind == Write::Kind::kPut;
        }
        if (puts) {
          jsPubOptions wait;
          jsPubOptions_Init(&wait);
          wait.MaxWait = kClaimAckWaitMs;
          js_PublishAsyncComplete(js, &wait);
        }
        for (Write& op : batch) {
          if (op.kind != Write::Kind::kPut || !op.sendable(generation.load())) continue;
          if (uint64_t revision = take_ack(op)) {
            claimed(op, revision);
          } else {
            // Not acknowledged (the bucket not there yet, a time-out): try
            // again at the next beat.
            unacknowledged.push_back(std::move(op));
          }
        }
        std::lock_guard acks_lock(acks_mutex);
        acks.clear();  // late ones: their claims go again
      }
      // While NATS is away the writes are dropped: the next connection reads
      // the bucket afresh and the view redoes what is missing.
      lock.lock();
      if (!unacknowledged.empty()) view.not_acknowledged(std::move(unacknowledged));
    }
  }

  static std::string ack_key(std::string_view subject, std::string_view value) {
    std::string key(subject);
    key.push_back('\0');
    key += value;
    return key;
  }

  // The bucket's acknowledgement of a claim (a client thread).
  static void on_ack(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr*, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    if (ack != nullptr) {
      std::string key =
          ack_key(natsMsg_GetSubject(msg),
                  {natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))});
      std::lock_guard lock(self->acks_mutex);
      self->acks[std::move(key)] = ack->Sequence;
    }
    natsMsg_Destroy(msg);
  }

  // The revision the bucket acknowledged for claim `op`, else 0.
  uint64_t take_ack(const Write& op) {
    std::string subject(kKeySubjectPrefix);
    subject += op.key;
    std::lock_guard lock(acks_mutex);
    auto it = acks.find(ack_key(subject, op.value));
    if (it == acks.end()) return 0;
    uint64_t revision = it->second;
    acks.erase(it);
    return revision;
  }

  // A claim goes out without waiting for its acknowledgement (see take_ack);
  // a release is a conditional delete.
  void write(const Write& op) {
    std::string subject(kKeySubjectPrefix);
    subject += op.key;
    if (op.kind == Write::Kind::kPut) {
      // A claim made again after another node cleared ours goes only while
      // the key is still as that clearing left it; else the bucket refuses
      // it and no acknowledgement comes.
      jsPubOptions only_if;
      jsPubOptions_Init(&only_if);
      only_if.ExpectLastSubjectSeq = op.expected;
      js_PublishAsync(js, subject.c_str(), op.value.data(), static_cast<int>(op.value.size()),
                      op.expected != 0 ? &only_if : nullptr);
      return;
    }
    natsMsg* msg = nullptr;
    if (natsMsg_Create(&msg, subject.c_str(), nullptr, nullptr, 0) != NATS_OK) return;
    char digits[24];
    *std::to_chars(digits, digits + sizeof digits - 1, op.revision).ptr = '\0';
    natsMsgHeader_Set(msg, "KV-Operation", "DEL");
    // Conditional: a newer claim by anyone stays.
    natsMsgHeader_Set(msg, "Nats-Expected-Last-Subject-Sequence", digits);
    natsConnection_PublishMsg(nc, msg);
    natsMsg_Destroy(msg);
  }

  // The bucket has acknowledged a claim at `revision`.
  void claimed(const Write& op, uint64_t revision) {
    std::vector<ClusterView::Lost> lost;
    {
      std::lock_guard lock(mutex);
      view.claimed(op, revision);
      lost = view.take_lost();
    }
    forget(lost);
  }

  // --- NATS callbacks (the client's threads) ---
  static void on_heartbeat(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    std::string node(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    if (node == self->node_id) return;
    std::lock_guard lock(self->mutex);
    // A newcomer (or a node back after a reconnection) learns of this node at
    // once, not a beat later, so that its count is right from the start;
    // each node answers each such node once.
    if (self->view.heard(node, Clock::now())) {
      self->heartbeat_now = true;
      self->wake.notify_one();
    }
  }

  // Says on standard error when the server's payload limit (which it
  // announces on each connection) is below what a message may need.
  static void check_max_payload(natsConnection* nc) {
    int64_t limit = natsConnection_GetMaxPayload(nc);
    if (limit <= 0 || static_cast<uint64_t>(limit) >= kMaxDeliveryBytes) return;
    std::string limit_text = std::to_string(limit);
    std::string bound_text = std::to_string(ws::kMaxMessageBytes);
    std::string needed_text = std::to_string(kMaxDeliveryBytes);
    console::log_error({"cluster: the NATS server takes messages up to ", limit_text,
                        " bytes (max_payload), but a message up to the ", bound_text,
                        "-byte bound needs up to ", needed_text,
                        " to cross nodes; larger messages will fail to cross (see "
                        "deploy/nats-server.conf)"});
  }

  static void on_connected(natsConnection* nc, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    check_max_payload(nc);
    {
      std::lock_guard lock(self->mutex);
      self->view.connected(Clock::now());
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
    Impl::check_max_payload(m.nc);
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
    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.PublishAsync.AckHandler = &Impl::on_ack;
    js_options.PublishAsync.AckHandlerClosure = &m;
    natsConnection_JetStream(&m.js, m.nc, &js_options);
    natsConnection_Subscribe(&m.heartbeat_sub, m.nc, kHeartbeatSubject, &Impl::on_heartbeat, &m);
  }
  m.watch_thread = std::thread([&m] { m.watch_loop(); });
  m.work_thread = std::thread([&m] { m.work_loop(); });
}

void Cluster::attach_loops(const std::vector<asio::io_context*>& loops) {
  Impl& m = *impl_;
  if (m.nc == nullptr || !m.lanes.empty()) return;
  // Read by the lanes' loops, while messages wait on a node for an answer.
  auto node_lost = [&m](std::string_view node) {
    std::shared_lock lock(m.mutex);
    return m.view.lost(node, Clock::now());
  };
  m.lanes.make(loops, m.answer_prefix, *m.registry, node_lost);
  // Each first connection attempt may take up to the connect time-out (a
  // server that does not answer): make them side by side, so the server
  // starts within one time-out whatever its number of loops.
  auto connect = [&m](Lane* lane) {
    natsOptions* o = m.make_options();
    lane->connect(o, m.node_id);
    natsOptions_Destroy(o);
  };
  std::vector<std::thread> connecting;
  for (const auto& lane : m.lanes.all()) {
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
  for (const auto& lane : m.lanes.all()) lane->close();
  if (m.js) jsCtx_Destroy(m.js);
  if (m.nc) natsConnection_Destroy(m.nc);
  if (m.options) natsOptions_Destroy(m.options);
}

void Cluster::on_register(std::string_view name,
                          const std::shared_ptr<WebSocketConnection>& connection) {
  Impl& m = *impl_;
  uint32_t lane = m.lanes.index_of(connection);
  std::lock_guard lock(m.mutex);
  m.view.registered(name, connection, lane);
  m.wake.notify_one();
}

void Cluster::on_unregister(std::string_view name, const WebSocketConnection* connection) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  m.view.unregistered(name, connection);
  if (m.view.has_writes()) m.wake.notify_one();
}

RemoteRecipients::Sent Cluster::send(const std::shared_ptr<WebSocketConnection>& from,
                                     std::string_view msg_type, std::string_view message,
                                     std::string_view sender, std::string_view recipient) {
  Impl& m = *impl_;
  // The sender's own loop, on which this runs: its lane sends.
  Lane* lane = m.lanes.lane_for(from->executor());
  if (lane == nullptr || !lane->connected()) return Sent::kNoHolder;
  // Per thread and reused.
  thread_local std::string node;
  uint32_t to_lane = 0;
  {
    std::shared_lock lock(m.mutex);
    if (!m.connected) return Sent::kNoHolder;
    std::optional<ClusterView::Route> route = m.view.route(recipient, Clock::now());
    if (!route) return Sent::kNoHolder;
    node = route->node;
    to_lane = route->lane;
  }
  bool full = lane->send(from.get(), node, to_lane, {msg_type, message, sender, recipient});
  return full ? Sent::kOnItsWayFull : Sent::kOnItsWay;
}

asio::awaitable<void> Cluster::room(const std::shared_ptr<WebSocketConnection>& from) {
  Lane* lane = impl_->lanes.lane_for(from->executor());
  if (lane != nullptr) co_await lane->room(from.get());
}

void Cluster::release_names(std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  std::deque<Write> batch;
  {
    std::lock_guard lock(m.mutex);
    m.view.release_all();
    batch = m.view.take_writes();
  }
  if (!m.connected || m.nc == nullptr) return;
  // Deletes only (release_all dropped the queued claims): they need no
  // acknowledgement, and a flush makes sure the server has them.
  for (const Write& op : batch) {
    if (op.sendable(m.generation.load())) m.write(op);
  }
  natsConnection_FlushTimeout(m.nc, limit.count());
}

size_t Cluster::count() const {
  size_t local = impl_->registry->Count();
  const Impl& m = *impl_;
  std::shared_lock lock(m.mutex);
  if (!m.connected) return local;
  return local + m.view.remote_count(Clock::now());
}

}  // namespace chat_relay
