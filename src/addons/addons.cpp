/*
 * Walks the configured addons in order and runs the replaceable code-server installer for each, so
 * entries before a bad one are already installed when it fails.
 */
#include "addons/addons.h"

#include <fmt/format.h>

#include "codeserver/codeserver.h"

namespace kvr::addons {

std::function<Result<void>(const state::Config&)> codeserver_install = codeserver::Install;

Result<void> Provision(const state::Config& config) {
  for (const std::string& addon : config.addons) {
    if (addon != "codeserver") return Fail(fmt::format("unsupported addon: {}", addon));
    if (auto installed = codeserver_install(config); !installed) return installed;
  }
  return {};
}

}  // namespace kvr::addons
