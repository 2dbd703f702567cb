// The dev container's provisioning: the runtime catalog of the artifact
// server, the check of the configured selection against it, and the steps
// from the dev user to the ready marker.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "devcontainer/devcontainer.h"
#include "httpclient/httpclient.h"
#include "provcommon/provcommon.h"

namespace kvr::devcontainer {
namespace {

using namespace std::chrono_literals;

constexpr auto kCatalogTimeout = 15s;
// A list of runtimes and versions; anything near this size is not one.
constexpr size_t kCatalogMaxBytes = size_t{1} << 20;

// Decodes the catalog all or nothing: a single entry that does not decode fails the whole of it.
Result<Catalog> decodeCatalog(std::string_view body) {
  auto document = ParseJson(body);
  if (!document) return Fail(document.error());
  if (!document->is_object()) return Fail(Error(ErrorKind::InvalidInput, "catalog is not a JSON object"));
  Catalog catalog;
  const nlohmann::ordered_json* runtimes = JsonMember(*document, "runtimes");
  // A missing or null list is an empty catalog, not an error; ValidateRuntimeSelection then
  // refuses any runtime name as unsupported.
  if (runtimes == nullptr || runtimes->is_null()) return catalog;
  if (!runtimes->is_array()) return Fail(Error(ErrorKind::InvalidInput, "runtimes is not a list"));
  for (const auto& entry : *runtimes) {
    CatalogRuntime runtime;
    JsonFields fields;
    fields.Bind("id", runtime.id).Bind("versions", runtime.versions);
    if (auto decoded = fields.Decode(entry); !decoded) return Fail(decoded.error());
    catalog.runtimes.push_back(std::move(runtime));
  }
  return catalog;
}

}  // namespace

// The two callbacks record why they stopped the transfer, and the message is picked after Get
// returns. That tells four failures apart: a body too large, a status other than 200, a break
// after a 200 answer, and a break before one.
Result<Catalog> LoadCatalog() {
  const std::string url = provcommon::BuildArtifactURL("devcontainer/_catalog.json");
  Logf("[provision] action=load_catalog url={}", url);

  std::string body;
  // Set once a 200 has arrived: a later failure is worded as "read", an earlier one as "fetch".
  bool answered = false;
  std::optional<int> refused_status;
  httpclient::GetOptions options;
  options.timeout = kCatalogTimeout;
  options.on_response = [&](const httpclient::Response& response) -> Result<void> {
    if (response.status != 200) {
      refused_status = response.status;
      return Fail("status not 200");
    }
    answered = true;
    return {};
  };
  std::optional<Error> too_big;
  auto got = httpclient::Get(url, options, [&](std::string_view chunk) -> Result<void> {
    // Tested before the append, so body never grows past 1048576 bytes: a catalog of exactly that
    // size passes, one byte more is refused.
    if (body.size() + chunk.size() > kCatalogMaxBytes) {
      too_big = Error("read dev runtime catalog: catalog exceeds 1 MB");
      return Fail(*too_big);
    }
    body.append(chunk);
    return {};
  });
  // The recorded causes are looked at before got, since its error alone would be worded as a plain
  // read or fetch failure and lose the status or the size limit.
  if (too_big) return Fail(*too_big);
  if (refused_status) return Fail(fmt::format("fetch dev runtime catalog: status {}", *refused_status));
  if (!got) {
    return Fail(Wrap(answered ? "read dev runtime catalog" : "fetch dev runtime catalog", got.error()));
  }
  auto catalog = decodeCatalog(body);
  if (!catalog) return Fail(Wrap("parse dev runtime catalog", catalog.error()));
  Logf("[provision] action=load_catalog status=ok runtimes={}", catalog->runtimes.size());
  return catalog;
}

// For runtime "Go" and version "1.22 ", the id is compared with "go" ignoring case and the version
// with "1.22" byte for byte, so an offered "1.22.0" does not match.
Result<void> ValidateRuntimeSelection(const state::Config& config) {
  auto catalog = LoadCatalog();
  if (!catalog) return Fail(catalog.error());
  const std::string runtime = ToLower(Trim(config.runtime));
  const std::string version(Trim(config.version));
  if (runtime.empty()) return Fail("dev runtime missing");
  if (version.empty()) return Fail("dev runtime version missing");
  for (const CatalogRuntime& entry : catalog->runtimes) {
    if (!EqualFold(entry.id, runtime)) continue;
    for (const std::string& offered : entry.versions) {
      if (offered == version) {
        Logf("[provision] action=validate_runtime runtime={} version={} status=ok", runtime, version);
        return {};
      }
    }
    // The first entry with a matching id decides: a second entry with the same id is not looked
    // at.
    return Fail(fmt::format("unsupported {} version: {}", runtime, version));
  }
  return Fail(fmt::format("unsupported dev runtime: {}", runtime));
}

// Stops at the first step that fails. The ready marker is written last, so a run that fails
// earlier writes none; one left by a previous run is not removed here.
Result<void> Provision(const state::Config& config) {
  auto line = [&](std::string_view rest) {
    Logf("[provision] vmid={} type=dev runtime={} version={} {}", config.vmid, config.runtime, config.version, rest);
  };
  line("action=dev_provision status=begin");
  if (auto valid = ValidateRuntimeSelection(config); !valid) {
    line(fmt::format("action=dev_provision status=failed err={}", valid.error()));
    return valid;
  }
  if (auto ensured = EnsureDevUserEnvironment(); !ensured) {
    line(fmt::format("action=ensure_dev_user status=failed err={}", ensured.error()));
    return ensured;
  }
  const std::string runtime = ToLower(config.runtime);
  // A second list of names besides the catalog: install stays null for a runtime that the catalog
  // offers but that has no installer here, and the run ends with an error. A new runtime needs
  // both.
  Result<void> (*install)(const state::Config&) = nullptr;
  if (runtime == "go") install = go::Install;
  if (runtime == "java") install = java::Install;
  if (runtime == "node") install = node::Install;
  if (runtime == "dotnet") install = dotnet::Install;
  if (runtime == "python") install = python::Install;
  if (install == nullptr) return Fail(fmt::format("unsupported dev container runtime: {}", config.runtime));
  if (auto installed = install(config); !installed) {
    line(fmt::format("action=runtime_install status=failed err={}", installed.error()));
    return installed;
  }
  // The marker gets the lower-cased name: "Go" in the configuration is stored as "go".
  if (auto written = WriteReadyMarker(runtime); !written) {
    line(fmt::format("action=write_ready_marker status=failed err={}", written.error()));
    return Fail(Wrap("write dev ready marker", written.error()));
  }
  line("action=dev_provision status=ok");
  return {};
}

}  // namespace kvr::devcontainer
