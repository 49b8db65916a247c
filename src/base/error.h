// Errors as values: a text and a kind that callers can test.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tl {

enum class ErrorKind {
  Other,
  EndOfInput,        // the input ended before a value ("EOF", "unexpected end of JSON input")
  Cancelled,         // the context was cancelled
  DeadlineExceeded,  // the context's deadline passed
  HttpStatus,        // an HTTP answer with a status that was not accepted
  NotFound,          // a file that does not exist
  TooLarge,          // an answer or a result over its bound (size() says how large)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other, int status = 0)
      : text_(std::move(text)), kind_(kind), status_(status) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // The HTTP status code for ErrorKind::HttpStatus, else 0.
  int status() const { return status_; }
  // For ErrorKind::TooLarge: the size in bytes, as far as it is known (an
  // answer that was not read to its end is at least this large).
  std::uint64_t size() const { return size_; }
  static Error tooLarge(std::string text, std::uint64_t size) {
    Error e(std::move(text), ErrorKind::TooLarge);
    e.size_ = size;
    return e;
  }

  [[nodiscard]] bool is(ErrorKind k) const { return kind_ == k; }

  // "context: inner text"; the kind and status stay those of the inner error.
  Error wrap(std::string_view context) const {
    std::string t;
    t.reserve(context.size() + 2 + text_.size());
    t.append(context).append(": ").append(text_);
    Error e(std::move(t), kind_, status_);
    e.size_ = size_;
    return e;
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  int status_ = 0;
  std::uint64_t size_ = 0;
};

// A value or the error that stands in its place. Never dropped unread:
// a call whose Result nobody looks at does not compile (the build makes
// -Wunused-result an error; for "co_await f();" see base/loop.h), so a
// failure cannot pass unseen. Where dropping one is right, the caller says
// so with (void) and why. Everything std::expected offers stays as it is;
// the class adds the attribute, and takes a std::expected of its own kind.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  constexpr Result() = default;
  constexpr Result(const Base& e) : Base(e) {}
  constexpr Result(Base&& e) : Base(std::move(e)) {}
};

using Unexpected = std::unexpected<Error>;

// Builds a failed result from a formatted text: return fail("bad {}", x);
template <class... Args>
Unexpected fail(fmt::format_string<Args...> f, Args&&... args) {
  return Unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline Unexpected fail(Error e) { return Unexpected(std::move(e)); }

// Wraps the error of a failed result with a context: return wrapErr("dial", r.error());
inline Unexpected wrapErr(std::string_view context, const Error& e) { return Unexpected(e.wrap(context)); }

}  // namespace tl

template <>
struct fmt::formatter<tl::Error> : fmt::formatter<std::string_view> {
  auto format(const tl::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
