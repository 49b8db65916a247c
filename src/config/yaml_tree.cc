/*
 * Turns libyaml's event stream into a tree of shared nodes, and reads scalar text by the core
 * schema's rules. The parser keeps a stack of open nodes: each new node becomes a child of the top
 * one, and a collection stays on the stack until its end event. Anchors are remembered by name, so
 * that an alias can point to the node itself instead of a copy. A plain scalar gets its type from
 * its text while parsing, and again later if its tag was cleared in between.
 */
#include "config/yaml_tree.h"

#include <yaml.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

namespace tl::config::yaml {

namespace {

// Shortens a standard tag, so that tag:yaml.org,2002:int becomes !!int and compares equal to what
// resolveTag gives; other tags stay as written.
std::string shortTag(const char* tag) {
  if (!tag) return "";
  std::string_view t(tag);
  constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
  if (t.starts_with(kTagPrefix)) return "!!" + std::string(t.substr(kTagPrefix.size()));
  return std::string(t);
}

Style styleOf(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return Style::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return Style::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return Style::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return Style::Folded;
    default: return Style::Plain;
  }
}

// Builds one document's tree in a single run. The libyaml state points into the caller's text,
// which must outlive the run, and it is released by the destructor, so a copy of this object would
// release the same buffers twice.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&p_);
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&p_); }

  Result<NodePtr> run() {
    NodePtr doc;
    std::vector<NodePtr> stack;
    for (;;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&p_, &ev)) return Unexpected(syntaxError());
      // Frees the event on each way out of this round, the error returns included. Nodes therefore
      // copy the text they need and keep no pointer into the event.
      struct Guard {
        yaml_event_t* e;
        ~Guard() { yaml_event_delete(e); }
      } guard{&ev};
      int line = static_cast<int>(ev.start_mark.line) + 1;
      switch (ev.type) {
        case YAML_STREAM_END_EVENT:
          return Unexpected(Error("EOF", ErrorKind::EndOfInput));
        case YAML_DOCUMENT_START_EVENT: {
          doc = std::make_shared<Node>();
          doc->kind = Kind::Document;
          doc->line = line;
          stack.push_back(doc);
          break;
        }
        case YAML_DOCUMENT_END_EVENT:
          return doc;  // later documents are never read
        case YAML_SCALAR_EVENT:
          add(stack, scalar(ev, line));
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // The document is the first entry of the stack; the rest are the
          // open collections. The tree is walked (and freed) recursively, so
          // its depth has the JSON reader's bound.
          if (stack.size() > static_cast<std::size_t>(kMaxNesting)) {
            return Unexpected(Error(fmt::format("yaml: line {}: exceeded max depth", line)));
          }
          NodePtr n = collection(ev, line);
          // The node joins its parent before it goes on the stack; the other way round it would
          // become its own child.
          add(stack, n);
          stack.push_back(n);
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          // From here on an alias may name this collection. For one without an anchor the erase
          // finds nothing.
          open_.erase(stack.back().get());
          stack.pop_back();
          break;
        case YAML_ALIAS_EVENT: {
          auto n = alias(ev, line);
          if (!n) return Unexpected(n.error());
          add(stack, *n);
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  // The node of a scalar event, anchored when it names an anchor.
  NodePtr scalar(const yaml_event_t& ev, int line) {
    auto n = std::make_shared<Node>();
    n->kind = Kind::Scalar;
    n->line = line;
    n->value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
    n->style = styleOf(ev.data.scalar.style);
    const char* tag = reinterpret_cast<const char*>(ev.data.scalar.tag);
    if (tag && std::string_view(tag) != "!") {
      n->tagged = true;
      n->tag = shortTag(tag);
    } else if (n->style == Style::Plain && !tag) {
      n->tag = resolveTag(n->value);
    } else {
      n->tagged = tag != nullptr;
      n->tag = "!!str";
    }
    anchor(reinterpret_cast<const char*>(ev.data.scalar.anchor), n);
    return n;
  }

  // The node of a sequence's or a mapping's start, anchored when it names
  // an anchor; its children follow.
  NodePtr collection(const yaml_event_t& ev, int line) {
    auto n = std::make_shared<Node>();
    bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
    n->kind = seq ? Kind::Sequence : Kind::Mapping;
    n->line = line;
    const char* tag = reinterpret_cast<const char*>(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
    n->tag = tag ? shortTag(tag) : (seq ? "!!seq" : "!!map");
    n->tagged = tag != nullptr;
    anchor(reinterpret_cast<const char*>(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor), n);
    return n;
  }

  // The node of an alias, which must name an anchor already seen and not
  // one of the collections it is inside.
  Result<NodePtr> alias(const yaml_event_t& ev, int line) const {
    std::string name(reinterpret_cast<const char*>(ev.data.alias.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      return Unexpected(Error(fmt::format("yaml: line {}: unknown anchor '{}' referenced", line, name)));
    }
    // An alias inside the collection it names would make the tree a
    // cycle: never freed, and endless to walk.
    if (open_.contains(it->second.get())) {
      return Unexpected(Error(fmt::format("yaml: line {}: anchor '{}' value contains itself", line, name)));
    }
    auto n = std::make_shared<Node>();
    n->kind = Kind::Alias;
    n->line = line;
    // The target is shared, so a later change to the anchored node, such as an expanded reference,
    // is seen through the alias too.
    n->target = it->second;
    return n;
  }

  void anchor(const char* name, const NodePtr& n) {
    if (!name) return;
    // A name used again replaces the earlier anchor for the aliases that follow; earlier aliases
    // keep the node they already hold.
    anchors_[name] = n;
    if (n->kind != Kind::Scalar) open_.insert(n.get());
  }
  // Children are appended in event order, which gives a mapping its alternating keys and values.
  static void add(std::vector<NodePtr>& stack, const NodePtr& n) {
    if (!stack.empty()) stack.back()->children.push_back(n);
  }

  // Builds the message from the parser's own error fields; libyaml counts lines from 0, hence the
  // added 1.
  Error syntaxError() const {
    const char* problem = p_.problem ? p_.problem : "unknown error";
    std::size_t line = p_.problem_mark.line + 1;
    if (p_.context && p_.problem_mark.line == 0 && p_.problem_mark.column == 0 && p_.context_mark.line > 0) {
      line = p_.context_mark.line + 1;
    }
    if (p_.context) return Error(fmt::format("yaml: line {}: {} ({})", line, problem, p_.context));
    return Error(fmt::format("yaml: line {}: {}", line, problem));
  }

  yaml_parser_t p_;
  std::map<std::string, NodePtr> anchors_;
  std::unordered_set<const Node*> open_;  // anchored collections not yet ended
};

// An empty text is refused, so that a bare sign or a bare "0x" does not pass as a number.
bool isDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// Matches the form only and computes no value. Whole numbers such as "12" match too, so a caller
// that tells the two apart must test for integers first.
bool isFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::string_view u = s;
  if (!u.empty() && (u[0] == '-' || u[0] == '+')) u.remove_prefix(1);
  if (u == ".inf" || u == ".Inf" || u == ".INF") return true;
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i;
    return i - start;
  };
  if (i < u.size() && u[i] == '.') {
    ++i;
    // A leading point needs a digit after it, so "." is no float; after a digit the point may end
    // the number, as in "1.".
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < u.size() && u[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    ++i;
    if (i < u.size() && (u[i] == '-' || u[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  // The whole text must be used up: "1.2.3" stops at its second point and is no float.
  return i == u.size();
}

}  // namespace

Result<NodePtr> parseFirstDocument(std::string_view text) { return Parser(text).run(); }

// Reads the sign and the base prefix, then the digits as an unsigned magnitude, and checks the
// range last. A leading zero does not mean octal: "010" is 10. On failure out is left as it was.
bool parseInt(std::string_view s, std::int64_t& out) {
  bool neg = false;
  std::string_view u = s;
  if (!u.empty() && (u[0] == '-' || u[0] == '+')) {
    neg = u[0] == '-';
    u.remove_prefix(1);
  }
  int base = 10;
  if (u.starts_with("0x")) {
    base = 16;
    u.remove_prefix(2);
    if (s[0] == '-' || s[0] == '+') return false;  // the core schema has no signed hex or octal
  } else if (u.starts_with("0o")) {
    base = 8;
    u.remove_prefix(2);
    if (s[0] == '-' || s[0] == '+') return false;
  }
  if (!isDigits(u, base)) return false;
  std::uint64_t mag = 0;
  // The digits are already checked, so what can still fail here is a magnitude beyond 64 bits.
  auto r = std::from_chars(u.data(), u.data() + u.size(), mag, base);
  if (r.ec != std::errc() || r.ptr != u.data() + u.size()) return false;
  if (neg) {
    // The negative side reaches one further: "-9223372036854775808" has the magnitude INT64_MAX +
    // 1. Subtracting from 0 in unsigned arithmetic avoids negating a signed value that has no
    // positive counterpart.
    if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<std::int64_t>(0 - mag);
  } else {
    if (mag > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(mag);
  }
  return true;
}

// Only these spellings count, so "yes" and "on" stay text. On false, out is not written.
bool parseBool(std::string_view s, bool& out) {
  if (s == "true" || s == "True" || s == "TRUE") {
    out = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    out = false;
    return true;
  }
  return false;
}

// The tests run from narrow to wide: integers come before floats because isFloat accepts them too,
// and what matches nothing is text. A key without a value has empty text and so becomes !!null.
std::string resolveTag(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  bool b;
  if (parseBool(s, b)) return "!!bool";
  // Integers by form, whatever their size: an out-of-range value is still an
  // integer that does not fit.
  std::string_view u = s;
  bool sign = !u.empty() && (u[0] == '-' || u[0] == '+');
  if (sign) u.remove_prefix(1);
  if (isDigits(u, 10)) return "!!int";
  // The sign rule agrees with parseInt: "-0x1F" is no integer here either and ends as !!str.
  if (!sign && u.starts_with("0x") && isDigits(u.substr(2), 16)) return "!!int";
  if (!sign && u.starts_with("0o") && isDigits(u.substr(2), 8)) return "!!int";
  if (isFloat(s)) return "!!float";
  return "!!str";
}

std::string effectiveTag(const Node& n) {
  if (!n.tag.empty()) return n.tag;
  return resolveTag(n.value);
}

// One step is enough, since only scalars and collections are stored as anchors and a target is
// therefore never an alias itself.
const Node& deref(const Node& n) {
  if (n.kind == Kind::Alias && n.target) return *n.target;
  return n;
}

}  // namespace tl::config::yaml
