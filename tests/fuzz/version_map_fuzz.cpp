// libFuzzer target for the Minecraft version-range artifact maps. The
// input's first line is a Minecraft version, the rest the map's JSON. A map
// that loads resolves the version to a value only through an exact key or a
// range that holds it, and version comparison is a consistent order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "provision/minecraft/internal.h"

namespace mc = kvr::provision::minecraft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  const std::string_view version_text = input.substr(0, eol);
  const std::string_view json = eol == std::string_view::npos ? std::string_view{} : input.substr(eol + 1);

  auto map = mc::parseArtifactMap(json, "fuzz");
  if (!map) return 0;
  for (const auto& [key, value] : *map) {
    if (kvr::Trim(key).empty() || kvr::Trim(value).empty()) std::abort();
    if (auto range = mc::parseVersionRange(key)) {
      if (mc::compareVersions(range->lower, range->upper) > 0) std::abort();
    }
  }

  auto resolved = mc::resolveMappedArtifactPath(
      version_text, [&]() -> kvr::Result<mc::ArtifactMap> { return *map; }, "fuzz",
      [](const std::string& value) { return "artifacts/" + value; });
  auto version = mc::parseVersion(version_text);
  if (!resolved) return 0;
  if (!version || !resolved->starts_with("artifacts/")) std::abort();
  const std::string value = resolved->substr(10);
  const std::string trimmed(kvr::Trim(version_text));
  bool explained = false;
  for (const auto& [key, candidate] : *map) {
    if (candidate != value) continue;
    if (key == trimmed) explained = true;
    auto range = mc::parseVersionRange(key);
    if (range && mc::compareVersions(range->lower, *version) <= 0 && mc::compareVersions(*version, range->upper) <= 0) {
      explained = true;
    }
    // The order is antisymmetric for every pair it compares.
    if (range && mc::compareVersions(range->lower, *version) != -mc::compareVersions(*version, range->lower)) {
      std::abort();
    }
  }
  if (!explained) std::abort();
  return 0;
}
