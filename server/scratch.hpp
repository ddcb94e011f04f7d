// Text buffers a thread keeps for reuse, so that steady work allocates
// nothing: the console line being built, an envelope on its way out. Each
// is empty between uses and keeps only its room.
//
// Made at a crowd's first client, that room sits among the crowd's blocks
// in the thread's heap and keeps a page of it after the crowd has gone; a
// loop that hands memory back gives the room back too (give_back_scratch).
#pragma once

#include <string>

namespace chat_relay {

// One per use, as a thread_local: `thread_local Scratch line;`.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string text;

 private:
  friend void give_back_scratch();
  Scratch* next_ = nullptr;
};

// Frees the room of the calling thread's empty scratch texts; a text still
// in use keeps it.
void give_back_scratch();

}  // namespace chat_relay
