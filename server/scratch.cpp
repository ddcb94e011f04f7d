#include "server/scratch.hpp"

namespace chat_relay {
namespace {

// The calling thread's scratch texts, latest first.
constinit thread_local Scratch* thread_scratch = nullptr;

}  // namespace

Scratch::Scratch() : next_(thread_scratch) {
  thread_scratch = this;
}

Scratch::~Scratch() {
  // A thread's thread_locals end in the reverse order of their making, so
  // this one is first in the list; the walk is for any other order.
  for (Scratch** link = &thread_scratch; *link != nullptr; link = &(*link)->next_) {
    if (*link == this) {
      *link = next_;
      return;
    }
  }
}

void give_back_scratch() {
  for (Scratch* s = thread_scratch; s != nullptr; s = s->next_) {
    if (s->text.empty()) std::string().swap(s->text);
  }
}

}  // namespace chat_relay
