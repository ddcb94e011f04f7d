#include "server/scratch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace chat_relay {
namespace {

const std::string kLong(1000, 'x');

// The room of texts left empty goes; one still holding text keeps it, and
// so does another thread's.
TEST(Scratch, GivingBackFreesOnlyTheRoomOfEmptyTexts) {
  Scratch empty, busy;
  empty.text = kLong;
  empty.text.clear();
  busy.text = kLong;
  std::unique_ptr<Scratch> others;
  std::thread other([&] {
    others = std::make_unique<Scratch>();
    others->text = kLong;
    others->text.clear();
  });
  other.join();
  give_back_scratch();
  EXPECT_LT(empty.text.capacity(), kLong.size());
  EXPECT_EQ(busy.text, kLong);
  EXPECT_GE(others->text.capacity(), kLong.size());
}

// One that has gone is out of its thread's list, whatever the order.
TEST(Scratch, TextsThatHaveGoneAreNotVisited) {
  auto first = std::make_unique<Scratch>();
  auto second = std::make_unique<Scratch>();
  auto third = std::make_unique<Scratch>();
  second.reset();
  first.reset();
  third->text = kLong;
  third->text.clear();
  give_back_scratch();  // would touch freed memory if they had stayed listed
  EXPECT_LT(third->text.capacity(), kLong.size());
  third.reset();
  give_back_scratch();
}

}  // namespace
}  // namespace chat_relay
