// The claim, revision and liveness rules, driven by made-up bucket events:
// each view stands for one node, the test plays the bucket and the clock.
#include "cluster/view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/codec.hpp"

namespace chat_relay {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using BucketOp = ClusterView::BucketOp;
using Write = ClusterView::Write;
using Clock = ClusterView::Clock;
using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point{} + 1h;

std::string key(std::string_view name) {
  return cluster_codec::name_key(name);
}

std::string claim(std::string_view node, uint64_t seq, std::string_view name, uint32_t lane = 0) {
  return cluster_codec::encode_claim(node, seq, lane, name);
}

// The writes a view queued, as "put KEY" and "delete KEY@REVISION".
std::vector<std::string> described(const std::deque<Write>& writes) {
  std::vector<std::string> out;
  for (const Write& w : writes) {
    out.push_back(w.kind == Write::Kind::kPut
                      ? "put " + w.key
                      : "delete " + w.key + "@" + std::to_string(w.revision));
  }
  return out;
}

std::vector<std::string> lost_names(ClusterView& view) {
  std::vector<std::string> out;
  for (const ClusterView::Lost& l : view.take_lost()) out.push_back(l.name);
  return out;
}

std::string routed_to(const ClusterView& view, std::string_view name, Clock::time_point now) {
  auto route = view.route(name, now);
  return route ? std::string(route->node) : "";
}

// The only put a view queued.
Write only_put(ClusterView& view) {
  std::deque<Write> writes = view.take_writes();
  EXPECT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes.front().kind, Write::Kind::kPut);
  return writes.front();
}

// A bucket with one revision counter for all keys, as a key-value stream
// has: it carries out a view's writes as the cluster's writer does (a
// conditional write only while the key is still at its revision) and keeps
// the events for the views' watchers.
struct Bucket {
  struct Event {
    std::string key;
    BucketOp op;
    std::string value;
    uint64_t revision;
  };
  uint64_t revision = 0;
  std::map<std::string, std::pair<uint64_t, std::string>> entries;
  std::map<std::string, uint64_t> last;  // a key's last revision, deletes included
  std::vector<Event> events;

  uint64_t put(const std::string& k, const std::string& value) {
    entries[k] = {++revision, value};
    last[k] = revision;
    events.push_back({k, BucketOp::kPut, value, revision});
    return revision;
  }
  bool del(const std::string& k, uint64_t expected) {
    auto it = entries.find(k);
    if (it == entries.end() || it->second.first != expected) return false;
    entries.erase(it);
    last[k] = ++revision;
    events.push_back({k, BucketOp::kDelete, "", revision});
    return true;
  }
  // Whose claim the bucket holds under `k`, "" for none.
  std::string holder(const std::string& k) const {
    auto it = entries.find(k);
    if (it == entries.end()) return "";
    return cluster_codec::decode_claim(it->second.second)->node;
  }
  // Sends what `view` queued, on the connection numbered `generation`.
  void run(ClusterView& view, uint64_t generation = 1) {
    for (const Write& w : view.take_writes()) {
      if (!w.sendable(generation)) continue;
      if (w.kind == Write::Kind::kPut && w.expected != 0 && last[w.key] != w.expected) {
        view.not_acknowledged({w});  // refused: no acknowledgement comes
      } else if (w.kind == Write::Kind::kPut) {
        view.claimed(w, put(w.key, w.value));
      } else {
        del(w.key, w.revision);
      }
    }
  }
  // The watcher of `view` catches up from event `seen` on.
  void watch(ClusterView& view, size_t& seen) {
    for (; seen < events.size(); ++seen) {
      const Event& e = events[seen];
      view.changed(e.key, e.op, e.value, e.revision);
    }
  }
  // A fresh read of the whole bucket by `view`.
  void read(ClusterView& view, uint64_t generation, Clock::time_point now) {
    view.rebuild_begin();
    for (const auto& [k, entry] : entries) {
      view.rebuild_entry(k, BucketOp::kPut, entry.second, entry.first);
    }
    view.rebuild_end(generation, now);
  }
};

