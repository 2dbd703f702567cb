// Version texts, the release manifest, checksum files and the settings.
#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "provcommon/provcommon.h"
#include "update/internal.h"

namespace kvr::update {
namespace {

using namespace std::chrono_literals;

// Turns text from outside into values the updater can act on: versions, the JSON manifest,
// checksum files and environment settings. The functions keep no state between calls and log
// nothing. Bad manifests and checksum files come back as errors, while bad settings fall back to
// defaults, with periodicSettings handing its log lines to the caller. The decoder checks only the
// shape of a manifest; update.cpp then picks the target, orders it with compareVersions and tests
// it with isReleaseName before it becomes a directory name.
constexpr Duration kDefaultInterval = 30min;
constexpr Duration kMinInterval = 60s;
constexpr int kDefaultKeep = 3;
constexpr std::size_t kMaxReleaseName = 64;

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// The pieces are views into `text` and live no longer than it does.
std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// The value of the leading digits; none is 0. Saturates instead of wrapping.
uint64_t leadingNumber(std::string_view part) {
  uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    // The bound guarantees that value * 10 + 9 still fits in 64 bits. Once saturated, the value
    // stays above the bound, so further digits leave it at the maximum.
    value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// The test for empty is needed because all_of is true for an empty range; without it "1..2" would
// pass isSemverLike.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A missing or null map leaves `out` as it was, and a null member is skipped, so it looks the same
// as an absent one. Any other type that does not fit fails the whole decode.
kvr::Result<void> decodeStringMap(const nlohmann::ordered_json* value, std::string_view what,
                                  std::map<std::string, std::string>& out) {
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_object()) return Fail(Error(ErrorKind::InvalidInput, fmt::format("{} is not an object", what)));
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (it->is_null()) continue;
    if (!it->is_string()) return Fail(Error(ErrorKind::InvalidInput, fmt::format("{}.{} is not a string", what, it.key())));
    out[it.key()] = it->get<std::string>();
  }
  return {};
}

}  // namespace

// Drops one lower-case "v" only: "v1.2.3" becomes "1.2.3".
std::string normalizeVersion(std::string_view version) {
  version = Trim(version);
  if (version.starts_with('v')) version.remove_prefix(1);
  return std::string(version);
}

