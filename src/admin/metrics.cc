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

std::string name(std::string_view suffix) { return std::string(kPrefix) + std::string(suffix); }

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A counter that follows a running total kept elsewhere.
struct Follower {
  prom::Counter* counter = nullptr;
  std::uint64_t seen = 0;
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

  template <class... Args>
  T& at(std::string_view value, Args&&... args) {
    auto it = series_.find(value);
    if (it != series_.end()) return *it->second;
    T& made = family_.Add({{label_, std::string(value)}}, std::forward<Args>(args)...);
    series_.emplace(std::string(value), &made);
    return made;
  }
  std::size_t size() const { return series_.size(); }
  bool has(std::string_view value) const { return series_.find(value) != series_.end(); }

 private:
  prom::Family<T>& family_;
  std::string label_;
  std::map<std::string, T*, std::less<>> series_;
};

const prom::Histogram::BucketBoundaries kFirstFragmentBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 30, 60};
const prom::Histogram::BucketBoundaries kStreamBuckets = {0.1, 0.5, 1, 2, 5, 10, 30, 60, 120, 300};
const prom::Histogram::BucketBoundaries kToolBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const prom::Histogram::BucketBoundaries kWaitBuckets = {0.0001, 0.001, 0.01, 0.1, 1, 10};

}  // namespace

