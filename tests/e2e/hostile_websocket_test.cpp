// Hostile WebSocket clients against the real binary: a ping flood from a
// client that reads no pongs, and a message of endless empty fragments.
// Memory stays bounded and other clients are served all the while.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/e2e/harness.hpp"
#include "tests/e2e/hostile.hpp"

namespace chat_relay::testing {
namespace {

using HostileWebSocket = HostileHttp;

TEST_F(HostileWebSocket, PingFloodOfAClientThatReadsNoPongs) {
  // Every ping asks for a pong; a client that never reads them must not
  // make the server queue pongs without end. Once it reads again, its
  // session works as before.
  WsClient pinger(port(), "pinger");
  ASSERT_TRUE(pinger.ok());
  ASSERT_TRUE(server_->wait_for_out("New Connection: pinger | Total: 1\n"));
  constexpr long kPings = 200000;  // 26 MB of pings, 25 MB of pongs
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += client_frame(9, std::string(125, 'p'));
  std::atomic<long> sent{0};
  std::thread flood([&] {
    set_send_timeout(pinger.raw(), 10s);
    while (sent < kPings && pinger.raw().send(batch)) sent += 1000;
  });
  std::this_thread::sleep_for(1s);
  const long sent_while_not_reading = sent;
  const long peak_kb = max_rss_kb();
  auto during = http_get(port(), "/count");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->body, "{\"no\":1}\n");
  // Read again: pongs (as many as were sent), then the session relays.
  long pongs = 0;
  std::optional<WsFrame> after;
  std::thread reader([&] {
    while ((after = pinger.read_frame(5s)) && after->opcode == 10) ++pongs;
  });
  flood.join();
  pinger.send_text(R"({"to":"pinger","message":"after the flood"})");
  reader.join();
  std::printf("[ figures  ] pings=%ld sent_while_not_reading=%ld pongs=%ld\n", sent.load(),
              sent_while_not_reading, pongs);
  EXPECT_EQ(sent.load(), kPings);
  // Nobody else writes to the connection, so no pong has a reason to be
  // dropped.
  EXPECT_EQ(pongs, kPings);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload,
            R"({"msg_type":"","message":"after the flood","from":"pinger","to":"pinger"})");
  EXPECT_LT(peak_kb - rss_before_, head_bound_kb(1));
  EXPECT_EQ(server_->out().find("Disconnected pinger"), std::string::npos);
}

TEST_F(HostileWebSocket, EndlessEmptyFragmentsCostNoMemory) {
  // A message that never grows and never ends: half a million empty
  // continuation frames. Memory stays flat, and the message is delivered
  // once its last fragment comes.
  WsClient client(port(), "frag");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(server_->wait_for_out("New Connection: frag | Total: 1\n"));
  const std::string empty = client_frame(0, "", false);
  std::string batch;
  for (int i = 0; i < 10000; ++i) batch += empty;
  ASSERT_TRUE(client.send_frame(1, R"({"to":"frag",)", false));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.raw().send(batch));
  ASSERT_TRUE(client.send_frame(0, R"("message":"at last"})", true));
  EXPECT_EQ(client.read_text(20s),
            R"({"msg_type":"","message":"at last","from":"frag","to":"frag"})");
  EXPECT_LT(max_rss_kb() - rss_before_, head_bound_kb(1));
}

}  // namespace
}  // namespace chat_relay::testing
