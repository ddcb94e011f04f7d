#include "websocket/poller.hpp"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "websocket/block_pool.hpp"

namespace chat_relay {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Events taken from epoll per turn of the loop. When a turn fills it, the
// next turn is posted behind whatever else the loop has queued, so a flood
// of socket events never starves timers and other work.
constexpr int kBatchEvents = 256;

// Registered once for the socket's life. Edge-triggered, so an event is
// reported once per change and nothing has to be re-armed in the kernel
// between waits.
constexpr uint32_t kRegistered = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// What ends a wait for each direction: readiness, and an error or a hang-up,
// which the next read or write reports.
constexpr uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWritable = EPOLLOUT | EPOLLHUP | EPOLLERR;

const error_code kAborted = asio::error::operation_aborted;

// Records of the loop's reactor made with the loop's first WebSocket
// connection (see reserve_reactor_records), about as many as a loop has
// sockets in their HTTP phase at once when 200 handshakes are in flight over
// all loops: the process's share of kReservedOverAllLoops, and at least
// kReservedReactorRecords.
constexpr int kReservedReactorRecords = 64;
constexpr int kReservedOverAllLoops = 256;
// Each of those records takes a descriptor for a moment, on every loop at
// once when the loops start. Under a descriptor limit below this, that
// moment could make another loop's accept, or a client's socket, meet the
// limit: the records are then made as the loop's sockets come, as before.
constexpr rlim_t kReserveFromDescriptorLimit = 4096;

// The loop's reactor keeps a record for every socket it has ever had open at
// once, in a pool it never shrinks. Made as a crowd comes in, those records
// would sit between the crowd's blocks, and keep the pages around them after
// the crowd has gone. Opening and closing sockets here, before the crowd,
// makes them next to each other, early in the loop's heap; later sockets
// take them from the pool.
void reserve_reactor_records(asio::io_context& context) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < kReserveFromDescriptorLimit) {
    return;
  }
  // One loop per usable CPU.
  cpu_set_t usable;
  int loops = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
  int records = std::max(kReservedReactorRecords, kReservedOverAllLoops / std::max(loops, 1));
  std::vector<asio::ip::tcp::socket> sockets;
  sockets.reserve(static_cast<size_t>(records));
  for (int i = 0; i < records; ++i) {
    asio::ip::tcp::socket socket(context);
    error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    if (ec) break;  // out of descriptors: the pool grows as it did before
    sockets.push_back(std::move(socket));
  }
}

// Records live as long as their sockets: from the pool of such records, not
// between the loop's short-lived blocks (see BlockPool).
Poller::Record* new_record() {
  void* block =
      BlockPool::of_this_thread<sizeof(Poller::Record), alignof(Poller::Record)>().allocate();
  return new (block) Poller::Record{};
}

void delete_record(Poller::Record* record) {
  record->~Record();
  BlockPool::deallocate(record);
}

// WaitHandler is moved only by construction or swap(): its move assignment
// wraps the source in a new handler of its own type instead, which recurses.

}  // namespace

// Why the records need no readiness flags, edge-triggered as they are.
// Every wait is armed on the socket's loop right after a try_read or
// try_write on that loop found nothing to do (EAGAIN); a try that finds
// bytes or room does not wait. The try and the arming run in one go on the
// loop's one thread, so no batch runs between them. Readiness that came
// before the try was seen by the try; whatever comes after it raises a new
// edge, which a later batch reports to the armed wait. No edge that matters
// is lost. Two things look wrong and are harmless: an event that finds no
// wait armed is dropped (what it reports belongs to a try that has been made
// or is still to come), and an event raised before the try but reported
// after the arming wakes the wait for nothing: the caller tries again and,
// on EAGAIN, waits again.

asio::execution_context::id Poller::id;

// Cancels one armed wait when its operation's cancellation slot is
// signalled (the losing side of `wait || timer`, for one).
class Poller::CancelWait {
 public:
  CancelWait(Poller* poller, Record* record, Direction direction)
      : poller_(poller), record_(record), direction_(direction) {}
  void operator()(asio::cancellation_type type) {
    // Nothing has happened to the socket yet, so every kind of cancellation
    // can be honoured.
    if (type != asio::cancellation_type::none) poller_->cancel_one(record_, direction_);
  }

 private:
  Poller* poller_;
  Record* record_;
  Direction direction_;
};

Poller& Poller::of(asio::io_context& context) {
  return asio::use_service<Poller>(context);
}

// The descriptor object is made here, though opened only with the first
// socket: that makes the loop's descriptor service before this one, so it
// is destroyed after it.
Poller::Poller(asio::io_context& context)
    : asio::execution_context::service(context), context_(context), epoll_(context) {
  reserve_reactor_records(context);
}