TEST(ClusterView, NewestRegistrationOfANameWinsAcrossNodes) {
  Bucket bucket;
  ClusterView a("a", t0);
  ClusterView b("b", t0);
  size_t a_seen = 0, b_seen = 0;
  a.heard("b", t0);
  b.heard("a", t0);
  auto on_a = std::make_shared<int>();
  auto on_b = std::make_shared<int>();

  a.registered("bob", on_a, 0);
  bucket.run(a);
  bucket.watch(a, a_seen);
  bucket.watch(b, b_seen);
  EXPECT_EQ(routed_to(b, "bob", t0), "a");

  b.registered("bob", on_b, 3);
  bucket.run(b);
  bucket.watch(a, a_seen);
  bucket.watch(b, b_seen);
  std::vector<ClusterView::Lost> lost = a.take_lost();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].name, "bob");
  EXPECT_EQ(lost[0].connection.lock(), on_a);
  EXPECT_THAT(lost_names(b), IsEmpty());
  auto route = a.route("bob", t0);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->node, "b");
  EXPECT_EQ(route->lane, 3u);
  EXPECT_EQ(routed_to(b, "bob", t0), "");  // its own
  EXPECT_EQ(a.remote_count(t0), 1u);
  // The loser's old connection leaving releases nothing.
  a.unregistered("bob", on_a.get());
  EXPECT_THAT(described(a.take_writes()), IsEmpty());
}

// Both nodes claim at once: the bucket orders the two puts, and whichever
// each node learns first (the other's claim or its own acknowledgement),
// both agree that the later revision holds the name.
TEST(ClusterView, SimultaneousClaimsEndWithTheLaterRevision) {
  for (bool a_sees_b_before_its_ack : {false, true}) {
    for (bool b_sees_a_before_its_ack : {false, true}) {
      SCOPED_TRACE(testing::Message() << a_sees_b_before_its_ack << b_sees_a_before_its_ack);
      ClusterView a("a", t0);
      ClusterView b("b", t0);
      auto on_a = std::make_shared<int>();
      auto on_b = std::make_shared<int>();
      a.registered("bob", on_a, 0);
      b.registered("bob", on_b, 0);
      Write put_a = only_put(a);
      Write put_b = only_put(b);
      // The bucket takes a's put first (revision 1), then b's (2).
      if (a_sees_b_before_its_ack) {
        a.changed(put_a.key, BucketOp::kPut, put_a.value, 1);
        a.changed(put_b.key, BucketOp::kPut, put_b.value, 2);
        a.claimed(put_a, 1);
      } else {
        a.claimed(put_a, 1);
        a.changed(put_a.key, BucketOp::kPut, put_a.value, 1);
        a.changed(put_b.key, BucketOp::kPut, put_b.value, 2);
      }
      if (b_sees_a_before_its_ack) {
        b.changed(put_a.key, BucketOp::kPut, put_a.value, 1);
        b.claimed(put_b, 2);
        b.changed(put_b.key, BucketOp::kPut, put_b.value, 2);
      } else {
        b.claimed(put_b, 2);
        b.changed(put_a.key, BucketOp::kPut, put_a.value, 1);
        b.changed(put_b.key, BucketOp::kPut, put_b.value, 2);
      }
      EXPECT_THAT(lost_names(a), ElementsAre("bob"));
      EXPECT_THAT(lost_names(b), IsEmpty());
      EXPECT_THAT(described(a.take_writes()), IsEmpty());
      EXPECT_THAT(described(b.take_writes()), IsEmpty());
    }
  }
}

