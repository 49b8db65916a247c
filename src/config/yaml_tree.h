// A YAML node tree built from libyaml's events: what the configuration
// loader needs of a parsed file (kinds, scalar text, tag, style, line).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tl::config::yaml {

enum class Kind { Document, Sequence, Mapping, Scalar, Alias };

enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node {
  Kind kind = Kind::Scalar;
  // Scalars: the text, the resolved tag in short form ("!!str", "!!int",
  // "!!bool", "!!float", "!!null", or an explicit tag), empty when it is to
  // be resolved again from the text; the style; whether a tag was written.
  std::string value;
  std::string tag;
  Style style = Style::Plain;
  bool tagged = false;
  int line = 0;  // 1-based
  // Documents and sequences: the items; mappings: key, value, key, value.
  std::vector<std::shared_ptr<Node>> children;
  // Aliases: the anchored node they stand for.
  std::shared_ptr<Node> target;
};

using NodePtr = std::shared_ptr<Node>;

// How deep collections may nest: as deep as a JSON value may (the values
// of a configuration become JSON), so that no walk over the tree runs deep.
inline constexpr int kMaxNesting = 1000;

// Parses the first document of the text (later documents are not read).
// A text without any document fails with the end-of-input error ("EOF",
// ErrorKind::EndOfInput); syntax errors read "yaml: line N: problem".
// Collections nested more than kMaxNesting deep fail ("yaml: line N:
// exceeded max depth"), and so does an alias inside the collection it
// names ("yaml: line N: anchor 'a' value contains itself"): the tree is
// never a cycle.
[[nodiscard]] Result<NodePtr> parseFirstDocument(std::string_view text);

// The tag a plain scalar resolves to by the YAML 1.2 core schema:
// "!!null", "!!bool", "!!int", "!!float" or "!!str".
std::string resolveTag(std::string_view plain);

// The tag of a scalar as decoding sees it: its tag, or the resolved one
// when the tag was cleared.
std::string effectiveTag(const Node& n);

// Follows an alias to its anchored node.
const Node& deref(const Node& n);

// Core-schema readers for scalar text; false when the text is not of that type
// or (for integers) out of the signed 64-bit range.
[[nodiscard]] bool parseInt(std::string_view text, std::int64_t& out);
[[nodiscard]] bool parseBool(std::string_view text, bool& out);

}  // namespace tl::config::yaml
