#include "cluster/view.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "cluster/codec.hpp"

namespace chat_relay {

namespace codec = cluster_codec;

ClusterView::ClusterView(std::string node_id, Clock::time_point now)
    : node_id_(std::move(node_id)), connected_since_(now) {}

void ClusterView::registered(std::string_view name, Registrant connection, uint32_t lane) {
  if (released_) return;
  uint64_t seq = ++next_seq_;
  held_.insert_or_assign(std::string(name), Held{seq, 0, 0, 0, std::move(connection), lane});
  queue_put(name, seq, lane);
}

void ClusterView::unregistered(std::string_view name, const void* connection) {
  auto it = held_.find(std::string(name));
  if (it == held_.end() || it->second.connection.lock().get() != connection) return;
  // A claim still on its way is deleted once acknowledged (see claimed).
  if (it->second.revision != 0) queue_delete(codec::name_key(name), it->second.revision);
  held_.erase(it);
}

void ClusterView::release_all() {
  released_ = true;
  for (const auto& [name, held] : held_) {
    // A claim still on its way is deleted once acknowledged (see claimed).
    if (held.revision != 0) queue_delete(codec::name_key(name), held.revision);
  }
  held_.clear();
  std::erase_if(writes_, [](const Write& w) { return w.kind == Write::Kind::kPut; });
  retry_.clear();
}

void ClusterView::rebuild_begin() {
  fresh_.clear();
}

void ClusterView::rebuild_entry(std::string_view key, BucketOp op, std::string_view value,
                                uint64_t revision) {
  if (op != BucketOp::kPut) {
    fresh_.erase(std::string(key));
    return;
  }
  if (auto claim = codec::decode_claim(value)) {
    fresh_[std::string(key)] =
        Entry{std::move(claim->node), claim->seq, revision, std::move(claim->name), claim->lane};
  }
}

void ClusterView::rebuild_end(uint64_t generation, Clock::time_point now) {
  // Other nodes' claims that the bucket lost (a restart without its store)
  // stay a little while, so that their names do not vanish before their
  // nodes have claimed them again.
  for (auto& [key, old] : entries_) {
    if (old.node == node_id_ || fresh_.contains(key)) continue;
    if (old.kept_until != Clock::time_point{} && old.kept_until <= now) continue;
    old.revision = 0;
    if (old.kept_until == Clock::time_point{}) old.kept_until = now + kRebuildGrace;
    fresh_.emplace(key, std::move(old));
  }
  entries_.swap(fresh_);
  fresh_.clear();
  view_generation_ = generation;
  per_node_.clear();
  for (auto& [key, entry] : entries_) per_node_[entry.node]++;
  reconcile();
}

// After a fresh read: names this node holds and whose claims are missing are
// claimed again, claims of names it no longer holds go.
void ClusterView::reconcile() {
  for (auto h = held_.begin(); h != held_.end();) {
    auto v = entries_.find(codec::name_key(h->first));
    // Another node's claim is newer than ours when it came after our claim
    // or, while our claim is to be made again, after it was cleared.
    uint64_t ours = h->second.revision != 0 ? h->second.revision : h->second.cleared_at;
    if (v != entries_.end() && v->second.node == node_id_ && v->second.seq == h->second.seq) {
      h->second.revision = v->second.revision;
      h->second.cleared_at = 0;
    } else if (v != entries_.end() && v->second.node != node_id_ && ours != 0 &&
               v->second.revision > ours) {
      lost_.push_back({h->first, h->second.connection});
      h = held_.erase(h);
      continue;
    } else if (h->second.revision != 0 || v == entries_.end() || v->second.node != node_id_) {
      // Missing (a lost store, or registered while NATS was away): this
      // registration is the newest one.
      h->second.revision = 0;
      h->second.newest_other = 0;
      h->second.cleared_at = 0;
      queue_put(h->first, h->second.seq, h->second.lane);
    }
    ++h;
  }
  for (auto& [key, entry] : entries_) {
    if (entry.node == node_id_ && !held_.contains(entry.name)) queue_delete(key, entry.revision);
  }
}

void ClusterView::changed(std::string_view key, BucketOp op, std::string_view value,
                          uint64_t revision) {
  auto it = entries_.find(std::string(key));
  std::string name;
  if (it != entries_.end()) {
    name = it->second.name;
    erase(it);
  }
  if (op != BucketOp::kPut) {
    // Someone took this node's claim away (a node that thought us dead):
    // claim the name again, but only while nobody has claimed it since (the
    // bucket checks): a registration elsewhere after the clearing is newer
    // than ours, which must not come back over it.
    if (name.empty() && key.starts_with('n')) {
      if (auto decoded = codec::hex_decode(key.substr(1))) name = std::move(*decoded);
    }
    auto h = held_.find(name);
    if (h != held_.end() && h->second.revision != 0 && revision > h->second.revision) {
      h->second.revision = 0;
      h->second.newest_other = 0;
      h->second.cleared_at = revision;
      queue_put(name, h->second.seq, h->second.lane, revision);
    }
    return;
  }
  std::optional<codec::Claim> claim = codec::decode_claim(value);
  if (!claim) return;
  auto h = held_.find(claim->name);
  if (claim->node == node_id_) {
    if (h == held_.end()) {
      // A claim of a registration that has ended meanwhile.
      queue_delete(std::string(key), revision);
    } else if (h->second.cleared_at != 0 && h->second.seq == claim->seq) {
      // The claim made again went through though its acknowledgement did
      // not come: a retry, conditional on the clearing, could never succeed.
      h->second.revision = revision;
      h->second.cleared_at = 0;
    }
  } else if (h != held_.end()) {
    if (h->second.cleared_at != 0 && revision > h->second.cleared_at) {
      // Registered there after our claim was cleared: the newer one. Our
      // claim made again fails in the bucket.
      lost_.push_back({h->first, h->second.connection});
      held_.erase(h);
    } else if (h->second.revision == 0) {
      h->second.newest_other = std::max(h->second.newest_other, revision);
    } else if (revision > h->second.revision) {
      // The other node's registration is newer.
      lost_.push_back({h->first, h->second.connection});
      held_.erase(h);
    }
  }
  per_node_[claim->node]++;
  entries_.emplace(std::string(key), Entry{std::move(claim->node), claim->seq, revision,
                                           std::move(claim->name), claim->lane});
}

void ClusterView::claimed(const Write& put, uint64_t revision) {
  auto h = held_.find(put.name);
  if (h == held_.end()) {
    // Released while the claim was on its way.
    queue_delete(put.key, revision);
  } else if (h->second.seq == put.seq) {
    if (h->second.newest_other > revision) {
      lost_.push_back({h->first, h->second.connection});
      held_.erase(h);
    } else {
      h->second.revision = revision;
      h->second.cleared_at = 0;
    }
  }
}

void ClusterView::not_acknowledged(std::vector<Write> puts) {
  for (Write& put : puts) retry_.push_back(std::move(put));
}

void ClusterView::connected(Clock::time_point now) {
  connected_since_ = now;
}

bool ClusterView::heard(std::string_view node, Clock::time_point now) {
  if (node == node_id_) return false;
  std::string id(node);
  bool was_live = live(id, now);
  last_seen_.insert_or_assign(std::move(id), now);
  return !was_live;
}

void ClusterView::beat(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.kept_until != Clock::time_point{} && it->second.kept_until <= now) erase(it);
    it = next;
  }
  clean_up_dead(now);
  for (Write& put : retry_) {
    auto h = held_.find(put.name);
    if (h != held_.end() && h->second.seq == put.seq && h->second.revision == 0) {
      writes_.push_back(std::move(put));
    }
  }
  retry_.clear();
}

