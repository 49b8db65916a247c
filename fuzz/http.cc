// The status line and the retry policy with arbitrary header values: no
// undefined behaviour, a status of at most three digits, and a wait that is either
// one the headers named (from 0 up to below 60 s, to the nanosecond) or the
// back-off of the options for the retries so far.
//
// The input: a status line, then header lines "Name: value"; after a NUL,
// bytes that choose the retries so far, the random share, the options and
// the clock (without one: 2 retries, random 0.5, the default options and
// 2024-01-01).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "fuzz.h"
#include "http/http_client.h"
#include "model/model_client.h"

using namespace tl;
using namespace std::chrono;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::string_view params;
  if (auto nul = in.find('\0'); nul != std::string_view::npos) {
    params = in.substr(nul + 1);
    in = in.substr(0, nul);
  }
  FuzzedDataProvider p(reinterpret_cast<const std::uint8_t*>(params.data()), params.size());
  int retries = params.empty() ? 2 : p.ConsumeIntegralInRange(0, 100);
  double random = params.empty() ? 0.5 : p.ConsumeProbability<double>();
  model::ModelClientOptions opts;
  if (!params.empty()) {
    opts.initialRetryDelay = milliseconds(p.ConsumeIntegralInRange<std::int64_t>(0, 1'000'000'000));
    opts.maxRetryDelay = milliseconds(p.ConsumeIntegralInRange<std::int64_t>(0, 1'000'000'000));
  }
  // The clock counts nanoseconds from 1970 in 64 bits: it reaches 2262.
  std::int64_t nowSeconds = params.empty() ? 1704067200 : p.ConsumeIntegralInRange<std::int64_t>(0, 8'000'000'000);
  system_clock::time_point now{seconds(nowSeconds)};

  std::string_view statusLine = in.substr(0, in.find('\n'));
  http::Response resp = http::parseStatusLine(statusLine);
  FUZZ_CHECK(resp.status >= 0 && resp.status <= 999);
  for (std::size_t at = statusLine.size(); at < in.size();) {
    std::size_t end = std::min(in.find('\n', at + 1), in.size());
    std::string_view line = in.substr(at + 1, end - at - 1);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
      resp.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    at = end;
  }
  (void)model::shouldRetry(&resp);
  FUZZ_CHECK(model::shouldRetry(nullptr));

  // The back-off: initial × 2^retries, at most max, less up to a quarter.
  const nanoseconds cap = opts.maxRetryDelay;
  nanoseconds full = opts.initialRetryDelay;
  for (int i = 0; i < retries && full < cap; ++i) full *= 2;
  full = std::min(full, cap);
  auto isBackOff = [&](nanoseconds d) { return d <= full && d.count() >= full.count() * 3 / 4 - 1; };

  FUZZ_CHECK(isBackOff(model::retryDelay(nullptr, retries, random, now, opts)));
  // A named wait below 60 s may round to 60 s in nanoseconds.
  nanoseconds d = model::retryDelay(&resp.headers, retries, random, now, opts);
  FUZZ_CHECK((d >= nanoseconds(0) && d <= seconds(60)) || isBackOff(d));
  return 0;
}
