// libFuzzer target for the collector's external_labels rewrite: any text must
// come back rewritten or refused, without crashing or reading past it. A
// rewrite keeps everything outside the replaced range byte for byte and is
// stable: rewriting its own result changes nothing. Build and run:
// tests/fuzz/README.md.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "alloy/alloy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kvr::alloy::LabelMap labels = {{"job", "integrations/unix"}, {"instance", "[fd00::5]:12345"},
                                       {"collector", "alloy"},       {"role", "game-container"},
                                       {"vmid", "5001"}};
  auto once = kvr::alloy::ReplaceExternalLabelsBlock(text, labels);
  if (!once) return 0;
  const std::string block = kvr::alloy::RenderExternalLabelsBlock(labels);
  const std::size_t at = once->find(block);
  if (at == std::string::npos || once->size() < block.size()) std::abort();
  // What precedes the block is a prefix of the input, and what follows a suffix.
  const std::string_view before = std::string_view(*once).substr(0, at);
  const std::string_view after = std::string_view(*once).substr(at + block.size());
  if (!text.starts_with(before) || !text.ends_with(after) || before.size() + after.size() > text.size()) std::abort();
  auto twice = kvr::alloy::ReplaceExternalLabelsBlock(*once, labels);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