// Compares the leading numbers of the first three parts, with missing parts as 0. So "1.10.0" is
// above "1.9.0", "1.2" equals "1.2.0", and "1.2.3-rc1" equals "1.2.3": a result of 0 does not mean
// the texts are the same. Normalize first, since "v2" has no leading digits and counts as 0.
int compareVersions(std::string_view a, std::string_view b) {
  auto pa = splitDots(a);
  auto pb = splitDots(b);
  for (std::size_t i = 0; i < 3; ++i) {
    uint64_t x = i < pa.size() ? leadingNumber(pa[i]) : 0;
    uint64_t y = i < pb.size() ? leadingNumber(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Stricter than compareVersions: "1.2.3-rc1" fails because "3-rc1" is not all digits.
// pruneSelection drops names that fail here, so such directories are neither deleted nor counted
// against the number to keep.
bool isSemverLike(std::string_view version) {
  auto parts = splitDots(version);
  return parts.size() == 3 && std::all_of(parts.begin(), parts.end(), allDigits);
}

// Without a slash or a leading dot, the name stays a single path component below the releases
// directory; "..", for one, is refused.
bool isReleaseName(std::string_view version) {
  if (version.empty() || version.size() > kMaxReleaseName || version.front() == '.') return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
           c == '+' || c == '-';
  });
}

kvr::Result<Manifest> decodeManifest(std::string_view text) {
  auto document = ParseJson(text);
  if (!document) return Fail(document.error());
  Manifest manifest;
  JsonFields fields;
  fields.Bind("schema_version", manifest.schema_version)
      .Bind("latest", manifest.latest)
      .Bind("min_supported", manifest.min_supported)
      .Bind("released_at", manifest.released_at);
  if (auto decoded = fields.Decode(*document); !decoded) return Fail(decoded.error());
  if (document->is_null()) return manifest;

  if (auto r = decodeStringMap(JsonMember(*document, "channels"), "channels", manifest.channels); !r) return Fail(r.error());
  const nlohmann::ordered_json* artifacts = JsonMember(*document, "artifacts");
  if (artifacts == nullptr || artifacts->is_null()) return manifest;
  if (!artifacts->is_object()) return Fail(Error(ErrorKind::InvalidInput, "artifacts is not an object"));
  for (auto it = artifacts->begin(); it != artifacts->end(); ++it) {
    Artifact artifact;
    const nlohmann::ordered_json* platform = JsonMember(*it, "linux_amd64");
    if (!it->is_object() && !it->is_null()) {
      return Fail(Error(ErrorKind::InvalidInput, fmt::format("artifacts.{} is not an object", it.key())));
    }
    if (platform != nullptr) {
      JsonFields paths;
      paths.Bind("binary", artifact.binary)
          .Bind("sha256", artifact.sha256)
          .Bind("holder", artifact.holder)
          .Bind("holder_sha256", artifact.holder_sha256);
      if (auto decoded = paths.Decode(*platform); !decoded) return Fail(decoded.error());
    }
    manifest.artifacts[it.key()] = std::move(artifact);
  }
  return manifest;
}

// Takes the first field only, so a line with a digest followed by a file name works. The form of
// the digest is not checked here; a wrong one fails the comparison in verifySHA256.
kvr::Result<std::string> sha256Field(std::string_view body) {
  auto fields = SplitFields(body);
  if (fields.empty()) return Fail("empty sha256 file");
  return std::string(fields.front());
}

// A blank variable counts as unset. The result ends in exactly one slash, as callers append
// relative paths directly: "base//" becomes "base/agents/".
std::string artifactBaseURL() {
  const char* env = std::getenv("KVR_ARTIFACT_BASE_URL");
  std::string_view base = env != nullptr ? Trim(env) : std::string_view{};
  if (base.empty()) base = provcommon::kDefaultArtifactBaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/agents/";
}

PeriodicSettings periodicSettings(std::optional<std::string_view> mode_value,
                                  std::optional<std::string_view> interval_value, std::vector<std::string>& lines) {
  PeriodicSettings settings;
  settings.mode = ToLower(Trim(mode_value.value_or("")));
  if (settings.mode.empty()) settings.mode = "notify";
  if (settings.mode == "off" || settings.mode == "disabled") {
    lines.push_back(fmt::format("[update] periodic checks disabled (mode={})", settings.mode));
    settings.enabled = false;
    return settings;
  }
  if (settings.mode != "auto" && settings.mode != "notify") {
    // The fallback is the mode that only reports, so a typing error never leads to an install.
    lines.push_back(fmt::format("[update] invalid mode {}, using {}", Quote(settings.mode), Quote("notify")));
    settings.mode = "notify";
  }

  settings.interval = kDefaultInterval;
  std::string_view interval_text = Trim(interval_value.value_or(""));
  if (!interval_text.empty()) {
    auto parsed = ParseDuration(interval_text);
    if (!parsed) {
      lines.push_back(fmt::format("[update] invalid KVR_AGENT_UPDATE_INTERVAL={}: {} (using {})", Quote(interval_text),
                                  parsed.error(), FormatDuration(kDefaultInterval)));
    } else if (*parsed < kMinInterval) {
      // A value below the minimum is replaced by the default, not raised to the minimum: 45s gives
      // 30 minutes, while exactly 60s is accepted.
      lines.push_back(fmt::format("[update] KVR_AGENT_UPDATE_INTERVAL too small ({}), using {}", FormatDuration(*parsed),
                                  FormatDuration(kDefaultInterval)));
    } else {
      settings.interval = *parsed;
    }
  }
  lines.push_back(fmt::format("[update] periodic checks enabled (mode={} interval={})", settings.mode,
                              FormatDuration(settings.interval)));
  return settings;
}

// Values under 2 are not clamped: "1" gives 3, as does text that is not a number. The upper bound
// keeps the cast to int exact.
int keepReleases(std::optional<std::string_view> value) {
  if (!value) return kDefaultKeep;
  auto parsed = ParseInt(*value);
  if (!parsed || *parsed < 2 || *parsed > INT32_MAX) return kDefaultKeep;
  return static_cast<int>(*parsed);
}

}  // namespace kvr::update
