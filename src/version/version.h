// The build's version text: "v0.0.0-dev" unless the build stamps a release.
#pragma once

#include <string_view>

namespace kvr::version {

extern const std::string_view AgentVersion;

}  // namespace kvr::version
