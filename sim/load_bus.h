// The load program's end of the bus, on an event loop of its own (a second
// thread, as there is only one bus connection to read): it takes over the
// service's upgraded connection, answers the handshake with a control.ack,
// sends every turn's agent.request at once, and reads and checks every frame
// the service publishes.
//
// Each text_delta change is decoded only as far as its topic's thread and
// its text's fragment markers: every fragment must arrive once, in order
// within its thread, on the thread it was written for; each thread must
// get one end change. The latency of a fragment is the time the read that
// brought it returned minus the time the fake model wrote it.
//
// A turn ends with its end change or with an error change; anything on its
// thread after that breaks a rule. In a run that stops the service
// mid-stream, fragments never relayed are counted but are no violations,
// nor are error changes read after the stop: each turn's ending is told
// (its end, the stopping error, another error, or none: stranded), and the
// time of the last error change. Everything that arrives is checked as usual.
//
// The soak keeps `turns` turns going: when one ends (either way) the
// next request on its slot goes out at once, on a new thread. Once a
// minute the main thread has the bus drop its connection (what the socket
// holds is read first, then it is closed without a WebSocket close); the
// service connects again by itself, and requests due meanwhile wait for its
// subscription. A turn that was under way at a drop may miss the fragments
// that were in flight then (counted, no violation), and even its end
// change: such a turn, silent for a while since the connection came back
// although the fake model sent its stream to the end, is counted as one
// whose end was lost at a drop, and its slot goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "sim/load_common.h"

namespace tl::load {

// One kind of broken rule, how often, and the first few cases.
struct Violation {
  std::string kind;
  std::int64_t count = 0;
  std::vector<std::string> examples;
};

struct BusResults {
  int connections = 0;  // bus connections the service opened
  int requestsSent = 0;
  std::int64_t requestsSentNs = 0;  // when the agent requests left, all in one write
  std::int64_t frames = 0;  // messages received
  std::int64_t bytes = 0;
  std::int64_t deltaFrames = 0;      // text_delta changes
  std::int64_t relayed = 0;          // fragments (markers) in them
  std::int64_t ends = 0;             // end changes
  std::int64_t errors = 0;           // error changes
  std::int64_t errorsAfterStop = 0;  // of them, read after markStop()
  std::int64_t other = 0;            // anything else
  int turnsEnded = 0;                // threads with an end
  std::int64_t unrelayed = 0;        // fragments that never arrived
  // How the turns ended besides their end changes: by the stopping error,
  // by another error (its first few texts, and how many turns each), or
  // not at all (stranded; in the soak: still running at its end).
  int turnsStopping = 0;
  int turnsOtherError = 0;
  std::vector<std::pair<std::string, int>> otherErrors;
  int turnsStranded = 0;
  // With a grace: turns turned away as "restarting" without a fragment
  // relayed (their requests reached a slow service only during the drain).
  int turnsTurnedAway = 0;
  std::int64_t lastErrorNs = 0;  // when the last error change was read
  int endsAfterStop = 0;         // end changes read after markStop()
  int errorsInGrace = 0;         // with a grace: error changes read before it ran out
  // The soak.
  std::int64_t turnsStarted = 0;      // requests sent
  std::int64_t toolTurnsEnded = 0;    // turns that called a tool first and ended with their end
  std::int64_t endsLostAtDrop = 0;    // turns whose end change went with a drop
  std::int64_t lostAtDrop = 0;        // fragments of turns under way at a drop that never came
  std::int64_t turnsHitByDrop = 0;    // turns under way at a drop that lost fragments
  std::int64_t unrelayedInError = 0;  // fragments not relayed in turns that ended with an error
  int drops = 0;
  std::int64_t firstRelayNs = 0, lastRelayNs = 0;
  std::vector<std::int64_t> latency;  // per fragment, ns
  std::vector<Violation> violations;

  std::int64_t violationCount() const {
    std::int64_t n = 0;
    for (const auto& v : violations) n += v.count;
    return n;
  }
};

// How the soak stands, from any thread.
struct SoakProgress {
  std::int64_t started = 0;  // turns whose request went out
  std::int64_t ended = 0;    // turns over: by an end or error change, or their end lost at a drop
  std::int64_t relayed = 0;  // fragments
  std::int64_t lostAtDrop = 0;
  int drops = 0;
  int running = 0;  // turns under way now
};

// The soak: how long a turn under way at a drop stays silent, once the
// connection is back, before it counts as one whose end went with the drop.
std::chrono::nanoseconds lostTurnSilence(const Options& opt);

class Bus {
 public:
  // The board tells the soak which turns' streams were sent to the end.
  Bus(boost::asio::io_context& ioc, const Options& opt, const StreamBoard* board = nullptr);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // From any thread: an upgraded connection's socket (owned from then on)
  // and its Sec-WebSocket-Key.
  void adopt(int fd, std::string key);
  // From any thread: sends every turn's request on the newest connection.
  void sendRequests();
  // From any thread, just before the service is told to stop: frames read
  // from now on come after the stop.
  void markStop();

  // The soak, from any thread: starts every slot's first turn, slot s's
  // s * spread / turns after the call; ends the soak (no new turn from
  // then on); drops the service's connection.
  void startSoak(std::chrono::nanoseconds spread);
  void finishSoak();
  void dropConnection();
  SoakProgress soakProgress() const;

  // Waits until pred holds or limit passes; pred is tried again whenever
  // the bus sees a subscription, the last end, a connection change or, in
  // the soak, the end of a turn after finishSoak().
  bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& pred);

  bool subscribed() const;
  int turnsEnded() const;
  std::int64_t relayed() const;  // so far, for progress lines
  int openConnections() const;

  // Once the loop has stopped: the figures, with lost fragments and
  // missing ends added to the violations (not when stopping, where they
  // are counted; in the soak, turns still running are stranded).
  BusResults results();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tl::load
