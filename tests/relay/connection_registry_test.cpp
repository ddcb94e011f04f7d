#include "relay/connection_registry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <thread>
#include <vector>

#include "server/console.hpp"
#include "tests/server/console_capture.hpp"
#include "websocket/connection.hpp"
#include "websocket/tcp_transport.hpp"

namespace chat_relay {
namespace {

// Captures the registry's console lines through a pipe.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(capture_.ok()); }
  std::string lines() { return capture_.text(); }
  std::shared_ptr<WebSocketConnection> connection() {
    return make_connection<TcpTransport>(boost::asio::ip::tcp::socket(loop_));
  }

  boost::asio::io_context loop_;
  ConnectionRegistry registry_;
  testing::ConsoleCapture capture_;
};

TEST_F(RegistryTest, DuplicateNameSequence) {
  auto older = connection();
  auto newer = connection();
  registry_.Register("alice", older);
  registry_.Register("bob", older);
  registry_.Register("bob", newer);
  EXPECT_EQ(registry_.Lookup("bob"), newer);
  EXPECT_EQ(registry_.Count(), 2u);
  // The older session ends first: the newer connection keeps the entry, and
  // the line shows the unchanged count.
  registry_.Unregister("bob", older.get());
  EXPECT_EQ(registry_.Lookup("bob"), newer);
  registry_.Unregister("bob", newer.get());
  EXPECT_EQ(registry_.Lookup("bob"), nullptr);
  // A session whose entry is already gone changes nothing either.
  registry_.Unregister("bob", older.get());
  EXPECT_EQ(registry_.Count(), 1u);
  EXPECT_EQ(lines(),
            "New Connection: alice | Total: 1\n"
            "New Connection: bob | Total: 2\n"
            "New Connection: bob | Total: 2\n"
            "Disconnected bob | Remaining: 2\n"
            "Disconnected bob | Remaining: 1\n"
            "Disconnected bob | Remaining: 1\n");
}

TEST_F(RegistryTest, NamesAreEscapedOnTheConsoleOnly) {
  auto c = connection();
  registry_.Register("evil\nServer stopped", c);
  EXPECT_EQ(registry_.Lookup("evil\nServer stopped"), c);
  EXPECT_EQ(registry_.Lookup("evil\\nServer stopped"), nullptr);
  registry_.Unregister("evil\nServer stopped", c.get());
  EXPECT_EQ(lines(),
            "New Connection: evil\\nServer stopped | Total: 1\n"
            "Disconnected evil\\nServer stopped | Remaining: 0\n");
}

TEST_F(RegistryTest, NamesAreExactByteStrings) {
  registry_.Register("", connection());
  registry_.Register("team/alice", connection());
  EXPECT_NE(registry_.Lookup(""), nullptr);
  EXPECT_NE(registry_.Lookup("team/alice"), nullptr);
  EXPECT_EQ(registry_.Lookup("Team/alice"), nullptr);
  EXPECT_EQ(registry_.Lookup("team/alice "), nullptr);
  EXPECT_EQ(lines(), "New Connection:  | Total: 1\nNew Connection: team/alice | Total: 2\n");
}

TEST_F(RegistryTest, LookedUpConnectionOutlivesItsEntry) {
  auto c = connection();
  std::weak_ptr<WebSocketConnection> watch = c;
  registry_.Register("a", std::move(c));
  auto held = registry_.Lookup("a");
  registry_.Unregister("a", held.get());
  EXPECT_FALSE(watch.expired());
  held.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(RegistryTest, ConcurrencyCountsStayExact) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = std::to_string(t) + "-" + std::to_string(i);
        registry_.Register(name, nullptr);
        (void)registry_.Lookup(name);
        (void)registry_.Count();
      }
      for (int i = 0; i < kEach; ++i) {
        registry_.Unregister(std::to_string(t) + "-" + std::to_string(i), nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(registry_.Count(), 0u);
  // Each line's total is taken and printed within the change's hold of the
  // lock, so the lines run in the order of the changes: every total is one
  // more (a registration) or one less (a removal) than the line before.
  std::string out = lines();
  size_t previous = 0;
  size_t registrations = 0;
  size_t removals = 0;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(out.data() + at, end - at);
    at = end + 1;
    bool added = line.starts_with("New Connection: ");
    ASSERT_TRUE(added || line.starts_with("Disconnected ")) << line;
    size_t total = std::stoul(std::string(line.substr(line.rfind(' ') + 1)));
    ASSERT_EQ(total, added ? previous + 1 : previous - 1) << "after " << previous << ": " << line;
    previous = total;
    ++(added ? registrations : removals);
  }
  EXPECT_EQ(registrations, size_t(kThreads * kEach));
  EXPECT_EQ(removals, size_t(kThreads * kEach));
  EXPECT_EQ(previous, 0u);
}

// Records what the registry reports. Needs no lock of its own: the registry
// calls it within its write lock (ThreadSanitizer would see it otherwise).
struct RecordingObserver final : RegistryObserver {
  struct Event {
    bool registered;
    std::string name;
    const WebSocketConnection* connection;
    bool operator==(const Event&) const = default;
  };
  void on_register(std::string_view name,
                   const std::shared_ptr<WebSocketConnection>& connection) override {
    events.push_back({true, std::string(name), connection.get()});
  }
  void on_unregister(std::string_view name, const WebSocketConnection* connection) override {
    events.push_back({false, std::string(name), connection});
  }
  std::vector<Event> events;
};

// A table that held a crowd gives its buckets back as the crowd leaves, and
// the names still there stay reachable through the shrinking.
TEST_F(RegistryTest, GivesItsBucketsBackAsEntriesGo) {
  auto shared = connection();
  constexpr int kNames = 20000;
  size_t empty = registry_.Buckets();
  for (int i = 0; i < kNames; ++i) registry_.Register("n" + std::to_string(i), shared);
  size_t full = registry_.Buckets();
  ASSERT_GE(full, size_t{kNames});
  // Every tenth stays, from both ends of the order of removal.
  for (int i = 0; i < kNames; ++i) {
    if (i % 10 != 0) registry_.Unregister("n" + std::to_string(i), shared.get());
  }
  EXPECT_LE(registry_.Buckets(), full / 4);
  for (int i = 0; i < kNames; i += 10) {
    ASSERT_EQ(registry_.Lookup("n" + std::to_string(i)), shared) << i;
  }
  for (int i = 0; i < kNames; i += 10) {
    if (i % 20 == 0) {
      registry_.Unregister("n" + std::to_string(i), shared.get());
    } else {
      EXPECT_TRUE(registry_.Forget("n" + std::to_string(i), shared.get()));
    }
  }
  EXPECT_EQ(registry_.Count(), 0u);
  EXPECT_LE(registry_.Buckets(), std::max<size_t>(empty, 1024));
}

TEST_F(RegistryTest, ObserverSeesEachChangeOfAnEntryAndNothingElse) {
  RecordingObserver observer;
  registry_.set_observer(&observer);
  auto older = connection();
  auto newer = connection();
  registry_.Register("alice", older);
  registry_.Register("bob", older);
  registry_.Register("bob", newer);
  registry_.Unregister("bob", older.get());  // stale: the entry is newer's
  EXPECT_FALSE(registry_.Forget("bob", older.get()));
  // Another node took "alice" over: not reported, and then already gone.
  EXPECT_TRUE(registry_.Forget("alice", older.get()));
  registry_.Unregister("alice", older.get());
  registry_.Unregister("bob", newer.get());
  using Event = RecordingObserver::Event;
  EXPECT_EQ(observer.events, (std::vector<Event>{{true, "alice", older.get()},
                                                 {true, "bob", older.get()},
                                                 {true, "bob", newer.get()},
                                                 {false, "bob", newer.get()}}));
}

TEST_F(RegistryTest, ConcurrentChangesReachTheObserverInTheirOrder) {
  RecordingObserver observer;
  registry_.set_observer(&observer);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::shared_ptr<WebSocketConnection>> own;
  for (int t = 0; t < kThreads; ++t) own.push_back(connection());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All threads fight over two names, so registrations replace each
      // other and most removals are stale.
      for (int i = 0; i < kRounds; ++i) {
        const char* name = i % 2 == 0 ? "x" : "y";
        registry_.Register(name, own[t]);
        registry_.Unregister(name, own[t].get());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(registry_.Count(), 0u);
  // Replayed in the order received, the events must give the registry's own
  // history: every removal is of the entry's holder at that moment.
  std::map<std::string, const WebSocketConnection*> holder;
  for (const auto& e : observer.events) {
    if (e.registered) {
      holder[e.name] = e.connection;
    } else {
      ASSERT_EQ(holder[e.name], e.connection) << e.name;
      holder.erase(e.name);
    }
  }
  EXPECT_TRUE(holder.empty());
}

}  // namespace
}  // namespace chat_relay