TEST(ClusterView, ReleaseRacingANewerClaimLeavesTheNewerOne) {
  Bucket bucket;
  ClusterView a("a", t0);
  ClusterView b("b", t0);
  size_t a_seen = 0, b_seen = 0;
  auto first = std::make_shared<int>();
  auto second = std::make_shared<int>();
  auto on_b = std::make_shared<int>();

  // Another node claims the name while this node's connection leaves: the
  // release is conditional on this node's revision, so the bucket keeps
  // the newer claim.
  a.registered("bob", first, 0);
  bucket.run(a);
  b.registered("bob", on_b, 0);
  bucket.run(b);
  a.unregistered("bob", first.get());
  EXPECT_THAT(described(a.take_writes()), ElementsAre("delete " + key("bob") + "@1"));
  EXPECT_FALSE(bucket.del(key("bob"), 1));
  bucket.watch(a, a_seen);
  bucket.watch(b, b_seen);
  EXPECT_THAT(lost_names(a), IsEmpty());  // nothing left here to lose
  EXPECT_THAT(lost_names(b), IsEmpty());
  EXPECT_EQ(routed_to(a, "bob", t0), "b");

  // A newer connection of a name on this node keeps its claim when the
  // older one leaves.
  a.registered("carol", first, 0);
  a.registered("carol", second, 0);
  bucket.run(a);
  a.unregistered("carol", first.get());
  EXPECT_THAT(described(a.take_writes()), IsEmpty());

  // Released while its claim is on its way: deleted once acknowledged, at
  // the revision the bucket gave it.
  a.registered("dave", first, 0);
  Write put = only_put(a);
  a.unregistered("dave", first.get());
  EXPECT_THAT(described(a.take_writes()), IsEmpty());
  a.claimed(put, 9);
  EXPECT_THAT(described(a.take_writes()), ElementsAre("delete " + key("dave") + "@9"));

  // A node that took this node for dead deleted its claim: claimed again.
  a.registered("erin", first, 0);
  bucket.run(a);
  bucket.watch(a, a_seen);
  uint64_t revision = bucket.entries.at(key("erin")).first;
  ASSERT_TRUE(bucket.del(key("erin"), revision));
  bucket.watch(a, a_seen);
  EXPECT_THAT(described(a.take_writes()), ElementsAre("put " + key("erin")));
}

TEST(ClusterView, DeadNodesClaimsLeaveTheViewAndAreClearedOnce) {
  Bucket bucket;
  bucket.put(key("bob"), claim("b", 1, "bob"));
  bucket.put(key("carol"), claim("b", 2, "carol"));
  ClusterView a("a", t0);
  bucket.read(a, 1, t0);

  // Just connected and not heard from b yet: b may well be alive, so its
  // names are routed to but not counted.
  EXPECT_EQ(routed_to(a, "bob", t0 + 1s), "b");
  EXPECT_EQ(a.remote_count(t0 + 1s), 0u);
  EXPECT_TRUE(a.heard("b", t0 + 1s));
  EXPECT_FALSE(a.heard("b", t0 + 2s));
  EXPECT_EQ(a.remote_count(t0 + 2s), 2u);

  // Silent for a whole timeout: dead.
  Clock::time_point dead = t0 + 2s + kNodeTimeout;
  EXPECT_EQ(routed_to(a, "bob", dead), "");
  EXPECT_EQ(a.remote_count(dead), 0u);
  a.beat(dead);
  EXPECT_THAT(described(a.take_writes()),
              testing::UnorderedElementsAre("delete " + key("bob") + "@1",
                                            "delete " + key("carol") + "@2"));
  a.beat(dead + 1s);
  EXPECT_THAT(described(a.take_writes()), IsEmpty());
  // Still in the bucket a timeout later (the deletes were lost): again.
  a.beat(dead + kNodeTimeout);
  EXPECT_EQ(a.take_writes().size(), 2u);

  // Only the live node with the smallest id clears them.
  ClusterView c("c", t0);
  bucket.read(c, 1, t0);
  c.heard("a", dead);
  c.beat(dead);
  EXPECT_THAT(described(c.take_writes()), IsEmpty());
  c.beat(dead + kNodeTimeout);
  EXPECT_EQ(c.take_writes().size(), 2u);
}

