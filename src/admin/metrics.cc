/*
 * Collects events into one Prometheus registry and renders it as text. Most events update their
 * series at once; published commands, text fragments and byte counts are only added to plain
 * totals, which render() passes on to counters through Followers. Gauges are set from the
 * HealthStatus given to render(), so between renders they keep the previous values. Nothing is
 * locked, so the reporting calls and render() must share one thread.
 */
#include "admin/metrics.h"

#include <chrono>
#include <functional>
#include <map>
#include <utility>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "admin/routes.h"

namespace tl::admin {

namespace {

namespace prom = prometheus;

constexpr std::string_view kPrefix = "tradeloom_openai_";

// Puts the common prefix before a metric's own name: "turns_running" becomes
// "tradeloom_openai_turns_running".
std::string name(std::string_view suffix) { return std::string(kPrefix) + std::string(suffix); }

// Gives fractional seconds, the unit of the histograms and their buckets: 1500 ms becomes 1.5.
double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A counter that follows a running total kept elsewhere.
struct Follower {
  // Must be set before follow() first sees a total above zero.
  prom::Counter* counter = nullptr;
  std::uint64_t seen = 0;
  // A Prometheus counter can only be raised, so just the growth since the last call is added: with
  // seen at 100, a total of 120 adds 20, and a second call with 120 adds nothing. A smaller total
  // adds nothing either, but becomes the new base.
  void follow(std::uint64_t total) {
    if (total > seen) counter->Increment(static_cast<double>(total - seen));
    seen = total;
  }
};

// The series of one family by one label's value, made on first use.
template <class T>
class ByLabel {
 public:
  ByLabel(prom::Family<T>& family, std::string label) : family_(family), label_(std::move(label)) {}

  // The extra arguments, such as histogram buckets, count only when the series is made; for a
  // value already known they are ignored.
  template <class... Args>
  T& at(std::string_view value, Args&&... args) {
    auto it = series_.find(value);
    if (it != series_.end()) return *it->second;
    T& made = family_.Add({{label_, std::string(value)}}, std::forward<Args>(args)...);
    // The family owns the metric and keeps it at a fixed address, so a plain pointer is enough as
    // long as the series is not removed from the family.
    series_.emplace(std::string(value), &made);
    return made;
  }
  std::size_t size() const { return series_.size(); }
  bool has(std::string_view value) const { return series_.find(value) != series_.end(); }

 private:
  prom::Family<T>& family_;
  std::string label_;
  // The transparent comparison lets a string_view be looked up without building a string for each
  // event.
  std::map<std::string, T*, std::less<>> series_;
};

// Upper bounds in seconds, which must be in ascending order; the library adds the last, unbounded
// bucket itself. An observation of 0.3 is counted first in the 0.5 bucket here.
const prom::Histogram::BucketBoundaries kFirstFragmentBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 30, 60};
const prom::Histogram::BucketBoundaries kStreamBuckets = {0.1, 0.5, 1, 2, 5, 10, 30, 60, 120, 300};
const prom::Histogram::BucketBoundaries kToolBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const prom::Histogram::BucketBoundaries kWaitBuckets = {0.0001, 0.001, 0.01, 0.1, 1, 10};

}  // namespace

struct Metrics::Impl {
  // By the time this body runs, the member initialisers below have registered their families, so
  // it only adds series to them.
  explicit Impl(std::string_view version) {
    gauges("build_info", "Always 1, labelled with the service's version")
        .Add({{"version", std::string(version)}})
        .Set(1);
    // Fixed label values are there from the start, at 0.
    for (auto outcome : {"end", "error", "refused", "abandoned"}) turnsEnded.at(outcome);
    // Other statuses get their series when they first occur.
    modelRequests.at("200");
    for (auto cause : {"dial", "rejected", "handshake", "subscribe", "read", "write", "closed"}) reconnects.at(cause);
    // Until this loop the byte Followers have null counters. The index i ties each one to its name
    // in kPeerNames and to its entry in render()'s traffic array.
    for (int i = 0; i < kPeers; ++i) {
      received[i].counter = &receivedBytes.Add({{"peer", kPeerNames[i]}});
      sent[i].counter = &sentBytes.Add({{"peer", kPeerNames[i]}});
    }
  }

