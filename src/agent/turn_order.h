// Turns of one conversation thread run one after another, in the order
// their requests arrived; turns of different threads do not wait for each
// other. A turn takes its place in its thread's line when its request
// arrives (enter), waits until it is first (Ticket::wait), and gives its
// place up when its ticket goes, which lets the next one in. A thread's
// line exists only while some turn of it holds or waits for its place.
//
// All of it lives on the loop's thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/loop.h"

namespace tl::agent {

class TurnOrder {
  struct Node;

 public:
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept { *this = std::move(o); }
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket() { release(); }

    // Waits until every turn that came before this one on its thread has
    // given its place up; false when the context ended first.
    [[nodiscard]] Task<bool> wait(const Ctx& ctx);
    explicit operator bool() const { return node_ != nullptr; }

   private:
    friend class TurnOrder;
    void release();

    TurnOrder* order_ = nullptr;
    std::string thread_;
    std::unique_ptr<Node> node_;
  };

  explicit TurnOrder(const Executor& ex) : ex_(ex) {}
  TurnOrder(const TurnOrder&) = delete;
  TurnOrder& operator=(const TurnOrder&) = delete;

  // Takes the next place in the thread's line.
  Ticket enter(const std::string& thread);
  // Threads with a line: a turn holding its place or waiting for it.
  std::size_t threads() const { return lines_.size(); }
  // Turns holding or waiting for a place, on every thread.
  std::size_t turns() const { return turns_; }
  // Turns holding or waiting for a place on one thread.
  std::size_t inLine(const std::string& thread) const;

 private:
  struct Node {
    explicit Node(const Executor& ex) : wake(ex) {}
    Wakeup wake;
    bool first = false;
  };
  using Line = std::deque<Node*>;

  void leave(const std::string& thread, Node* node);

  Executor ex_;
  std::unordered_map<std::string, Line> lines_;
  std::size_t turns_ = 0;
};

}  // namespace tl::agent