// Node a was cut off; b took it for dead and cleared a's claim of carol, and
// perhaps a client then registered carol on b. Back, a claims carol again
// only if nobody did meanwhile: b's registration came later and is the newer
// one, whatever order a learns of things in.
TEST(ClusterView, NameClearedWhileThisNodeSeemedDeadIsClaimedAgainOnlyIfNobodyTookIt) {
  struct Case {
    const char* what;
    bool b_registers;     // a client registers carol on b after the clearing
    bool a_sees_b_first;  // a's watcher has b's claim before a's claim goes
    bool a_reconnects;    // a reads the bucket afresh before its claim goes
    const char* holder;   // whose claim the bucket ends with
  };
  const Case cases[] = {
      {"taken, seen before claiming again", true, true, false, "b"},
      {"taken, claim again sent first", true, false, false, "b"},
      {"taken, then a reconnects", true, false, true, "b"},
      {"not taken", false, false, false, "a"},
      {"not taken, then a reconnects", false, false, true, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bucket bucket;
    ClusterView a("a", t0);
    ClusterView b("b", t0);
    size_t a_seen = 0, b_seen = 0;
    bucket.read(a, 1, t0);
    bucket.read(b, 1, t0);
    a.heard("b", t0);
    b.heard("a", t0);
    auto old_carol = std::make_shared<int>();
    auto new_carol = std::make_shared<int>();
    a.registered("carol", old_carol, 0);
    bucket.run(a);
    bucket.watch(a, a_seen);
    bucket.watch(b, b_seen);

    ASSERT_TRUE(bucket.del(key("carol"), bucket.last[key("carol")]));  // b's clean-up
    bucket.watch(b, b_seen);
    if (c.b_registers) {
      b.registered("carol", new_carol, 1);
      bucket.run(b);
      bucket.watch(b, b_seen);
    }
    // a's watcher: the clearing, and b's claim now or later.
    if (c.a_sees_b_first) {
      bucket.watch(a, a_seen);
    } else {
      a.changed(bucket.events[a_seen].key, bucket.events[a_seen].op, bucket.events[a_seen].value,
                bucket.events[a_seen].revision);
      ++a_seen;
    }
    if (c.a_reconnects) {
      a.connected(t0 + 1s);
      a_seen = bucket.events.size();
      bucket.read(a, 2, t0 + 1s);
      bucket.run(a, 2);
    } else {
      bucket.run(a);
    }
    bucket.watch(a, a_seen);
    bucket.watch(b, b_seen);
    a.beat(t0 + 2s);  // a refused claim would be retried here
    bucket.run(a, c.a_reconnects ? 2 : 1);
    bucket.watch(a, a_seen);
    bucket.watch(b, b_seen);

    EXPECT_EQ(bucket.holder(key("carol")), c.holder);
    bool a_holds = std::string(c.holder) == "a";
    EXPECT_THAT(lost_names(a),
                a_holds ? std::vector<std::string>{} : std::vector<std::string>{"carol"});
    EXPECT_THAT(lost_names(b), IsEmpty());
    EXPECT_EQ(routed_to(b, "carol", t0 + 2s), a_holds ? "a" : "");
    EXPECT_EQ(routed_to(a, "carol", t0 + 2s), a_holds ? "" : "b");
  }
}

TEST(ClusterView, StoreLossRebuildsClaimsAndDropsStaleDeletes) {
  Bucket bucket;
  ClusterView a("a", t0);
  size_t seen = 0;
  auto on_a = std::make_shared<int>();
  bucket.put(key("carol"), claim("b", 1, "carol"));  // revision 1
  bucket.read(a, 1, t0);
  a.registered("alice", on_a, 2);
  bucket.run(a, 1);  // revision 2
  bucket.watch(a, seen);
  // b is dead: its claim's delete, made on connection 1, is queued.
  a.beat(t0 + kNodeTimeout);
  std::deque<Write> stale = a.take_writes();
  ASSERT_THAT(described(stale), ElementsAre("delete " + key("carol") + "@1"));

  // The NATS server restarts without its store; this node reconnects
  // (connection 2) and reads the empty bucket, where revisions start again.
  bucket = Bucket{};
  Clock::time_point back = t0 + kNodeTimeout + 1s;
  a.connected(back);
  a.heard("d", back);
  bucket.put(key("dora"), claim("d", 1, "dora"));
  bucket.read(a, 2, back);
  // The delete from the old view must not reach the new bucket, where
  // revision 1 now is d's claim.
  EXPECT_FALSE(stale.front().sendable(2));
  // This node's own names are claimed again.
  Write again = only_put(a);
  EXPECT_EQ(again.key, key("alice"));
  EXPECT_EQ(again.value, claim("a", 1, "alice", 2));
  // Other nodes' lost claims stay for a grace period, for their owners to
  // claim again; they go unless one does.
  a.heard("b", back);
  EXPECT_EQ(routed_to(a, "carol", back), "b");
  EXPECT_EQ(a.remote_count(back), 2u);
  a.beat(back + kRebuildGrace);
  EXPECT_THAT(described(a.take_writes()), IsEmpty());  // a kept-over claim is not deleted
  EXPECT_EQ(routed_to(a, "carol", back + kRebuildGrace), "");
  EXPECT_EQ(a.remote_count(back + kRebuildGrace), 1u);
}

TEST(ClusterView, ReconnectionNeedsEachNodeToSpeakAgain) {
  ClusterView a("a", t0);
  a.changed(key("bob"), BucketOp::kPut, claim("b", 1, "bob"), 1);
  EXPECT_TRUE(a.heard("b", t0));
  EXPECT_FALSE(a.heard("a", t0));  // its own heartbeat
  EXPECT_EQ(a.remote_count(t0), 1u);
  // Until b speaks on the new connection its subscriptions may not be back.
  a.connected(t0 + 1s);
  EXPECT_EQ(a.remote_count(t0 + 1s), 0u);
  EXPECT_TRUE(a.heard("b", t0 + 2s));
  EXPECT_EQ(a.remote_count(t0 + 2s), 1u);
}

TEST(ClusterView, UnacknowledgedClaimIsRetriedAtTheNextBeatWhileWanted) {
  ClusterView a("a", t0);
  auto on_a = std::make_shared<int>();
  a.registered("bob", on_a, 0);
  a.registered("carol", on_a, 0);
  std::deque<Write> puts = a.take_writes();
  a.not_acknowledged({puts.begin(), puts.end()});
  EXPECT_FALSE(a.has_writes());
  a.unregistered("carol", on_a.get());
  a.beat(t0 + 1s);
  EXPECT_THAT(described(a.take_writes()), ElementsAre("put " + key("bob")));
}

// A stopping node gives up what it holds: acknowledged claims at once, one
// still on its way once acknowledged, and it claims nothing afterwards; the
// other node then routes the names nowhere and may take them.
TEST(ClusterView, ReleaseAllGivesUpEveryNameAndClaimsNoMore) {
  Bucket bucket;
  ClusterView a("a", t0);
  ClusterView b("b", t0);
  size_t b_seen = 0;
  b.heard("a", t0);
  auto on_a = std::make_shared<int>();
  a.registered("bob", on_a, 0);
  bucket.run(a);
  a.registered("carol", on_a, 0);
  Write carol = only_put(a);  // on its way
  a.registered("dave", on_a, 0);
  std::deque<Write> dave = a.take_writes();
  a.not_acknowledged({dave.begin(), dave.end()});  // waiting for a retry
  bucket.watch(b, b_seen);
  ASSERT_EQ(routed_to(b, "bob", t0), "a");

  a.release_all();
  EXPECT_THAT(described(a.take_writes()), ElementsAre("delete " + key("bob") + "@1"));
  a.claimed(carol, bucket.put(carol.key, carol.value));
  EXPECT_THAT(described(a.take_writes()), ElementsAre("delete " + key("carol") + "@2"));
  a.registered("erin", on_a, 0);
  a.beat(t0 + 1s);
  EXPECT_THAT(described(a.take_writes()), IsEmpty());

  bucket.del(key("bob"), 1);
  bucket.del(key("carol"), 2);
  bucket.watch(b, b_seen);
  EXPECT_EQ(routed_to(b, "bob", t0), "");
  EXPECT_EQ(routed_to(b, "carol", t0), "");
  EXPECT_EQ(b.remote_count(t0), 0u);
}

}  // namespace
}  // namespace chat_relay