  // The returned family belongs to the registry, so the reference holds for as long as the Impl
  // does.
  prom::Family<prom::Counter>& counters(std::string_view suffix, const char* help) {
    return prom::BuildCounter().Name(name(suffix)).Help(help).Register(registry);
  }
  prom::Family<prom::Gauge>& gauges(std::string_view suffix, const char* help) {
    return prom::BuildGauge().Name(name(suffix)).Help(help).Register(registry);
  }
  prom::Family<prom::Histogram>& histograms(std::string_view suffix, const char* help) {
    return prom::BuildHistogram().Name(name(suffix)).Help(help).Register(registry);
  }

  // The model label: the name, until kMaxModels names are known.
  std::string_view modelLabel(std::string_view model) {
    // A known name is tested first, so it keeps its own series once the table is full. With 31
    // names a new one is still let in as the 32nd; the next new one becomes "other". That entry
    // raises the size to 33, which changes nothing for later names. The limit keeps the number of
    // series bounded, whatever names are reported.
    if (promptTokens.has(model) || promptTokens.size() < kMaxModels) return model;
    return "other";
  }

  // The peers of the byte counters, in the order Metrics::render follows them.
  static constexpr int kPeers = 3;
  static constexpr const char* kPeerNames[kPeers] = {"bus", "platform", "model"};

  // Must stay ahead of the metric members: members are initialised in declaration order, and the
  // initialisers below register into this one.
  prom::Registry registry;
  prom::Counter& turnsStarted =
      counters("turns_started_total", "Agent requests taken, each a turn (refused ones too)").Add({});
  ByLabel<prom::Counter> turnsEnded{counters("turns_ended_total",
                                             "Turns ended, by outcome: end, error, refused (answered at once with an "
                                             "error), abandoned (the service stopped)"),
                                    "outcome"};
  prom::Gauge& turnsRunning = gauges("turns_running", "Turns running: one per thread at most").Add({});
  prom::Gauge& turnsWaiting = gauges("turns_waiting", "Turns waiting for an earlier turn of their thread").Add({});
  // Sets only the counter; seen starts at 0, so the first render adds the whole total so far.
  Follower fragments{&counters("text_fragments_total", "Text fragments of the model's answers relayed to the bus").Add({})};
  ByLabel<prom::Counter> modelRequests{
      counters("model_requests_total", "Chat completion calls by final status: the HTTP code, transport or cancelled"),
      "status"};
  ByLabel<prom::Counter> modelRetries{
      counters("model_retries_total", "Chat completion attempts retried, by reason: the HTTP code or transport"),
      "reason"};
  prom::Histogram& firstFragment =
      histograms("model_time_to_first_fragment_seconds", "Time from a chat completion request to its first text fragment")
          .Add({}, kFirstFragmentBuckets);
  prom::Histogram& streamDuration =
      histograms("model_stream_duration_seconds",
                 "Time from a chat completion request to the end of its streamed answer")
          .Add({}, kStreamBuckets);
  ByLabel<prom::Counter> promptTokens{
      counters("model_prompt_tokens_total",
               "Prompt tokens the model service reported, by model (with openai.include_usage)"),
      "model"};
  ByLabel<prom::Counter> completionTokens{
      counters("model_completion_tokens_total",
               "Completion tokens the model service reported, by model (with openai.include_usage)"),
      "model"};
  prom::Family<prom::Counter>& toolCalls =
      counters("tool_calls_total", "Tool calls by tool and outcome: ok, error or timeout");
  // ByLabel handles a single label, so the series with two labels are kept here, keyed by tool and
  // outcome.
  std::map<std::pair<std::string, std::string>, prom::Counter*, std::less<>> toolCallSeries;
  ByLabel<prom::Histogram> toolDurations{histograms("tool_call_duration_seconds", "Time a tool call took, by tool"),
                                         "tool"};
  prom::Gauge& busConnected = gauges("bus_connected", "1 while the bus connection is up, else 0").Add({});
  prom::Counter& busConnects = counters("bus_connects_total", "Bus connections made (handshake acknowledged)").Add({});
  ByLabel<prom::Counter> reconnects{counters("bus_reconnects_total",
                                             "Bus connections that ended or failed while the service ran, by cause: "
                                             "dial, rejected, handshake, subscribe, read, write, closed"),
                                    "cause"};
  Follower published{&counters("bus_commands_published_total", "Commands written to the bus").Add({})};
  prom::Gauge& queueDepth =
      gauges("outbound_queue_depth", "Commands in the outbound queue, waiting for the bus").Add({});
  prom::Gauge& queueWaiting =
      gauges("outbound_queue_waiting_producers", "Producers waiting for room in the full outbound queue").Add({});
  prom::Histogram& producerWait =
      histograms("outbound_producer_wait_seconds",
                 "Time producers waited for room in the full outbound queue (those that waited)")
          .Add({}, kWaitBuckets);
  prom::Family<prom::Counter>& receivedBytes =
      counters("peer_received_bytes_total",
               "Bytes received, by peer: bus (message payloads), platform, model (HTTP heads and bodies)");
  prom::Family<prom::Counter>& sentBytes =
      counters("peer_sent_bytes_total",
               "Bytes sent, by peer: bus (message payloads), platform, model (HTTP heads and bodies)");
  Follower received[kPeers];
  Follower sent[kPeers];
};

