// The outbound queue: the commands the service has asked to send on the
// bus, first in first out, each held as the JSON frame it is sent as.
// Any number of tasks put; the writer of the current connection
// takes. It is never closed and outlives every connection, so commands put
// while the bus is down leave on the next one.
//
// A put waits while the queue is full: the task is parked in line behind
// the other waiting producers and its command goes in, in line order, as
// soon as there is room. A producer whose frame is not made yet may wait in
// the same line for a place alone (reserve()), and fill it later. All of it
// lives on the loop's thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/loop.h"
#include "bus/bus_observer.h"

namespace tl::bus {

class OutboundQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;

  explicit OutboundQueue(const Executor& ex, std::size_t capacity = kDefaultCapacity)
      : ex_(ex), capacity_(capacity) {}
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // A place in the queue kept for one frame; given back when it goes
  // unused. It must not outlive the queue.
  class Reservation {
   public:
    Reservation(Reservation&& o) noexcept : q_(std::exchange(o.q_, nullptr)) {}
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation() {
      if (q_) q_->unreserve();
    }
    // The frame goes in the place kept, at once.
    void fill(std::string frame) { std::exchange(q_, nullptr)->fillReserved(std::move(frame)); }

   private:
    friend class OutboundQueue;
    explicit Reservation(OutboundQueue* q) : q_(q) {}
    OutboundQueue* q_;
  };

  // Puts a command's frame, waiting while the queue is full; false (the
  // frame dropped) when the context ends first.
  [[nodiscard]] Task<bool> put(std::string frame, const Ctx& ctx);
  // Puts a frame only when there is room now and nobody waits; false
  // otherwise (the frame is left as it was).
  [[nodiscard]] bool tryPut(std::string& frame);
  // Whether tryPut would take a frame now.
  [[nodiscard]] bool hasRoom() const { return q_.size() + reserved_ < capacity_ && first_ == nullptr; }
  // Waits in line, as put() does, for a place and keeps it; nothing when
  // the context ends first.
  [[nodiscard]] Task<std::optional<Reservation>> reserve(const Ctx& ctx);

  // Takes up to max frames, oldest first, without waiting; room they free
  // goes to waiting producers in their order.
  void takeSome(std::vector<std::string>& out, std::size_t max);

  // The writer's wake-up: woken whenever a command arrives (set to null to
  // stop). Only one at a time.
  void setListener(Wakeup* listener) { listener_ = listener; }

  [[nodiscard]] std::size_t size() const { return q_.size(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  // Producers waiting for room.
  [[nodiscard]] std::size_t waiting() const { return waiting_; }
  // Told how long each producer that had to wait waited (it outlives the
  // queue); null: nobody.
  void setObserver(BusObserver* observer) { observer_ = observer; }

 private:
  // A producer waiting for room, in its task's frame, linked into the line.
  struct Waiter {
    Waiter(std::unique_ptr<Wakeup> w, std::string f, Context* c) : frame(std::move(f)), ctx(c), wakeup(std::move(w)) {}
    std::string frame;
    bool placeOnly = false;  // it waits for a place, not with a frame
    Context* ctx;
    std::unique_ptr<Wakeup> wakeup;  // from the pool, back to it when done
    bool admitted = false;  // its command is in the queue
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };

  // One watch per context that waiting producers wait with (usually just
  // the service's): its end wakes every producer waiting with it.
  struct Watch {
    Context* ctx;
    std::size_t waiters;
    CtxWatch watch;
  };

  void pushed() {
    if (listener_) listener_->wake();
  }
  // Waits in line with w until admitted or the context ends.
  Task<bool> park(Waiter& w, const Ctx& ctx);
  // The room there is goes to the producers in line, oldest first.
  void admitWaiting();
  void unreserve() {
    --reserved_;
    admitWaiting();
  }
  void fillReserved(std::string frame) {
    --reserved_;
    q_.push_back(std::move(frame));
    pushed();
  }
  void link(Waiter* w);
  void unlink(Waiter* w);
  void watchFor(const Ctx& ctx);
  void unwatch(Context* ctx);

  Executor ex_;
  const std::size_t capacity_;
  std::deque<std::string> q_;
  std::size_t reserved_ = 0;  // places kept for frames to come
  Waiter* first_ = nullptr;  // the line, oldest first
  Waiter* last_ = nullptr;
  std::size_t waiting_ = 0;
  std::vector<Watch> watches_;
  // Wake-ups of producers that waited before, for the next ones (a busy
  // loop parks producers all the time).
  std::vector<std::unique_ptr<Wakeup>> spare_;
  Wakeup* listener_ = nullptr;
  BusObserver* observer_ = nullptr;
};

}  // namespace tl::bus
