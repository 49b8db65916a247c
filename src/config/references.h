// ${...} references in configuration values: environment variables with
// defaults, and file contents. Expansion works on the parsed node tree, so
// whatever a reference brings in stays one text value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/yaml_tree.h"

namespace tl::config {

// True when the text holds "${" or "$$" anywhere.
[[nodiscard]] bool hasReference(std::string_view v);

// Expands one value: "$$" is a "$", "${NAME}", "${NAME:-default}" and
// "${file:PATH}" are replaced, any other "$" stays.
[[nodiscard]] Result<std::string> expandReferences(std::string_view v);

// The most a ${file:PATH} reference reads; only regular files are read.
inline constexpr std::size_t kMaxFileReference = 1 << 20;

// Resolves the text between "${" and "}".
[[nodiscard]] Result<std::string> resolve(std::string_view ref);

// Expands every text scalar of the tree in document order (mapping keys and
// aliases are left alone); a plain scalar's tag is cleared so that its type
// is resolved again from the expanded text. Stops at the first failure with
// "config line N: ..."; collections nested more than yaml::kMaxNesting deep
// fail with "config line N: exceeded max depth".
[[nodiscard]] Result<void> expandNode(yaml::Node& n);
}  // namespace tl::config
