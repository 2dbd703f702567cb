// The backup endpoints: list and create, restore, delete. Create, restore and
// delete hold the operation slot for their whole run; the list takes none.

#include <optional>
#include <string>

#include "backup/backup.h"
#include "core/json.h"
#include "core/text.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "state/config.h"

namespace kvr::handlers {

// Loading the configuration and restoring go through these variables, while List, Create and
// Delete of the backup module are called directly. Because requireBackupConfig is the one place
// that calls loadBackupConfig, replacing it affects list, create, restore and delete alike.
std::function<Result<state::Config>()> loadBackupConfig = state::LoadConfig;
std::function<Result<backup::RestoreResult>(const state::Config&, std::string_view)> restoreBackup = backup::Restore;

namespace {

constexpr std::string_view kByIDPrefix = "/game/backups/";

// Runs the release of an operation on every way out of a handler.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(state::ReleaseFn release) : release_(std::move(release)) {}
  // Calls release_ without testing it, so an instance is made only after the conflict branch of a
  // handler has returned.
  ~ReleaseOnExit() { release_(); }
  // A copy would release the same operation twice, once for each destructor.
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  state::ReleaseFn release_;
};

// The configuration when backups apply to it; otherwise the refusal to send.
struct BackupConfig {
  // Exactly one of the two members is set. Callers test refusal first and may then dereference
  // config without a further check.
  std::optional<state::Config> config;
  std::optional<httpd::Response> refusal;
};

// The first failing test decides the reply: a container of another type gets 400 even if its game
// would not fit either, and a game container with a game other than minecraft gets 501. Letter
// case is ignored in both comparisons.
BackupConfig requireBackupConfig() {
  auto config = loadBackupConfig();
  if (!config) return {std::nullopt, jsonError(400, "no config loaded")};
  if (!EqualFold(config->container_type, "game")) return {std::nullopt, jsonError(400, "not a game container")};
  if (!EqualFold(config->game, "minecraft")) {
    return {std::nullopt, jsonError(501, "backups are only implemented for minecraft")};
  }
  return {std::move(*config), std::nullopt};
}

// Writes a whole object, so it can stand as an array element, as a member's value after Key, or as
// the entire reply.
void writeManifest(JsonWriter& out, const backup::Manifest& manifest) {
  out.BeginObject();
  backup::WriteManifestMembers(out, manifest);
  out.EndObject();
}

httpd::Response handleGameBackupsList() {
  auto gate = requireBackupConfig();
  if (gate.refusal) return std::move(*gate.refusal);
  auto list = backup::List();
  if (!list) return jsonError(500, list.error().Text());
  JsonWriter out;
  out.BeginObject().Key("backups").BeginArray();
  // Keeps the order that List returned; with no backups the reply holds an empty array, not an
  // error.
  for (const auto& manifest : *list) writeManifest(out, manifest);
  out.EndArray().EndObject();
  return writeJSON(200, out.Finish(true));
}

httpd::Response handleGameBackupCreate() {
  auto guard = beginHandlerOperation("backup_create", true, "creating backup");
  if (guard.conflict) return std::move(*guard.conflict);
  // Declared before gate and manifest, so it is destroyed after them: the operation ends only once
  // the backup is made and the reply is built, also on the early returns below.
  ReleaseOnExit release(std::move(guard.release));
  auto gate = requireBackupConfig();
  if (gate.refusal) return std::move(*gate.refusal);
  auto manifest = backup::Create(*gate.config);
  if (!manifest) return jsonError(500, manifest.error().Text());
  JsonWriter out;
  writeManifest(out, *manifest);
  return writeJSON(200, out.Finish(true));
}

// The id of a restore: the query's first "id", else the JSON body's.
std::string restoreID(const httpd::Request& request) {
  // A query id counts only if something is left after trimming; a blank one falls through to the
  // body instead of being refused.
  if (auto query = request.QueryValue("id")) {
    std::string id(Trim(*query));
    if (!id.empty()) return id;
  }
  std::string id;
  JsonFields fields;
  fields.Bind("id", id);
  // A body that cannot be decoded yields an empty id, so the caller answers it like a missing one,
  // with "backup id required".
  if (!fields.Decode(request.body)) return {};
  return std::string(Trim(id));
}

}  // namespace

httpd::Response HandleGameBackups(const httpd::Request& request) {
  if (request.method == "GET") return handleGameBackupsList();
  if (request.method == "POST") return handleGameBackupCreate();
  return jsonError(405, "GET or POST only");
}

httpd::Response HandleGameBackupRestore(const httpd::Request& request) {
  if (request.method != "POST") return jsonError(405, "POST only");
  auto guard = beginHandlerOperation("backup_restore", true, "restoring backup");
  if (guard.conflict) return std::move(*guard.conflict);
  ReleaseOnExit release(std::move(guard.release));
  auto gate = requireBackupConfig();
  if (gate.refusal) return std::move(*gate.refusal);
  const std::string id = restoreID(request);
  // Tested after the configuration, so a request lacking both an id and a loaded configuration is
  // told "no config loaded".
  if (id.empty()) return jsonError(400, "backup id required");
  auto result = restoreBackup(*gate.config, id);
  if (!result) return jsonError(500, result.error().Text());
  JsonWriter out;
  out.BeginObject();
  out.Key("backup");
  writeManifest(out, result->backup);
  out.Key("checkpoint");
  writeManifest(out, result->checkpoint);
  out.Field("restored", true);
  out.EndObject();
  return writeJSON(200, out.Finish(true));
}

httpd::Response HandleGameBackupByID(const httpd::Request& request) {
  if (request.method != "DELETE") return jsonError(405, "DELETE only");
  auto guard = beginHandlerOperation("backup_delete", true, "deleting backup");
  if (guard.conflict) return std::move(*guard.conflict);
  ReleaseOnExit release(std::move(guard.release));
  auto gate = requireBackupConfig();
  if (gate.refusal) return std::move(*gate.refusal);
  std::string_view rest = request.path;
  // Reduces the path to the bare id: "/game/backups/abc/" becomes "abc/" here and "abc" after the
  // slashes at both ends are dropped.
  if (rest.starts_with(kByIDPrefix)) rest.remove_prefix(kByIDPrefix.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  const std::string id(Trim(rest));
  // A slash still present lies inside the id, as in "a/b", and is refused, so Delete receives a
  // single path segment.
  if (id.empty() || id.find('/') != std::string::npos) return jsonError(400, "backup id required");
  if (auto r = backup::Delete(id); !r) {
    // A missing backup is told apart by the kind of the error; other failures of Delete answer 400
    // with their own text.
    if (Is(r.error(), ErrorKind::NotExist)) return jsonError(404, "backup not found");
    return jsonError(400, r.error().Text());
  }
  JsonWriter out;
  out.BeginObject().Field("deleted", true).Field("id", id).EndObject();
  return writeJSON(200, out.Finish(true));
}

}  // namespace kvr::handlers