Poller::~Poller() {
  error_code ignored;
  epoll_.close(ignored);
  // Records whose release was never posted: their transports outlived the
  // loop, which they must not; give back what can be given back.
  while (records_ != nullptr) {
    Record* record = records_;
    records_ = record->next;
    if (record->fd >= 0) ::close(record->fd);
    delete_record(record);
  }
}

int Poller::open() {
  if (epoll_.is_open()) return 0;
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return errno;
  error_code ec;
  epoll_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return ec.value();
  }
  epoll_fd_ = fd;
  return 0;
}

void Poller::close_if_unused() {
  // The epoll descriptor lives only while sockets are registered: a loop
  // whose clients have all gone holds no descriptor more than before they
  // came. Only when idle, so no wait or batch is left to use it.
  if (records_ != nullptr || state_ != State::kIdle || !epoll_.is_open()) return;
  error_code ignored;
  epoll_.close(ignored);
  epoll_fd_ = -1;
}

void Poller::shutdown() {
  // The io_context is going away: handlers are destroyed without being
  // called. Destroying one may drop the last reference to a transport,
  // whose release is then posted, and freed when the loop's queue is
  // destroyed.
  shut_down_ = true;
  std::vector<WaitHandler> waits;
  std::vector<Transport::ReadyHandler> readies;
  for (Record* record = records_; record != nullptr; record = record->next) {
    if (record->read) waits.push_back(std::move(record->read));
    if (record->write) waits.push_back(std::move(record->write));
    if (record->ready) readies.push_back(std::exchange(record->ready, nullptr));
  }
  armed_ = 0;
  for (WaitHandler& wait : waits) wait.get_cancellation_slot().clear();
}

Poller::Record* Poller::add(int fd) {
  Record* record = new_record();
  record->fd = fd;
  record->error = fd < 0 ? EBADF : open();
  record->next = records_;
  if (records_ != nullptr) records_->prev = record;
  records_ = record;
  if (record->error == 0) {
    epoll_event event{};
    event.events = kRegistered;
    event.data.ptr = record;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) < 0) record->error = errno;
  }
  return record;
}

namespace {

// Owns a record until it has been freed on the loop: run, or destroyed
// unrun with the loop's queue.
class Release {
 public:
  using Free = void (*)(Poller*, Poller::Record*);
  Release(Poller* poller, Poller::Record* record, Free free)
      : poller_(poller), record_(record), free_(free) {}
  Release(Release&& other) noexcept
      : poller_(other.poller_),
        record_(std::exchange(other.record_, nullptr)),
        free_(other.free_) {}
  Release& operator=(Release&&) = delete;
  ~Release() {
    if (record_ != nullptr) free_(poller_, record_);
  }
  void operator()() { free_(poller_, std::exchange(record_, nullptr)); }

 private:
  Poller* poller_;
  Poller::Record* record_;
  Free free_;
};

}  // namespace

void Poller::release(Record* record) {
  // The descriptor is closed only now, when the transport is gone: a writer
  // on another thread can never send to a descriptor number that has been
  // reused for a new client. Posted, never run at once, so a batch that is
  // being dispatched on the loop never meets a freed record.
  auto free = [](Poller* poller, Record* r) { poller->free_record(r); };
  asio::post(context_, Release(this, record, free));
}

void Poller::free_record(Record* record) {
  if (record->error == 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, record->fd, nullptr);
  if (record->fd >= 0) ::close(record->fd);
  // Armed handlers keep their owners, and so the transport, alive: none
  // should be left. Should one be, it is dropped uncalled.
  size_t left = (record->read ? 1 : 0) + (record->write ? 1 : 0) + (record->ready ? 1 : 0);
  if (left != 0 && !shut_down_) disarmed(left);
  if (record->read) record->read.get_cancellation_slot().clear();
  if (record->write) record->write.get_cancellation_slot().clear();
  if (record->prev != nullptr) record->prev->next = record->next;
  if (record->next != nullptr) record->next->prev = record->prev;
  if (records_ == record) records_ = record->next;
  delete_record(record);
  if (!shut_down_) close_if_unused();
}

void Poller::arm(Record* record, Direction direction, WaitHandler handler) {
  if (shut_down_) return;  // dropped uncalled, like every other handler now
  if (record->error != 0) {
    complete_later(std::move(handler), error_code(record->error, boost::system::system_category()));
    return;
  }
  auto slot = handler.get_cancellation_slot();
  if (slot.is_connected()) slot.template emplace<CancelWait>(this, record, direction);
  WaitHandler& armed_slot = direction == Direction::kRead ? record->read : record->write;
  if (armed_slot) {
    // Two waits in one direction: the first one gives way rather than
    // being lost.
    WaitHandler displaced;
    displaced.swap(armed_slot);
    complete_later(std::move(displaced), kAborted);
  } else {
    armed();
  }
  armed_slot.swap(handler);
}

