/*
 * Decides whether an attempt is worth repeating and how long to wait first. The results depend
 * only on the arguments: the caller brings the clock, the random number and the count of retries,
 * and checks maxRetries itself. The wait comes from the answer's headers when they give a usable
 * one, and otherwise from exponential back-off.
 */
#include "model/retry.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <optional>

namespace tl::model {

namespace {

std::optional<double> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+')) return std::nullopt;
  }
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  // The whole text must be one finite number: "1.2.3" stops at the second point and is refused.
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// An HTTP date in any of its three forms, as seconds since the epoch.
std::optional<std::time_t> parseHttpDate(std::string_view s) {
  static const char* const kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // Sun, 06 Nov 1994 08:49:37 GMT
      "%A, %d-%b-%y %H:%M:%S GMT",  // Sunday, 06-Nov-94 08:49:37 GMT
      "%a %b %d %H:%M:%S %Y",       // Sun Nov  6 08:49:37 1994
  };
  std::string text(s);
  for (const char* form : kForms) {
    // A fresh tm for each form, so that a form that matched halfway leaves nothing behind.
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), form, &tm);
    if (!end) continue;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') continue;
    return ::timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace

bool shouldRetry(const http::Response* response) {
  if (!response) return true;
  auto h = http::findHeader(response->headers, "x-should-retry");
  if (h && *h == "true") return true;
  if (h && *h == "false") return false;
  int s = response->status;
  return s == 408 || s == 409 || s == 429 || s >= 500;
}

std::chrono::nanoseconds retryDelay(const http::Headers* headers, int retriesSoFar, double random,
                                    std::chrono::system_clock::time_point now, const RetryPolicy& policy) {
  using namespace std::chrono;
  if (headers) {
    std::optional<double> ms;
    if (auto v = http::findHeader(*headers, "Retry-After-Ms")) ms = parseDecimal(*v);
    if (!ms) {
      if (auto v = http::findHeader(*headers, "Retry-After")) {
        if (auto secs = parseDecimal(*v)) {
          ms = *secs * 1000.0;
        } else if (auto t = parseHttpDate(*v)) {
          // In doubles: a date far from now does not fit the clock's nanoseconds.
          ms = (static_cast<double>(*t) - duration<double>(now.time_since_epoch()).count()) * 1000.0;
        }
      }
    }
    // A date already past gives a negative wait and so falls through to the back-off.
    if (ms && *ms >= 0 && *ms < 60000.0) return nanoseconds(std::llround(*ms * 1e6));
  }
  double base = static_cast<double>(duration_cast<nanoseconds>(policy.initialRetryDelay).count());
  const double cap = static_cast<double>(duration_cast<nanoseconds>(policy.maxRetryDelay).count());
  // With 500 ms, a cap of 8000 ms and two retries so far, base goes 500, 1000, 2000 ms; a random
  // of 0.5 then takes off an eighth, leaving 1750 ms.
  for (int i = 0; i < retriesSoFar && base < cap; ++i) base *= 2;
  base = std::min(base, cap);
  random = std::clamp(random, 0.0, 1.0);
  return nanoseconds(std::llround(base * (1.0 - 0.25 * random)));
}

}  // namespace tl::model
