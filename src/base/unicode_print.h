// Whether a code point is printable: a letter, mark, number, punctuation,
// symbol or the ASCII space.
#pragma once

namespace tl {
[[nodiscard]] bool isPrintRune(char32_t r);
}