void Poller::arm_ready(Record* record, Transport::ReadyHandler ready) {
  if (shut_down_) return;
  if (record->error != 0) {
    auto call = [ready = std::move(ready),
                 ec = error_code(record->error, boost::system::system_category())] { ready(ec); };
    asio::post(context_, std::move(call));
    return;
  }
  if (record->ready) {
    auto call = [ready = std::exchange(record->ready, nullptr)] { ready(kAborted); };
    asio::post(context_, std::move(call));
  } else {
    armed();
  }
  record->ready = std::move(ready);
}

void Poller::cancel(Record* record) {
  WaitHandler read = std::move(record->read);
  WaitHandler write = std::move(record->write);
  Transport::ReadyHandler ready = std::exchange(record->ready, nullptr);
  size_t count = (read ? 1 : 0) + (write ? 1 : 0) + (ready ? 1 : 0);
  if (count == 0) return;
  disarmed(count);
  if (read) complete_later(std::move(read), kAborted);
  if (write) complete_later(std::move(write), kAborted);
  if (ready) {
    auto call = [ready = std::move(ready)] { ready(kAborted); };
    asio::post(context_, std::move(call));
  }
}

void Poller::cancel_one(Record* record, Direction direction) {
  WaitHandler handler = std::move(direction == Direction::kRead ? record->read : record->write);
  if (!handler) return;
  disarmed(1);
  // Not completed here: this runs inside the signal's emit, and completing
  // clears the very slot whose handler is running.
  complete_later(std::move(handler), kAborted);
}

void Poller::armed() {
  ++armed_;
  if (state_ == State::kIdle) schedule();
}

void Poller::disarmed(size_t count) {
  armed_ -= count;
  // With nothing armed the loop stops waiting on the epoll descriptor, so
  // its run() can end. The cancelled wait still completes, and a batch then
  // takes whatever came in meanwhile, in case a wait was armed again.
  if (armed_ == 0 && state_ == State::kWaiting) {
    error_code ignored;
    epoll_.cancel(ignored);
  }
}

void Poller::schedule() {
  state_ = State::kPosted;
  asio::post(context_, [this] { run_batch(); });
}

void Poller::run_batch() {
  epoll_event events[kBatchEvents];
  if (++batches_ == 0) batches_ = 1;
  int n;
  do {
    n = ::epoll_wait(epoll_fd_, events, kBatchEvents, 0);
  } while (n < 0 && errno == EINTR);
  // Handlers run as they are found, on this thread when they belong to it.
  // A record named here stays valid to the end of the batch, whatever the
  // handlers do: releases are posted.
  for (int i = 0; i < n; ++i) {
    auto* record = static_cast<Record*>(events[i].data.ptr);
    uint32_t happened = events[i].events;
    WaitHandler read;
    WaitHandler write;
    Transport::ReadyHandler ready;
    // Both taken before either runs: a handler that arms again waits for
    // the next event.
    if (happened & kReadable) {
      read.swap(record->read);
      ready = std::exchange(record->ready, nullptr);
    }
    if (happened & kWritable) write.swap(record->write);
    size_t count = (read ? 1 : 0) + (write ? 1 : 0) + (ready ? 1 : 0);
    if (count == 0) continue;
    disarmed(count);
    if (read) complete(std::move(read), {});
    if (ready) ready({});
    if (write) complete(std::move(write), {});
  }
  if (n == kBatchEvents) {
    schedule();  // more are waiting: after the rest of the loop's queue
  } else if (armed_ > 0) {
    state_ = State::kWaiting;
    epoll_.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code) {
      // Cancelled too: the batch takes what came in while nothing waited.
      state_ = State::kPosted;
      run_batch();
    });
  } else {
    state_ = State::kIdle;
    close_if_unused();
  }
}

void Poller::complete(WaitHandler handler, error_code ec) {
  // The cancellation handler names the record: it goes before the waiter
  // runs, so no later signal can reach a record that may be freed by then.
  handler.get_cancellation_slot().clear();
  auto executor = asio::get_associated_executor(handler, context_.get_executor());
  // A coroutine of this loop (the usual waiter) resumes right here, as the
  // loop's own operations do; this runs on the loop's thread.
  const auto* loop = executor.target<asio::io_context::executor_type>();
  if (loop != nullptr && &loop->context() == &context_) {
    handler(ec);
    return;
  }
  auto call = [handler = std::move(handler), ec]() mutable { handler(ec); };
  asio::dispatch(executor, std::move(call));
}

void Poller::complete_later(WaitHandler handler, error_code ec) {
  auto executor = asio::get_associated_executor(handler, context_.get_executor());
  auto call = [handler = std::move(handler), ec]() mutable {
    handler.get_cancellation_slot().clear();
    handler(ec);
  };
  // Queued on the loop, then run through the handler's own executor.
  asio::post(context_, asio::bind_executor(executor, std::move(call)));
}

}  // namespace chat_relay
