// Counts heap allocations (global operator new) made by the current thread
// while a counter is alive, so a test can show that a hot path allocates
// nothing. The replacement operator new lives in http_parser_test.cpp: a
// program may replace it only once, so no other file may define another.
#pragma once

#include <cstddef>

namespace chat_relay::testing {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  size_t count() const { return count_; }

 private:
  size_t count_ = 0;
  size_t* outer_ = nullptr;
};

}  // namespace chat_relay::testing