struct Metrics::Impl {
  explicit Impl(std::string_view version)
      : registry(std::make_shared<prom::Registry>()),
        turnsEnded(prom::BuildCounter()
                       .Name(name("turns_ended_total"))
                       .Help("Turns ended, by outcome: end, error, refused (answered at once with an error), "
                             "abandoned (the service stopped)")
                       .Register(*registry),
                   "outcome"),
        modelRequests(prom::BuildCounter()
                          .Name(name("model_requests_total"))
                          .Help("Chat completion calls by final status: the HTTP code, transport or cancelled")
                          .Register(*registry),
                      "status"),
        modelRetries(prom::BuildCounter()
                         .Name(name("model_retries_total"))
                         .Help("Chat completion attempts retried, by reason: the HTTP code or transport")
                         .Register(*registry),
                     "reason"),
        promptTokens(prom::BuildCounter()
                         .Name(name("model_prompt_tokens_total"))
                         .Help("Prompt tokens the model service reported, by model (with openai.include_usage)")
                         .Register(*registry),
                     "model"),
        completionTokens(prom::BuildCounter()
                             .Name(name("model_completion_tokens_total"))
                             .Help("Completion tokens the model service reported, by model (with openai.include_usage)")
                             .Register(*registry),
                         "model"),
        toolCalls(prom::BuildCounter()
                      .Name(name("tool_calls_total"))
                      .Help("Tool calls by tool and outcome: ok, error or timeout")
                      .Register(*registry)),
        toolDurations(prom::BuildHistogram()
                          .Name(name("tool_call_duration_seconds"))
                          .Help("Time a tool call took, by tool")
                          .Register(*registry),
                      "tool"),
        reconnects(prom::BuildCounter()
                       .Name(name("bus_reconnects_total"))
                       .Help("Bus connections that ended or failed while the service ran, by cause: dial, rejected, "
                             "handshake, subscribe, read, write, closed")
                       .Register(*registry),
                   "cause") {
    prom::BuildGauge()
        .Name(name("build_info"))
        .Help("Always 1, labelled with the service's version")
        .Register(*registry)
        .Add({{"version", std::string(version)}})
        .Set(1);
    turnsStarted = &prom::BuildCounter()
                        .Name(name("turns_started_total"))
                        .Help("Agent requests taken, each a turn (refused ones too)")
                        .Register(*registry)
                        .Add({});
    for (auto outcome : {"end", "error", "refused", "abandoned"}) turnsEnded.at(outcome);
    turnsRunning = &prom::BuildGauge()
                        .Name(name("turns_running"))
                        .Help("Turns running: one per thread at most")
                        .Register(*registry)
                        .Add({});
    turnsWaiting = &prom::BuildGauge()
                        .Name(name("turns_waiting"))
                        .Help("Turns waiting for an earlier turn of their thread")
                        .Register(*registry)
                        .Add({});
    fragments.counter = &prom::BuildCounter()
                             .Name(name("text_fragments_total"))
                             .Help("Text fragments of the model's answers relayed to the bus")
                             .Register(*registry)
                             .Add({});
    modelRequests.at("200");
    firstFragment = &prom::BuildHistogram()
                         .Name(name("model_time_to_first_fragment_seconds"))
                         .Help("Time from a chat completion request to its first text fragment")
                         .Register(*registry)
                         .Add({}, kFirstFragmentBuckets);
    streamDuration = &prom::BuildHistogram()
                          .Name(name("model_stream_duration_seconds"))
                          .Help("Time from a chat completion request to the end of its streamed answer")
                          .Register(*registry)
                          .Add({}, kStreamBuckets);
    busConnected = &prom::BuildGauge()
                        .Name(name("bus_connected"))
                        .Help("1 while the bus connection is up, else 0")
                        .Register(*registry)
                        .Add({});
    busConnects = &prom::BuildCounter()
                       .Name(name("bus_connects_total"))
                       .Help("Bus connections made (handshake acknowledged)")
                       .Register(*registry)
                       .Add({});
    for (auto cause : {"dial", "rejected", "handshake", "subscribe", "read", "write", "closed"}) reconnects.at(cause);
    published.counter = &prom::BuildCounter()
                             .Name(name("bus_commands_published_total"))
                             .Help("Commands written to the bus")
                             .Register(*registry)
                             .Add({});
    queueDepth = &prom::BuildGauge()
                      .Name(name("outbound_queue_depth"))
                      .Help("Commands in the outbound queue, waiting for the bus")
                      .Register(*registry)
                      .Add({});
    queueWaiting = &prom::BuildGauge()
                        .Name(name("outbound_queue_waiting_producers"))
                        .Help("Producers waiting for room in the full outbound queue")
                        .Register(*registry)
                        .Add({});
    producerWait = &prom::BuildHistogram()
                        .Name(name("outbound_producer_wait_seconds"))
                        .Help("Time producers waited for room in the full outbound queue (those that waited)")
                        .Register(*registry)
                        .Add({}, kWaitBuckets);
    auto& receivedFamily = prom::BuildCounter()
                               .Name(name("peer_received_bytes_total"))
                               .Help("Bytes received, by peer: bus (message payloads), platform, model "
                                     "(HTTP heads and bodies)")
                               .Register(*registry);
    auto& sentFamily = prom::BuildCounter()
                           .Name(name("peer_sent_bytes_total"))
                           .Help("Bytes sent, by peer: bus (message payloads), platform, model (HTTP heads and "
                                 "bodies)")
                           .Register(*registry);
    for (int i = 0; i < kPeers; ++i) {
      received[i].counter = &receivedFamily.Add({{"peer", kPeerNames[i]}});
      sent[i].counter = &sentFamily.Add({{"peer", kPeerNames[i]}});
    }
  }

  // The model label: the name, until kMaxModels names are known.
  std::string_view modelLabel(std::string_view model) {
    if (promptTokens.has(model) || promptTokens.size() < kMaxModels) return model;
    return "other";
  }

  static constexpr int kPeers = 3;
  static constexpr const char* kPeerNames[kPeers] = {"bus", "platform", "model"};

  std::shared_ptr<prom::Registry> registry;
  prom::Counter* turnsStarted = nullptr;
  ByLabel<prom::Counter> turnsEnded;
  prom::Gauge* turnsRunning = nullptr;
  prom::Gauge* turnsWaiting = nullptr;
  Follower fragments;
  ByLabel<prom::Counter> modelRequests;
  ByLabel<prom::Counter> modelRetries;
  prom::Histogram* firstFragment = nullptr;
  prom::Histogram* streamDuration = nullptr;
  ByLabel<prom::Counter> promptTokens;
  ByLabel<prom::Counter> completionTokens;
  prom::Family<prom::Counter>& toolCalls;
  std::map<std::pair<std::string, std::string>, prom::Counter*, std::less<>> toolCallSeries;
  ByLabel<prom::Histogram> toolDurations;
  prom::Gauge* busConnected = nullptr;
  prom::Counter* busConnects = nullptr;
  ByLabel<prom::Counter> reconnects;
  Follower published;
  prom::Gauge* queueDepth = nullptr;
  prom::Gauge* queueWaiting = nullptr;
  prom::Histogram* producerWait = nullptr;
  Follower received[kPeers];
  Follower sent[kPeers];
};

