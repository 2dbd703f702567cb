// libFuzzer target for the duration and integer texts of settings
// (KVR_MOD_DOWNLOAD_TIMEOUT and the like). A duration that parses prints in
// the compact form, and that form parses back to the same duration; an
// integer prints and parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = kvr::ParseDuration(text)) {
    const std::string printed = kvr::FormatDuration(*d);
    auto again = kvr::ParseDuration(printed);
    if (!again || *again != *d) std::abort();
  }
  if (auto n = kvr::ParseInt(text)) {
    auto again = kvr::ParseInt(fmt::format("{}", *n));
    if (!again || *again != *n) std::abort();
  }
  return 0;
}
