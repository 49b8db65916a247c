#include "http/h1_connection.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/ascii.h"

namespace tl::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// The most an answer's head may take, from its first byte.
constexpr std::size_t kHeadLimit = 64 << 10;

}  // namespace

// The response parser: the head into a Response, each body piece straight
// to the connection's exchange.
class H1Connection::Parser final : public bhttp::basic_parser<false> {
 public:
  explicit Parser(H1Connection& c) : c_(c) {
    header_limit(kHeadLimit);
    body_limit(boost::none);  // the reader bounds what it keeps
  }

  Response head;
  // Bytes of the head the parser has taken so far: the limit counts from
  // the first one, however the head is cut.
  std::size_t headUsed = 0;
  // Whether the status line has been looked at (and mended).
  bool statusLineSeen = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int, beast::error_code&) override {
    head.status = code;
    head.statusText.assign(reason.data(), reason.size());
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    head.headers.push_back(Header{std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  // What the reader leaves of a piece stays in the input, where the
  // connection keeps it.
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    return c_.ex_ ? c_.ex_->take(std::string_view(body.data(), body.size())) : body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return c_.ex_ ? c_.ex_->take(std::string_view(body.data(), body.size())) : body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  H1Connection& c_;
};

namespace {

// Whether a status line has no reason phrase and no space after its code
// ("HTTP/1.1 503\r\n"), which the parser refuses and peers send.
bool bareStatusCode(std::string_view line) {
  if (line.size() != 14 || !line.starts_with("HTTP/1.") || line[8] != ' ') return false;
  for (int i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return line.substr(12, 2) == "\r\n";
}

}  // namespace

H1Connection::H1Connection(std::unique_ptr<Link> link, Listener* listener, bool absoluteForm,
                           std::string proxyAuthorization)
    : link_(std::move(link)),
      listener_(listener),
      absoluteForm_(absoluteForm),
      proxyAuthorization_(std::move(proxyAuthorization)) {
  link_->serve(this);
}

H1Connection::~H1Connection() = default;

namespace {

// A body up to this size goes in the same write as the head; a larger one
// is written from where it is, not copied behind the head first.
constexpr std::size_t kBodyWithTheHead = 64 << 10;

}  // namespace

std::string H1Connection::requestHead(const Exchange& ex, bool absoluteForm, std::string_view proxyAuthorization) {
  const Request& req = ex.request();
  const Target& t = ex.target();
  std::string out;
  out.reserve(256);
  out.append(requestMethod(req)).push_back(' ');
  if (absoluteForm) out.append(t.scheme).append("://").append(t.authority);
  out.append(t.path).append(" HTTP/1.1\r\nHost: ").append(t.authority).append("\r\n");
  if (!proxyAuthorization.empty()) out.append("Proxy-Authorization: ").append(proxyAuthorization).append("\r\n");
  forEachRequestField(req, [&](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  });
  out.append("\r\n");
  return out;
}

void H1Connection::start(std::shared_ptr<Exchange> ex) {
  ex_ = std::move(ex);
  ++carried;
  ex_->attach(this);
  parser_ = std::make_unique<Parser>(*this);
  headDelivered_ = false;
  headRequest_ = ex_->request().method == "HEAD";
  if (headRequest_) parser_->skip(true);
  std::string head = requestHead(*ex_, absoluteForm_, proxyAuthorization_);
  const std::optional<std::string>& body = ex_->request().body;
  const std::size_t bodySize = body && !headRequest_ ? body->size() : 0;
  ex_->sent(head.size() + bodySize);
  link_->allowUnsent(head.size() + bodySize);
  link_->setReading(true);
  if (bodySize > 0 && bodySize <= kBodyWithTheHead) {
    head.append(*body);
    return link_->send(head);
  }
  link_->send(head);
  if (bodySize > 0) link_->send(*body);
}

void H1Connection::onReceived(std::string_view bytes) {
  if (!ex_) {
    // Bytes while idle: the peer speaks out of turn, and the connection
    // cannot be trusted with another request.
    close();
    return gone();
  }
  ex_->received(bytes.size());
  if (!carry_.empty()) {
    carry_.append(bytes);
    return parseCarry();
  }
  std::size_t used = parse(bytes);
  if (ex_ && used < bytes.size()) carry_.assign(bytes.substr(used));
}

void H1Connection::parseCarry() {
  std::size_t used = parse(carry_);
  if (used >= carry_.size()) {
    carry_.clear();
  } else {
    carry_.erase(0, used);
  }
}

std::size_t H1Connection::malformed(const std::string& why, std::string_view input) {
  failExchange(Error("malformed HTTP response: " + why));
  close();
  gone();
  return input.size();
}

// The status line is looked at whole, however it was cut, and goes to the
// parser alone, so that the head's limit counts it once with the fields
// after it. One without a reason phrase gets the space the parser wants.
// The bytes of rest it took; 0 while the line is not all there (or when
// the parser reads it with what follows); nothing when it is malformed
// (the exchange has failed).
std::optional<std::size_t> H1Connection::statusLine(std::string_view rest) {
  malformedWhy_.clear();
  std::size_t eol = rest.find('\n');
  if (eol == std::string_view::npos) {
    if (rest.size() >= kHeadLimit) return std::nullopt;
    return 0;
  }
  parser_->statusLineSeen = true;
  const std::string_view line = rest.substr(0, eol + 1);
  if (line.size() >= kHeadLimit) return std::nullopt;
  std::string mended;
  if (bareStatusCode(line)) mended.assign(line.substr(0, 12)).append(" \r\n");
  const std::string_view fed = mended.empty() ? line : std::string_view(mended);
  parser_->header_limit(static_cast<std::uint32_t>(kHeadLimit));
  beast::error_code ec;
  std::size_t took = parser_->put(boost::asio::const_buffer(fed.data(), fed.size()), ec);
  if (ec && ec != bhttp::error::need_more) {
    malformedWhy_ = ec.message();
    return std::nullopt;
  }
  if (took != fed.size()) return 0;  // a line the parser does not take alone
  parser_->headUsed = line.size();
  return line.size();
}

// After the parser took bytes: the head handed over once it is whole (an
// interim answer skipped), the exchange completed once the answer is.
// False when the input is done with.
bool H1Connection::afterParsed(bool wholeInput) {
  if (parser_->is_header_done() && !headDelivered_) {
    int status = parser_->head.status;
    if (status >= 100 && status < 200 && status != 101) {
      // An interim answer: the final one follows.
      parser_ = std::make_unique<Parser>(*this);
      if (headRequest_) parser_->skip(true);
      return true;
    }
    headDelivered_ = true;
    ex_->gotHead(std::move(parser_->head));
  }
  if (!parser_->is_done()) return true;
  bool keep = parser_->keep_alive() && wholeInput;
  complete();
  if (!keep) {
    close();
    gone();
  } else if (listener_) {
    boost::asio::post(link_->executor(), [this, alive = aliveToken()] {
      if (*alive && !finished()) listener_->onRoom(*this);
    });
  }
  return false;
}

std::size_t H1Connection::parse(std::string_view input) {
  std::size_t used = 0;
  // The reader may stop the exchange from inside a body piece: the parser
  // then goes only once put() has returned.
  parsing_ = true;
  struct Done {
    H1Connection& c;
    ~Done() {
      c.parsing_ = false;
      if (!c.ex_) c.parser_.reset();
    }
  } done{*this};
  while (ex_ && parser_) {
    if (headDelivered_ && !ex_->canTake()) {
      // The reader holds (or has not started): the rest waits, and so
      // does the peer.
      link_->setReading(false);
      return used;
    }
    if (used == input.size() && !parser_->is_done()) return used;
    if (!parser_->statusLineSeen) {
      auto took = statusLine(input.substr(used));
      if (!took) return malformed(malformedWhy_.empty() ? "header limit exceeded" : malformedWhy_, input);
      if (*took > 0) {
        used += *took;
        continue;
      }
      if (!parser_->statusLineSeen) return used;
    }
    const bool inHead = !parser_->is_header_done();
    if (inHead) {
      if (parser_->headUsed >= kHeadLimit) return malformed("header limit exceeded", input);
      parser_->header_limit(static_cast<std::uint32_t>(kHeadLimit - parser_->headUsed));
    }
    beast::error_code ec;
    std::size_t n = parser_->put(boost::asio::const_buffer(input.data() + used, input.size() - used), ec);
    used += n;
    if (inHead) parser_->headUsed += n;
    if (ec == bhttp::error::need_more) return used;
    if (ec) return malformed(ec.message(), input);
    if (!ex_) return input.size();  // the reader stopped the exchange
    if (!afterParsed(used == input.size())) return input.size();
  }
  return used;
}

void H1Connection::complete() {
  auto ex = std::move(ex_);
  if (!parsing_) parser_.reset();
  carry_.clear();
  idleSince = Clock::now();
  ex->finish();
}

void H1Connection::failExchange(const Error& why, bool unprocessed) {
  auto ex = std::move(ex_);
  if (!parsing_) parser_.reset();
  carry_.clear();
  if (ex) ex->fail(why, unprocessed);
}

void H1Connection::onClosed(const Error& why) {
  if (ex_) {
    if (parser_ && headDelivered_ && parser_->need_eof() && why.is(ErrorKind::EndOfInput)) {
      // A body that ends with the connection: this is its end, unless TLS
      // was cut short (no close_notify), and the end with it.
      if (!carry_.empty()) parseCarry();
      if (ex_ && link_->truncated()) {
        failExchange(why);
      } else if (ex_) {
        complete();
      }
    } else if (!ex_->receivedAny() && why.is(ErrorKind::EndOfInput)) {
      failExchange(Error("Empty reply from server"), carried > 1);
    } else if (parser_ && headDelivered_ && why.is(ErrorKind::EndOfInput)) {
      if (auto left = parser_->content_length_remaining(); left && *left > 0) {
        failExchange(Error("transfer closed with " + std::to_string(*left) + " bytes remaining to read"));
      } else {
        failExchange(Error("transfer closed with outstanding read data remaining"));
      }
    } else {
      failExchange(why, carried > 1 && !ex_->receivedAny());
    }
  }
  gone();
}

void H1Connection::resume(Exchange&) {
  if (!carry_.empty()) parseCarry();
  if (ex_ && link_ && ex_->canTake()) link_->setReading(true);
}

void H1Connection::abandon(Exchange&) {
  // Halfway through an answer the connection cannot carry another one.
  ex_.reset();
  if (!parsing_) parser_.reset();
  close();
  gone();
}

void H1Connection::close() {
  if (link_) link_->close();
  if (ex_) failExchange(Error("use of closed network connection"));
}

void H1Connection::gone() {
  if (goneTold_ || !listener_) return;
  goneTold_ = true;
  boost::asio::post(link_->executor(), [this, alive = aliveToken()] {
    if (*alive) listener_->onGone(*this);
  });
}

}  // namespace tl::http