// The live node with the smallest id removes the claims of dead nodes, so
// that the bucket does not keep them for ever.
void ClusterView::clean_up_dead(Clock::time_point now) {
  for (auto it = last_seen_.begin(); it != last_seen_.end();) {
    if (now - it->second >= kNodeTimeout * 4) {
      it = last_seen_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [node, seen] : last_seen_) {
    if (node < node_id_ && live(node, now)) return;
  }
  std::erase_if(cleaned_, [&](const auto& item) { return !per_node_.contains(item.first); });
  for (const auto& [node, n] : per_node_) {
    if (node == node_id_ || !known_dead(node, now)) continue;
    auto done = cleaned_.find(node);
    if (done != cleaned_.end() && now - done->second < kNodeTimeout) continue;
    cleaned_[node] = now;
    for (const auto& [key, entry] : entries_) {
      if (entry.node == node) queue_delete(key, entry.revision);
    }
  }
}

std::optional<ClusterView::Route> ClusterView::route(std::string_view name,
                                                     Clock::time_point now) const {
  // Per thread and reused: every session looks names up.
  thread_local std::string key;
  codec::assign_name_key(key, name);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.node == node_id_ || it->second.name != name ||
      known_dead(it->second.node, now)) {
    return std::nullopt;
  }
  return Route{it->second.node, it->second.lane};
}

size_t ClusterView::remote_count(Clock::time_point now) const {
  size_t remote = 0;
  for (const auto& [node, n] : per_node_) {
    if (node != node_id_ && live(node, now)) remote += n;
  }
  return remote;
}

std::deque<ClusterView::Write> ClusterView::take_writes() {
  std::deque<Write> taken;
  taken.swap(writes_);
  return taken;
}

std::vector<ClusterView::Lost> ClusterView::take_lost() {
  std::vector<Lost> taken;
  taken.swap(lost_);
  return taken;
}

// Heard lately, and since this node's own (re)connection: until a node has
// spoken on the new connection its subscriptions may not be back, and a
// message for it would find nobody listening.
bool ClusterView::live(const std::string& node, Clock::time_point now) const {
  if (node == node_id_) return true;
  auto it = last_seen_.find(node);
  return it != last_seen_.end() && now - it->second < kNodeTimeout &&
         it->second >= connected_since_;
}

// Not heard for a whole timeout although this node has been connected that
// long.
bool ClusterView::known_dead(const std::string& node, Clock::time_point now) const {
  return !live(node, now) && now - connected_since_ >= kNodeTimeout;
}

void ClusterView::queue_put(std::string_view name, uint64_t seq, uint32_t lane, uint64_t expected) {
  writes_.push_back({Write::Kind::kPut, codec::name_key(name),
                     codec::encode_claim(node_id_, seq, lane, name), 0, std::string(name), seq,
                     view_generation_, expected});
}

void ClusterView::queue_delete(std::string key, uint64_t revision) {
  if (revision == 0) return;
  writes_.push_back({Write::Kind::kDelete, std::move(key), {}, revision, {}, 0, view_generation_});
}

void ClusterView::erase(Entries::iterator it) {
  auto counted = per_node_.find(it->second.node);
  if (counted != per_node_.end() && --counted->second == 0) per_node_.erase(counted);
  entries_.erase(it);
}

}  // namespace chat_relay
