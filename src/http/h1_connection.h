// An HTTP/1.1 connection: one exchange at a time over a link, the answer
// read with Boost.Beast's parser as it arrives. A body piece goes to the
// exchange's reader in the pass that read it; while the reader holds, the
// rest stays unparsed and the socket is not read, so the peer waits.
//
// Loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "http/link.h"

namespace tl::http {

class H1Connection final : public Connection, Link::Owner, Carrier {
 public:
  // absoluteForm: requests name the whole URL (an http proxy is the peer),
  // with Proxy-Authorization: proxyAuthorization when it is not empty.
  H1Connection(std::unique_ptr<Link> link, Listener* listener, bool absoluteForm, std::string proxyAuthorization = {});
  ~H1Connection() override;

  void start(std::shared_ptr<Exchange> ex) override;
  std::size_t room() const override { return !ex_ && !finished() ? 1 : 0; }
  std::size_t active() const override { return ex_ ? 1 : 0; }
  [[nodiscard]] bool finished() const override { return !link_ || link_->closed(); }
  [[nodiscard]] bool multiplexed() const override { return false; }
  void close() override;

  // The request's head as it goes on the wire.
  static std::string requestHead(const Exchange& ex, bool absoluteForm, std::string_view proxyAuthorization = {});

 private:
  class Parser;

  void onReceived(std::string_view bytes) override;
  void onClosed(const Error& why) override;
  void resume(Exchange& ex) override;
  void abandon(Exchange& ex) override;

  // Parses what it can of input; returns how much it used.
  std::size_t parse(std::string_view input);
  std::optional<std::size_t> statusLine(std::string_view rest);
  bool afterParsed(bool wholeInput);
  // Fails the exchange and the connection; all of input counts as used.
  std::size_t malformed(const std::string& why, std::string_view input);
  void parseCarry();
  // The exchange's answer has ended whole.
  void complete();
  void failExchange(const Error& why, bool unprocessed = false);
  void gone();

  std::unique_ptr<Link> link_;
  Listener* listener_;
  const bool absoluteForm_;
  const std::string proxyAuthorization_;
  std::shared_ptr<Exchange> ex_;
  std::unique_ptr<Parser> parser_;
  bool headDelivered_ = false;
  bool headRequest_ = false;
  std::string carry_;  // received, not parsed yet
  std::string malformedWhy_;  // the parser's words for a status line it refused
  bool goneTold_ = false;
  bool parsing_ = false;
};

}  // namespace tl::http
