/*
 * Replaces ${...} references inside the text values of a parsed YAML tree. The tree walk passes
 * each string scalar that holds a reference to the text expander, which copies ordinary text and
 * hands what stands between the braces to the resolver, for an environment variable or a file.
 * What a reference brings in is appended and not scanned again. The first failure ends the walk
 * and gets its line number at the scalar; scalars expanded before it stay changed.
 */
#include "config/references.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"

namespace tl::config {

bool hasReference(std::string_view v) {
  return v.find("${") != std::string_view::npos || v.find("$$") != std::string_view::npos;
}

Result<std::string> expandReferences(std::string_view v) {
  if (!hasReference(v)) return std::string(v);
  std::string out;
  out.reserve(v.size());
  std::size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (c == '$' && i + 1 < v.size()) {
      // Both dollars are consumed, so a brace after them is ordinary text: $${X} gives ${X} and
      // looks nothing up.
      if (v[i + 1] == '$') {
        out.push_back('$');
        i += 2;
        continue;
      }
      if (v[i + 1] == '{') {
        // The first closing brace ends the reference, so references do not nest: with A unset,
        // ${A:-${B}} takes the default "${B" and then copies the last brace.
        std::size_t close = v.find('}', i + 2);
        if (close == std::string_view::npos) {
          return fail("unterminated ${{ in {} (write $$ for a literal $)", Quoted{v});
        }
        auto value = resolve(v.substr(i + 2, close - (i + 2)));
        if (!value) return Unexpected(value.error());
        out.append(*value);
        i = close + 1;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

namespace {

bool validName(std::string_view n) {
  if (n.empty()) return false;
  if (n[0] >= '0' && n[0] <= '9') return false;
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> resolve(std::string_view ref) {
  if (ref.starts_with("file:")) {
    std::string path(ref.substr(5));
    if (path.empty()) return fail("${{file:}} needs a path");
    auto content = readRegularFile(path, kMaxFileReference);
    if (!content) return fail("${{file:{}}}: {}", path, content.error().text());
    std::string s = std::move(*content);
    // At most one line end goes: "key\r\n" gives "key", while "key\n\n" keeps its first newline.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
  }
  std::string_view name = ref;
  std::string_view def;
  bool hasDefault = false;
  // The first ":-" splits: A:-b:-c has the default "b:-c". An empty default is still a default and
  // gives an empty text.
  if (std::size_t sep = ref.find(":-"); sep != std::string_view::npos) {
    name = ref.substr(0, sep);
    def = ref.substr(sep + 2);
    hasDefault = true;
  }
  if (!validName(name)) return fail("invalid reference ${{{}}} (write $$ for a literal $)", ref);
  std::string key(name);
  if (const char* v = std::getenv(key.c_str()); v && *v) return std::string(v);
  if (hasDefault) return std::string(def);
  return fail("environment variable {} is not set (or empty) and ${{{}}} has no :-default", name, name);
}

namespace {

// The walk is recursive: collections nested deeper than the JSON reader's
// bound (the YAML parser builds none) are refused rather than risking the
// stack. depth counts the collections enclosing n.
Result<void> expandNode(yaml::Node& n, int depth) {
  if (n.kind == yaml::Kind::Sequence || n.kind == yaml::Kind::Mapping) {
    if (++depth > yaml::kMaxNesting) return fail("config line {}: exceeded max depth", n.line);
  }
  switch (n.kind) {
    case yaml::Kind::Document:
    case yaml::Kind::Sequence:
      for (auto& c : n.children) {
        if (auto r = expandNode(*c, depth); !r) return r;
      }
      return {};
    case yaml::Kind::Mapping:
      for (std::size_t i = 1; i < n.children.size(); i += 2) {
        if (auto r = expandNode(*n.children[i], depth); !r) return r;
      }
      return {};
    case yaml::Kind::Scalar: {
      if (n.tag != "!!str" || !hasReference(n.value)) return {};
      auto v = expandReferences(n.value);
      if (!v) return fail("config line {}: {}", n.line, v.error().text());
      n.value = std::move(*v);
      // With PORT=8080, a plain ${PORT} then resolves to !!int, while a quoted one stays !!str.
      if (n.style == yaml::Style::Plain) n.tag.clear();
      return {};
    }
    // An alias's target is expanded where it is anchored; a second pass through the alias would
    // turn "$$$$" into "$" instead of "$$".
    default:
      return {};
  }
}

}  // namespace

Result<void> expandNode(yaml::Node& n) { return expandNode(n, 0); }

}  // namespace tl::config
