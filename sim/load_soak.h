// The soak's figures over time: what the service looked like at the end of
// each minute, the line printed for it, and the drift of its memory,
// descriptors and threads over the second half of the soak.
#pragma once

#include <string>
#include <vector>

#include "sim/load_bus.h"

namespace tl::load {

// The service and the soak at the end of one minute (minute 0: the start).
struct MinuteSample {
  int minute = 0;
  long rssKb = -1;
  int fds = -1;
  int threads = -1;
  double cpuSeconds = 0;  // since the service started
  SoakProgress progress;
};

// "minute  3: RSS 41.2 MiB, 527 fds, 3 threads, CPU 9.81 s, ..." for the
// minute `now` ends, the one after `before`.
std::string minuteLine(const MinuteSample& now, const MinuteSample& before);

// The drift over the second half: the last minute's figures against those
// of the minute half-way (rounded up), RSS in per cent, descriptors and
// threads in number. Within bounds when RSS grew by 5% at most, the
// descriptors by 2 either way at most (sockets in transition), and the
// threads not at all.
struct Drift {
  int from = 0, to = 0;  // the minutes compared
  double rssPercent = 0;
  int fds = 0, threads = 0;
  bool ok = false;
  std::string text;  // the figures, for the report
  std::vector<std::string> failures;
};

inline constexpr double kMaxRssDriftPercent = 5;
inline constexpr int kMaxFdDrift = 2;

// The samples are minutes 0 .. n, in order, n >= 1.
Drift secondHalfDrift(const std::vector<MinuteSample>& minutes);

}  // namespace tl::load