Metrics::Metrics(std::string_view version) : impl_(std::make_unique<Impl>(version)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Metrics::~Metrics() = default;

void Metrics::turnStarted() { impl_->turnsStarted.Increment(); }
void Metrics::turnEnded(std::string_view outcome) { impl_->turnsEnded.at(outcome).Increment(); }

void Metrics::connected() { impl_->busConnects.Increment(); }
void Metrics::disconnected(std::string_view cause) { impl_->reconnects.at(cause).Increment(); }
// Touches only the plain totals; the registry's counters catch up at the next render().
void Metrics::published(std::size_t frames, std::size_t bytes) {
  published_ += frames;
  busTraffic_.sent += bytes;
}
void Metrics::received(std::size_t bytes) { busTraffic_.received += bytes; }
void Metrics::producerWaited(std::chrono::steady_clock::duration waited) {
  impl_->producerWait.Observe(seconds(waited));
}

void Metrics::requestEnded(std::string_view status) { impl_->modelRequests.at(status).Increment(); }
void Metrics::retried(std::string_view reason) { impl_->modelRetries.at(reason).Increment(); }

void Metrics::roundEnded(std::size_t fragments, std::optional<Duration> firstFragment, Duration total, bool ok) {
  (void)ok;
  fragments_ += fragments;
  // A round without a first fragment time is left out of this histogram but still counts in the
  // stream duration, so the two can have different observation counts.
  if (firstFragment) impl_->firstFragment.Observe(seconds(*firstFragment));
  impl_->streamDuration.Observe(seconds(total));
}

void Metrics::toolCalled(std::string_view tool, std::string_view outcome, Duration took) {
  auto key = std::make_pair(std::string(tool), std::string(outcome));
  auto it = impl_->toolCallSeries.find(key);
  if (it == impl_->toolCallSeries.end()) {
    // The key's strings are copied into the labels here, before the key itself is moved into the
    // map.
    prom::Counter& c = impl_->toolCalls.Add({{"tool", key.first}, {"outcome", key.second}});
    it = impl_->toolCallSeries.emplace(std::move(key), &c).first;
  }
  it->second->Increment();
  // Durations are split by tool alone, so all outcomes of a tool share one histogram.
  impl_->toolDurations.at(tool, kToolBuckets).Observe(seconds(took));
}

void Metrics::tokensUsed(std::string_view model, std::int64_t prompt, std::int64_t completion) {
  // Both families get the name, with a zero where there was no count (a
  // counter ignores negative increments).
  std::string_view label = impl_->modelLabel(model);
  // This also makes the name known to modelLabel, which looks only at the prompt family, so it has
  // to run even when the prompt count is zero.
  impl_->promptTokens.at(label).Increment(static_cast<double>(prompt));
  impl_->completionTokens.at(label).Increment(static_cast<double>(completion));
}

// Gauges and Followers must be brought up to date before Collect(), which takes the values as they
// stand. Rendering twice without new events leaves the counters unchanged.
std::string Metrics::render(const HealthStatus& state) {
  Impl& m = *impl_;
  m.turnsRunning.Set(static_cast<double>(state.turnsRunning));
  m.turnsWaiting.Set(static_cast<double>(state.turnsWaiting));
  m.busConnected.Set(state.busConnected ? 1 : 0);
  m.queueDepth.Set(static_cast<double>(state.queueDepth));
  m.queueWaiting.Set(static_cast<double>(state.queueWaitingProducers));
  m.fragments.follow(fragments_);
  m.published.follow(published_);
  // The order must match kPeerNames, or bytes would be reported under the wrong peer.
  const http::Traffic* traffic[Impl::kPeers] = {&busTraffic_, &platformTraffic_, &modelTraffic_};
  for (int i = 0; i < Impl::kPeers; ++i) {
    m.received[i].follow(traffic[i]->received);
    m.sent[i].follow(traffic[i]->sent);
  }
  return prom::TextSerializer().Serialize(m.registry.Collect());
}

}  // namespace tl::admin
