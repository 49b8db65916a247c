// Where the first JSON value of a stream ends, found piece by piece.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/ascii.h"

namespace tl::json {

// Finds where the first JSON value of a stream ends, fed piece by piece. It
// only follows strings and brackets; the decoder validates the value.
class FirstValueEnd {
 public:
  // Scans the next piece; true once the value is whole.
  bool feed(std::string_view piece) {
    for (char ch : piece) {
      if (state_ == State::Done) break;
      step(ch);
    }
    return state_ == State::Done;
  }

 private:
  enum class State { Before, String, Container, Scalar, Done };

  static bool scalarByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
  }

  void step(char c) {
    switch (state_) {
      case State::Before:
        if (isAsciiSpace(static_cast<unsigned char>(c))) return;
        if (c == '{' || c == '[') {
          depth_ = 1;
          state_ = State::Container;
        } else if (c == '"') {
          state_ = State::String;
        } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
          state_ = State::Scalar;  // ends at the next byte that cannot belong to it, or with the body
        } else {
          state_ = State::Done;  // not a value: the decoder says why
        }
        return;
      case State::String:
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          state_ = depth_ > 0 ? State::Container : State::Done;
        }
        return;
      case State::Container:
        if (c == '"') {
          state_ = State::String;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          state_ = State::Done;
        }
        return;
      case State::Scalar:
        if (!scalarByte(c)) state_ = State::Done;
        return;
      case State::Done:
        return;
    }
  }

  State state_ = State::Before;
  std::size_t depth_ = 0;
  bool escaped_ = false;
};

}  // namespace tl::json
