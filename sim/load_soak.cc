/*
 * Formats the soak's per-minute line and judges whether the service's memory, descriptors and
 * threads held steady over the second half. Both functions work on samples taken elsewhere and
 * keep no state.
 */
#include "sim/load_soak.h"

#include <cstdlib>

#include <fmt/format.h>

namespace tl::load {

namespace {

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

}  // namespace

// Only the CPU time is a difference between the two samples; the other figures are printed as
// `now` holds them.
std::string minuteLine(const MinuteSample& now, const MinuteSample& before) {
  return fmt::format(
      "minute {:3}: RSS {:.1f} MiB, {} fds, {} threads, CPU {:.2f} s, turns {} started / {} ended, "
      "fragments {} relayed, drops {}",
      now.minute, mib(now.rssKb), now.fds, now.threads, now.cpuSeconds - before.cpuSeconds, now.progress.started,
      now.progress.ended, now.progress.relayed, now.progress.drops);
}

Drift secondHalfDrift(const std::vector<MinuteSample>& minutes) {
  Drift d;
  const MinuteSample& last = minutes.back();
  // Minutes double as indexes, so the samples must start at 0 without gaps. A last minute of 5 is
  // compared with minute 3, and 10 with 5; with 1 it is compared with itself.
  const MinuteSample& half = minutes[static_cast<std::size_t>((last.minute + 1) / 2)];
  d.from = half.minute;
  d.to = last.minute;
  // Growth from 40960 to 43008 kB is exactly 5%, which still passes the test below.
  d.rssPercent = half.rssKb > 0 ? 100.0 * static_cast<double>(last.rssKb - half.rssKb) / static_cast<double>(half.rssKb)
                                : 0;
  d.fds = last.fds - half.fds;
  d.threads = last.threads - half.threads;
  d.text = fmt::format(
      "minute {} to {}: RSS {:+.1f}% ({:.1f} to {:.1f} MiB), descriptors {:+} ({} to {}), threads {:+} ({} to {})",
      d.from, d.to, d.rssPercent, mib(half.rssKb), mib(last.rssKb), d.fds, half.fds, last.fds, d.threads,
      half.threads, last.threads);
  // An unread figure is -1, which would make the differences meaningless, so it is a failure in
  // itself.
  if (half.rssKb <= 0 || last.rssKb <= 0 || half.fds < 0 || last.fds < 0 || half.threads < 0 || last.threads < 0) {
    d.failures.push_back("the service's memory, descriptors or threads could not be read");
  }
  // Only growth counts; shrinking memory gives a negative figure and passes.
  if (d.rssPercent > kMaxRssDriftPercent) {
    d.failures.push_back(fmt::format("RSS grew by {:.1f}% over the second half (at most {:g}%)", d.rssPercent,
                                     kMaxRssDriftPercent));
  }
  if (std::abs(d.fds) > kMaxFdDrift) {
    d.failures.push_back(
        fmt::format("descriptors changed by {:+} over the second half (at most {} either way)", d.fds, kMaxFdDrift));
  }
  if (d.threads != 0) d.failures.push_back(fmt::format("threads changed by {:+} over the second half", d.threads));
  d.ok = d.failures.empty();
  return d;
}

}  // namespace tl::load
