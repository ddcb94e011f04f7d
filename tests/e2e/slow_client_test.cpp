// A recipient that stops reading is dropped after the write time limit,
// without holding up anyone else for longer. These take ~10 s each, so the
// quick run skips them ("Slow" in the suite name).
#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/harness.hpp"

namespace chat_relay::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST(SlowClients, StalledRecipientIsDroppedAfterTheWriteLimit) {
  auto server = ServerProcess::start();
  WsClient sink(server->port(), "sink");
  sink.raw().set_receive_buffer(4096);
  WsClient alice(server->port(), "alice");
  WsClient bob(server->port(), "bob");
  WsClient carol(server->port(), "carol");
  ASSERT_TRUE(sink.ok() && alice.ok() && bob.ok() && carol.ok());
  ASSERT_TRUE(server->wait_for_count("New Connection: ", 4));

  // Far more than the socket buffers between server and sink can hold.
  std::string big = R"({"to":"sink","message":")" + std::string(64 * 1024, 'x') + "\"}";
  std::thread flood([&] {
    for (int i = 0; i < 200; ++i) alice.send_text(big);
  });
  // While alice's write waits, bob queues behind her on the same recipient.
  std::this_thread::sleep_for(1500ms);
  auto start = Clock::now();
  bob.send_text(R"({"to":"sink","message":"queued"})");

  ASSERT_TRUE(
      server->wait_for_out("SEND MESSAGE FAILED error :  websocket: write timed out\n", 20s));
  auto first_failure = Clock::now();
  EXPECT_LT(first_failure - start, 11s);
  EXPECT_GT(first_failure - start, 5s);
  // bob's queued write fails at once with the recorded failure.
  EXPECT_TRUE(server->wait_for_count("SEND MESSAGE FAILED error :  ", 2, 2s));
  EXPECT_TRUE(server->wait_for_out("Disconnected sink | Remaining: 3\n", 5s));
  flood.join();

  // Everyone else goes on.
  bob.send_text(R"({"to":"carol","message":"after"})");
  EXPECT_EQ(carol.read_text(), R"({"msg_type":"","message":"after","from":"bob","to":"carol"})");
  alice.send_text(R"({"to":"carol","message":"me too"})");
  EXPECT_EQ(carol.read_text(10s),
            R"({"msg_type":"","message":"me too","from":"alice","to":"carol"})");
}

TEST(SlowClients, SlowButSteadyReaderIsNotCutOff) {
  auto server = ServerProcess::start();
  WsClient reader(server->port(), "reader");
  WsClient alice(server->port(), "alice");
  ASSERT_TRUE(reader.ok() && alice.ok());
  // The 101 reply comes before the name is registered, and the two may be
  // on different loops: alice's first message must not find no reader.
  ASSERT_TRUE(server->wait_for_count("New Connection: ", 2));
  std::string big = R"({"to":"reader","message":")" + std::string(200 * 1024, 'y') + "\"}";
  // ~8 MB, more than the socket buffers hold, read at a steady trickle over
  // more than 10 s: every write waits, none for long.
  constexpr int kMessages = 40;
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) alice.send_text(big);
  });
  int received = 0;
  auto deadline = Clock::now() + 60s;
  while (received < kMessages && Clock::now() < deadline) {
    auto frame = reader.read_frame(10s);
    if (!frame) break;
    ++received;
    std::this_thread::sleep_for(400ms);
  }
  sender.join();
  EXPECT_EQ(received, kMessages) << "server console:\n" << server->out();
  EXPECT_EQ(server->out().find("SEND MESSAGE FAILED"), std::string::npos);
}

}  // namespace
}  // namespace chat_relay::testing
