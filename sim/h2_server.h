// A scriptable HTTP/2 server on 127.0.0.1 for tests: TLS with a certificate
// of its own (clients trust caFile() through SSL_CERT_FILE), ALPN "h2", and
// one nghttp2 server session per connection.
//
// One thread runs an io_context for the listener and every connection.
// Answers are declarative: the handler runs on that thread when a request's
// END_STREAM arrives and returns an H2Reply, which the server then sends on
// its own (pieces spaced in time, the stream held open or reset). The
// handler must not block.
//
// misbehave() makes the connections accepted after it break the protocol in
// one of a few ways, for tests of a client's defences; the server stays up
// whatever a client does, and an error on one connection ends only that one.
// Hand-written frames are made as the socket takes them, so floods cost no
// memory.
//
// Every public method may be called from any thread; from the handler, the
// waits would block the loop, and goAway() takes effect once it returns.
// The destructor closes the listener and every connection (without a
// GOAWAY) and joins the thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/http_server.h"

namespace tl::sim {

struct H2Request {
  std::string method, path, authority, scheme;  // the pseudo-headers
  HeaderList headers;  // the regular headers as received (names lower case), in order
  std::string body;
  std::uint64_t connection = 0;  // 1 for the first connection accepted, then 2, ...
  std::int32_t streamId = 0;

  // The value of the first header with this name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct H2Reply {
  int status = 200;
  HeaderList headers;  // regular headers of the response (names sent lower case)
  // The body: each piece one DATA frame (or several when over the frame size
  // or the client's window), sent as soon as it is due. An empty piece sends
  // nothing but still counts for the spacing.
  std::vector<std::string> pieces;
  std::chrono::milliseconds spacing{0};  // between pieces (the first one goes at once)
  enum class Ending { End, Hold, Reset };
  // End: END_STREAM on the last piece (on the HEADERS when there is none).
  // Hold: the stream is never ended by the server. Reset: RST_STREAM after the pieces.
  Ending ending = Ending::End;
  std::uint32_t resetCode = 2;  // for Reset (INTERNAL_ERROR by default)
  bool refuse = false;          // RST_STREAM(REFUSED_STREAM) at once, no headers
  bool unanswered = false;      // no frame at all: the stream stays open, waiting
};

namespace detail {
struct H2ServerImpl;
}  // namespace detail

// H2Server::Options (a struct of its own so that it can be a default argument).
struct H2ServerOptions {
  std::uint32_t maxConcurrentStreams = 100;  // sent in the first SETTINGS
  std::int32_t initialWindowSize = 65535;    // SETTINGS_INITIAL_WINDOW_SIZE the server announces
};

class H2Server {
 public:
  // What a connection does; exactly these frames, on top of the normal ones.
  enum class Misbehaviour {
    None,
    // After the TLS handshake (ALPN h2), "HTTP/1.1 400 Bad Request\r\n\r\n"
    // instead of the server's SETTINGS, and nothing more. What the client
    // sends is read and dropped; the server never closes the connection.
    BadPreface,
    // Before each answer, 100000 RST_STREAM(CANCEL) frames, then the answer.
    // Their ids: the connection's closed streams below the request's (up to
    // 1000 of them, in turn); when there is none, as for the first request
    // of a connection, the even ids 2 to 2000, never opened (a client must
    // take those for a connection error).
    RstFlood,
    // Right after the server's SETTINGS, 100000 empty SETTINGS frames (not
    // ACKs), then everything else. The client's ACKs of them are kept from
    // the session.
    SettingsFlood,
    // Right after the server's SETTINGS, 100000 PING frames (not ACKs,
    // payload "h2-flood"), then everything else.
    PingFlood,
    // Right after the server's SETTINGS, PING frames without end (payload
    // "h2-flood"), and nothing the client sends is ever read: its answers
    // pile up on its side.
    PingFloodUnread,
    // Each answer's header block also holds x-huge-000 to x-huge-099, each
    // 1024 'Z's (over 100 KiB in all), as HEADERS and CONTINUATION frames of
    // the client's frame size, the last with END_HEADERS; then the body.
    HugeHeaders,
    // The first request to reach the handler gets HEADERS (":status: 200",
    // neither END_HEADERS nor END_STREAM), then a CONTINUATION frame every
    // millisecond, each one more header of 1000 bytes, never END_HEADERS,
    // until the client closes. Nothing else leaves on that connection after
    // the HEADERS (no other answer, no GOAWAY).
    EndlessContinuation,
    // SETTINGS_INITIAL_WINDOW_SIZE 0 and never a WINDOW_UPDATE. nghttp2
    // applies the 0 once the client acknowledges the SETTINGS: a body sent
    // before the client has read them still gets in under the default
    // window of 65535 bytes.
    ClosedWindow,
    // After each answer's END_STREAM, 3 DATA frames ("late", no flags) on
    // that stream, now closed.
    DataOnClosedStream,
  };
  using Options = H2ServerOptions;
  // Called on the server's thread when a request's END_STREAM arrives; must not block.
  using Handler = std::function<H2Reply(const H2Request&)>;

  // Listens on 127.0.0.1, on a port the system chooses.
  explicit H2Server(Handler handler, Options options = {});
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  std::uint16_t port() const;  // 0 when it could not listen
  std::string baseUrl() const;  // "https://127.0.0.1:PORT"
  // A PEM file holding the server's self-signed certificate.
  const std::string& caFile() const;

  std::size_t connectionsAccepted() const;
  std::size_t connectionsOpen() const;
  // Every request that reached the handler, in arrival order.
  std::vector<H2Request> requests() const;
  // Waits until at least n requests reached the handler; false after limit.
  bool waitRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Streams reset by the client (RST_STREAM frames received), and
  // connections the client ended (a GOAWAY received, or the socket closed
  // by the client): for tests that check the client gave up.
  std::size_t streamsResetByClient() const;
  std::size_t connectionsEndedByClient() const;
  // Waits until exactly n connections are open; false after limit.
  bool waitConnectionsOpen(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Sends GOAWAY on every open connection, naming as the last stream
  // processed lastStreamId (default: the highest stream whose request
  // reached the handler so far on that connection; nghttp2 never lets it
  // grow from one GOAWAY to the next), with this error code. Streams above
  // it are closed without a word and new ones are ignored, so their
  // requests are never answered; streams at or below it go on being
  // answered. The connection stays open until the client closes it (though
  // once no stream at or below the last is left, nghttp2 reads nothing
  // more: a PING gets no ACK). Returns once the GOAWAYs are queued.
  void goAway(std::uint32_t errorCode = 0, std::optional<std::int32_t> lastStreamId = std::nullopt);
  // What connections accepted from now on do.
  void misbehave(Misbehaviour m);

 private:
  std::unique_ptr<detail::H2ServerImpl> impl_;
};

}  // namespace tl::sim
