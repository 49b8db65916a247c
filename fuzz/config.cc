// The configuration file: YAML to node tree, reference expansion, decoding
// into the record, as the loader does it. Nothing may crash or leak. File
// references are turned into environment references before expansion, so
// that no run reads the machine's files.
#include <string>
#include <vector>

#include "config/config.h"
#include "config/references.h"
#include "config/yaml_tree.h"
#include "fuzz.h"

using namespace tl;

namespace {

void disarmFileReferences(config::yaml::Node& root) {
  std::vector<config::yaml::Node*> todo{&root};
  while (!todo.empty()) {
    config::yaml::Node* n = todo.back();
    todo.pop_back();
    for (std::size_t at = 0; (at = n->value.find("file:", at)) != std::string::npos;) n->value[at + 3] = '_';
    if (n->kind == config::yaml::Kind::Alias) continue;  // its target is reached on its own
    for (auto& c : n->children) todo.push_back(c.get());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = config::yaml::parseFirstDocument(fuzz::text(data, size));
  if (!doc) return 0;
  FUZZ_CHECK(*doc && (*doc)->kind == config::yaml::Kind::Document);
  disarmFileReferences(**doc);
  if (!config::expandNode(**doc)) return 0;
  config::Config c;
  (void)config::decodeConfigTree(**doc, c);
  return 0;
}
