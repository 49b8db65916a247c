// The service as a process against the fake platform (bus and REST on one
// port) and the fake model service (reached through OPENAI_BASE_URL): the
// fixture, and how the tests read what the service published.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_records.h"
#include "agent/event_publisher.h"
#include "bus/wire.h"
#include "frame_util.h"
#include "json/json.h"
#include "sim/fake_model.h"
#include "sim/fake_rest.h"
#include "test_util.h"

namespace tl::testing {

inline const std::string kBin = TL_OPENAI_BIN;

// One published command as the bus saw it.
struct Published {
  std::string frame;  // exact bytes with the id and ts replaced by ID and TS
  bus::Envelope env;
  std::string data;  // for changes: the event's JSON ("null" for the thinking notice)
};

inline Published parse(const std::string& frame) {
  Published p;
  bus::ClientCmd c;
  if (json::decode(frame, c) && c.body) p.env = *c.body;
  p.frame = normalizeFrame(frame);
  if (p.env.type == "changes") {
    agent::ChangesPayload cp;
    if (json::decode(p.env.payload.view(), cp)) p.data = cp.data.present() ? cp.data.text() : "null";
  }
  return p;
}

// A short name for each published command, for order checks.
inline std::string label(const Published& p) {
  const bus::Envelope& e = p.env;
  if (e.type == "agent.message") {
    agent::AgentMessagePayload m;
    (void)json::decode(e.payload.view(), m);
    return m.role + ":" + m.text.text();
  }
  if (e.type == "agent.tool_call") {
    agent::AgentToolCallPayload t;
    (void)json::decode(e.payload.view(), t);
    return "tool_call:" + t.toolName + (t.error.empty() ? "" : "!");
  }
  if (e.topic.ends_with(".thinking")) return "thinking";
  agent::AgentStreamEvent ev;
  (void)json::decode(p.data, ev);
  if (ev.type == "text_delta") return "delta:" + ev.text;
  if (ev.type == "tool_call") return "notice:" + ev.toolName;
  if (ev.type == "error") return "error:" + ev.error;
  return ev.type;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform_.error());
    config_ = dir_.file("config.yml", "tradeloom_ws_url: " + platform_.wsUrl() +
                                          "\nname: openai\nreconnect_base_ms: 20\nreconnect_max_ms: 100\n"
                                          "openai:\n  api_key: sk-test\n" + extraConfig_);
  }

  void start(bool waitConnected = true) {
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{kBin, "-config", config_}, env());
    if (waitConnected) {
      ASSERT_TRUE(platform_.bus().waitFrames(0, 1)) << proc_->err();
    }
  }

  // The process's environment: the fake model, no keys or ids from
  // outside, and what a test adds.
  std::vector<std::pair<std::string, std::string>> env() const {
    std::vector<std::pair<std::string, std::string>> e = {{"OPENAI_BASE_URL", model_.baseUrl()},
                                                          {"OPENAI_API_KEY", ""},
                                                          {"TRADELOOM_API_KEY", ""},
                                                          {"OPENAI_ORG_ID", ""},
                                                          {"OPENAI_PROJECT_ID", ""}};
    for (const auto& [k, v] : extraEnv_) {
      auto it = std::find_if(e.begin(), e.end(), [&](const auto& kv) { return kv.first == k; });
      if (it != e.end()) it->second = v;
      else e.emplace_back(k, v);
    }
    return e;
  }

  void request(const std::string& thread, const std::string& text, const std::string& model = "",
               std::size_t conn = 0) {
    requestOn("agent.openai." + thread, text, model, conn);
  }
  void requestOn(const std::string& topic, const std::string& text, const std::string& model = "",
                 std::size_t conn = 0) {
    bus::Envelope e;
    e.id = "req";
    e.type = "agent.request";
    e.version = "1.1";
    e.source = "ui";
    e.topic = topic;
    e.payload = json::Raw(*json::encode(bus::AgentRequestPayload{text, model}));
    ASSERT_TRUE(platform_.bus().send(conn, *json::encode(e)));
  }

  // Everything published on connection i after its subscription.
  std::vector<Published> published(std::size_t i = 0) {
    std::vector<Published> out;
    auto frames = platform_.bus().connection(i).frames;
    for (std::size_t k = 1; k < frames.size(); ++k) out.push_back(parse(frames[k]));
    return out;
  }
  std::vector<std::string> labels(std::size_t i = 0) {
    std::vector<std::string> out;
    for (const auto& p : published(i)) out.push_back(label(p));
    return out;
  }
  // The labels of one thread's changes (its "changes.service.openai.<t>"
  // topic) on connection i, in order.
  std::vector<std::string> changesOf(const std::string& thread, std::size_t i = 0) {
    std::vector<std::string> out;
    for (const auto& p : published(i)) {
      if (p.env.topic == "changes.service.openai." + thread) out.push_back(label(p));
    }
    return out;
  }
  // Waits until connection i has n commands after its subscription.
  bool waitPublished(std::size_t n, std::size_t i = 0, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return platform_.bus().waitFrames(i, n + 1, limit);
  }

  std::string extraConfig_;
  std::vector<std::pair<std::string, std::string>> extraEnv_;
  TempDir dir_;
  sim::FakePlatform platform_;
  sim::FakeModel model_;
  std::string config_;
  std::unique_ptr<Process> proc_;
};

}  // namespace tl::testing
