// When a model call is tried again, and after how long.
#pragma once

#include <chrono>

#include "http/http_client.h"

namespace tl::model {

// The retry policy of a call: the attempts after the first, and the
// back-off when the answer names no usable wait (initial × 2^retries so far,
// at most max, less a random share of up to a quarter).
struct RetryPolicy {
  int maxRetries = 2;
  std::chrono::milliseconds initialRetryDelay{500};
  std::chrono::milliseconds maxRetryDelay{8000};
};

// Whether an attempt is retried (retries left and the context alive aside):
// no response (null), "x-should-retry: true", or, unless that header is
// "false", status 408, 409, 429 or 500 and above.
bool shouldRetry(const http::Response* response);

// The wait before the next attempt: Retry-After-Ms (milliseconds) or else
// Retry-After (seconds, or an HTTP date against now), when the first of them
// that reads is from 0 up to below 60 seconds; otherwise the back-off of the
// policy for retriesSoFar, less random (in [0, 1)) times a quarter.
std::chrono::nanoseconds retryDelay(const http::Headers* headers, int retriesSoFar, double random,
                                    std::chrono::system_clock::time_point now, const RetryPolicy& policy);

}  // namespace tl::model