Metrics::Metrics(std::string_view version) : impl_(std::make_unique<Impl>(version)) {}
Metrics::~Metrics() = default;

void Metrics::turnStarted() { impl_->turnsStarted->Increment(); }
void Metrics::turnEnded(std::string_view outcome) { impl_->turnsEnded.at(outcome).Increment(); }

void Metrics::connected() { impl_->busConnects->Increment(); }
void Metrics::disconnected(std::string_view cause) { impl_->reconnects.at(cause).Increment(); }
void Metrics::published(std::size_t frames, std::size_t bytes) {
  published_ += frames;
  busSent_ += bytes;
}
void Metrics::received(std::size_t bytes) { busReceived_ += bytes; }
void Metrics::producerWaited(std::chrono::steady_clock::duration waited) {
  impl_->producerWait->Observe(seconds(waited));
}

void Metrics::requestEnded(std::string_view status) { impl_->modelRequests.at(status).Increment(); }
void Metrics::retried(std::string_view reason) { impl_->modelRetries.at(reason).Increment(); }

void Metrics::roundEnded(std::size_t fragments, std::optional<Duration> firstFragment, Duration total, bool ok) {
  (void)ok;
  fragments_ += fragments;
  if (firstFragment) impl_->firstFragment->Observe(seconds(*firstFragment));
  impl_->streamDuration->Observe(seconds(total));
}

void Metrics::toolCalled(std::string_view tool, std::string_view outcome, Duration took) {
  auto key = std::make_pair(std::string(tool), std::string(outcome));
  auto it = impl_->toolCallSeries.find(key);
  if (it == impl_->toolCallSeries.end()) {
    prom::Counter& c = impl_->toolCalls.Add({{"tool", key.first}, {"outcome", key.second}});
    it = impl_->toolCallSeries.emplace(std::move(key), &c).first;
  }
  it->second->Increment();
  impl_->toolDurations.at(tool, kToolBuckets).Observe(seconds(took));
}

void Metrics::tokensUsed(std::string_view model, std::int64_t prompt, std::int64_t completion) {
  std::string_view label = impl_->modelLabel(model);
  if (prompt > 0) impl_->promptTokens.at(label).Increment(static_cast<double>(prompt));
  if (completion > 0) impl_->completionTokens.at(label).Increment(static_cast<double>(completion));
  // Both families know the same names, with a zero where a count was.
  impl_->promptTokens.at(label);
  impl_->completionTokens.at(label);
}

std::string Metrics::render(const HealthStatus& state) {
  Impl& m = *impl_;
  m.turnsRunning->Set(static_cast<double>(state.turnsRunning));
  m.turnsWaiting->Set(static_cast<double>(state.turnsWaiting));
  m.busConnected->Set(state.busConnected ? 1 : 0);
  m.queueDepth->Set(static_cast<double>(state.queueDepth));
  m.queueWaiting->Set(static_cast<double>(state.queueWaitingProducers));
  m.fragments.follow(fragments_);
  m.published.follow(published_);
  m.received[0].follow(busReceived_);
  m.sent[0].follow(busSent_);
  m.received[1].follow(platformTraffic_.received);
  m.sent[1].follow(platformTraffic_.sent);
  m.received[2].follow(modelTraffic_.received);
  m.sent[2].follow(modelTraffic_.sent);
  return prom::TextSerializer().Serialize(m.registry->Collect());
}

}  // namespace tl::admin
