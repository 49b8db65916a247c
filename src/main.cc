// tradeloom-openai: the agent service beside the Tradeloom platform.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "admin/admin_server.h"
#include "admin/metrics.h"
#include "admin/notify.h"
#include "admin/routes.h"
#include "base/context.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/redact.h"
#include "config/cmdline.h"
#include "config/config.h"
#include "http/environment.h"
#include "http/url.h"
#include "service.h"
#include "version.h"

namespace {

// Ends the process at once. By then the stop has told the turns and written
// the queue out, or run out of its time; nothing more is awaited, and no
// static object is destroyed under what may still be on the loop.
[[noreturn]] void quit(int status) { ::_exit(status); }

// Hides a secret the setting holds. One too short to be hidden is named
// in the log, once, without its value.
void hideSecret(const std::string& setting, std::string_view value) {
  static std::vector<std::string> named;
  if (tl::addSecret(value) || std::find(named.begin(), named.end(), setting) != named.end()) return;
  named.push_back(setting);
  tl::logf("openai: {} is too short to be hidden in the log (under {} characters)", setting, tl::kMinSecretLength);
}

// Hides a URL's password, as written and unescaped, in what is logged and
// published; it is found whether or not the URL parses.
void hideUrlPassword(const std::string& setting, std::string_view url) {
  if (url.empty()) return;
  std::string full(url);
  if (full.find("://") == std::string::npos) full = "http://" + full;  // a proxy may be given as host:port
  auto password = tl::http::urlPassword(full);
  if (!password) return;
  hideSecret("the password in " + setting, *password);
  if (auto plain = tl::http::unescapePercent(*password)) hideSecret("the password in " + setting, *plain);
}

bool inEnvironment(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The secrets of the configuration and of the environment the service
// reads: the two API keys and the passwords of the URLs it dials.
void addSecrets(const tl::config::Config* cfg) {
  for (const char* name : {"OPENAI_API_KEY", "TRADELOOM_API_KEY"}) {
    if (inEnvironment(name)) hideSecret(name, std::getenv(name));
  }
  for (const char* name : {"OPENAI_BASE_URL", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (const char* v = std::getenv(name)) hideUrlPassword(name, v);
  }
  if (!cfg) return;
  // A key from the environment was named as such above.
  if (!inEnvironment("TRADELOOM_API_KEY")) hideSecret("tradeloom_api_key", cfg->tradeloomApiKey);
  if (!inEnvironment("OPENAI_API_KEY")) hideSecret("openai.api_key", cfg->openAi.apiKey);
  hideUrlPassword("tradeloom_ws_url", cfg->tradeloomWsUrl);
}

// SIGINT and SIGTERM only end contexts, through the loop. The first ends
// the service context, which starts the stop (and tells the service
// manager); the second ends hurry, which cuts a drain short; later ones
// change nothing.
void watchSignals(tl::asio::signal_set& signals, const tl::Ctx& ctx, const tl::Ctx& hurry) {
  signals.async_wait([&signals, ctx, hurry](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (!ctx->done()) {
      tl::admin::notify::stopping();
      ctx->cancel();
    } else {
      hurry->cancel();
    }
    watchSignals(signals, ctx, hurry);
  });
}

tl::Task<void> serve(tl::Ctx ctx, tl::Ctx hurry, tl::config::Config cfg) {
  using namespace tl;
  auto ex = co_await asio::this_coro::executor;
  // The admin endpoint answers from the start: "starting" until the
  // bootstrap is done.
  std::unique_ptr<admin::Metrics> metrics;
  std::unique_ptr<admin::Server> adminServer;
  Service* running = nullptr;
  if (!cfg.adminListen.empty()) {
    metrics = std::make_unique<admin::Metrics>(programVersion());
    auto status = [&running] { return running ? running->status() : admin::HealthStatus{}; };
    auto server = admin::Server::create(ex, cfg.adminListen, admin::makeHandler(status, *metrics));
    if (!server) {
      logf("openai: admin: {}", server.error());
      quit(1);
    }
    adminServer = std::move(*server);
    adminServer->start();
    logf("openai: admin: listening on {}", adminServer->address());
  }
  // The watchdog's pings come from this loop, from the start.
  if (auto interval = admin::notify::watchdogInterval())
    asio::co_spawn(ex, admin::notify::watchdog(ctx, *interval), asio::detached);

  auto svc = co_await Service::create(ctx, cfg, metrics.get());
  if (!svc) {
    logf("openai: {}", svc.error());
    quit(1);
  }
  running = svc->get();
  admin::notify::ready("bootstrap done; connecting to the bus");
  (void)co_await (*svc)->run(ctx, hurry);
  // Nothing else runs after this line: the process ends here.
  logf("openai: stopped");
  quit(0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tl;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "tradeloom-openai";
  config::CommandLine cl = config::parseCommandLine(args);
  if (cl.outcome == config::CommandLine::Outcome::Help) {
    std::fputs(config::usageText(program).c_str(), stderr);
    return 0;
  }
  if (cl.outcome == config::CommandLine::Outcome::Version) {
    std::fputs(versionText().c_str(), stdout);
    return 0;
  }
  if (cl.outcome == config::CommandLine::Outcome::Bad) {
    std::fputs((cl.error + "\n" + config::usageText(program)).c_str(), stderr);
    return 2;
  }

  // From here no line carries a key: the environment's before the
  // configuration is read, the configuration's once it is.
  addSecrets(nullptr);
  auto cfg = config::loadConfig(cl.configPath);
  if (cfg) addSecrets(&*cfg);
  if (!cfg) {
    logf("openai: config: {}", cfg.error());
    return 1;
  }
  logf("openai: starting \u2014 name={}", cfg->name);
  config::NetworkEnvironment net = config::networkEnvironment();
  http::setEnvironment(http::Environment{std::move(net.httpsProxy), std::move(net.httpProxy), std::move(net.noProxy),
                                         std::move(net.sslCertFile), std::move(net.sslCertDir)});

  ::signal(SIGPIPE, SIG_IGN);  // a peer that went away is an error value, not a signal
  // One loop runs everything: the bus session, every HTTP transfer, every
  // turn and every timer.
  asio::io_context loop(1);
  Ctx ctx = Context::withCancel(Context::background());
  Ctx hurry = Context::withCancel(Context::background());
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  watchSignals(signals, ctx, hurry);

  asio::co_spawn(loop, serve(ctx, hurry, *cfg), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);  // out of run(), uncaught: std::terminate (docs/style.md)
  });
  loop.run();
  quit(0);
}
