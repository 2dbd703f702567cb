// libFuzzer target for the four metadata texts of a jar (fabric.mod.json,
// META-INF/mods.toml, mcmod.info, plugin.yml). Every text is read by each
// reader. A field that an earlier entry supplied is never replaced, except
// the Fabric Minecraft dependency; a "key = value" line splits into a
// non-empty trimmed key and value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.h"
#include "mods/internal.h"

namespace mods = kvr::mods;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using Merge = void (*)(mods::jarMetadata&, std::string_view);
  static constexpr Merge kMerges[] = {mods::mergeFabricMetadata, mods::mergeModsTOMLMetadata,
                                      mods::mergeMCModInfoMetadata, mods::mergePluginYAMLMetadata};
  for (Merge merge : kMerges) {
    mods::jarMetadata fresh;
    merge(fresh, text);
    mods::jarMetadata earlier{.id = "first", .name = "First", .version = "1", .minecraft_version = "1.20.1"};
    merge(earlier, text);
    if (earlier.id != "first" || earlier.name != "First" || earlier.version != "1") std::abort();
    if (merge != mods::mergeFabricMetadata && earlier.minecraft_version != "1.20.1") std::abort();
  }

  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (auto kv = mods::splitKV(line)) {
      if (kv->first.empty() || kv->second.empty() || kvr::Trim(kv->first) != kv->first) std::abort();
    }
  }
  return 0;
}
