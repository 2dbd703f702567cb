// libFuzzer target for the configuration record decoder (the body of
// POST /config and payload.json). A record that decodes is stored in the
// form MarshalConfig writes; that form must decode to a record that
// marshals to the same bytes, so a stored configuration survives a reload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = kvr::state::ParseConfig(text);
  if (!config) return 0;
  const std::string stored = kvr::state::MarshalConfig(*config);
  auto reloaded = kvr::state::ParseConfig(stored);
  if (!reloaded || kvr::state::MarshalConfig(*reloaded) != stored) std::abort();
  return 0;
}
