/*
 * Serves the mod routes: listing, installing, and switching or deleting one mod by its id. Each
 * handler first gets the stored configuration and server root from requireMinecraftGame and ends
 * at once if that carries a refusal. The routes that change mods also refuse vanilla servers and
 * hold the operation slot while they work, so a second operation gets a conflict reply. The work
 * on the mods folder is done by the mods library; the code here maps its results and errors to
 * statuses and logs each outcome.
 */
#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "handlers/handlers.h"
#include "handlers/minecraft_policy.h"
#include "handlers/reply.h"
#include "mods/mods.h"
#include "state/config.h"

namespace kvr::handlers {

namespace {

constexpr std::string_view kModsPrefix = "/game/mods/";
constexpr std::string_view kVanillaRefusal = "Vanilla servers do not support user-installed mods";

// One "[mods]" line: the configuration's vmid, type, game and variant, then
// the caller's words.
template <typename... Args>
void modsLogf(const state::Config& config, fmt::format_string<Args...> format, Args&&... args) {
  // The caller's words are formatted first and passed on as an argument, so braces inside a file
  // name or error text are not read as placeholders.
  Logf("[mods] vmid={} type={} game={} variant={} {}", config.vmid, config.container_type, config.game,
       config.variant, fmt::format(format, std::forward<Args>(args)...));
}

// Callers must test refusal before they use root: root stays empty whenever refusal is set, and
// config is also left at its default when none could be loaded.
struct MinecraftTarget {
  state::Config config;
  std::string root;
  std::optional<httpd::Response> refusal;  // set when the request ends here
};

// The stored configuration of a Minecraft game container and its server root.
MinecraftTarget requireMinecraftGame() {
  MinecraftTarget target;
  auto config = state::LoadConfig();
  if (!config) {
    target.refusal = jsonError(400, "no config loaded");
    return target;
  }
  // The type is checked before the game, so a container of another type gets 400 even if its game
  // field says "minecraft"; a game container with another game gets 501.
  if (ToLower(config->container_type) != "game") {
    target.refusal = jsonError(400, "not a game container");
  } else if (ToLower(config->game) != "minecraft") {
    target.refusal = jsonError(501, "unsupported game");
  } else {
    target.root = mods::ResolveServerRoot(*config);
  }
  // Moved out last, because the checks and ResolveServerRoot above still read it.
  target.config = std::move(*config);
  return target;
}

httpd::Response actionReply(const mods::ActionResponse& action) {
  JsonWriter out;
  mods::WriteActionResponse(out, action);
  return writeJSON(200, out.Finish(true));
}

// An empty enabled leaves the field out, as for a fresh install. The test below asks whether a
// value is present, not whether it is true, so false is still written.
httpd::Response installReply(std::string_view status, const std::string& filename, std::optional<bool> enabled) {
  JsonWriter out;
  out.BeginObject().Field("status", status).Field("fileName", filename);
  if (enabled) out.Field("enabled", *enabled);
  out.EndObject();
  return writeJSON(200, out.Finish(true));
}

// Any stat failure counts as absent, including a denied permission or a symbolic link whose target
// is gone. A directory counts as present.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

httpd::Response HandleGameMods(const httpd::Request& request) {
  if (request.method != "GET") return jsonError(405, "GET only");
  auto target = requireMinecraftGame();
  if (target.refusal) return std::move(*target.refusal);
  auto scan = mods::ScanMods(target.root);
  if (!scan) return jsonError(500, scan.error().Text());
  JsonWriter out;
  mods::WriteScanResponse(out, *scan);
  return writeJSON(200, out.Finish(true));
}

httpd::Response HandleGameModsInstall(const httpd::Request& request) {
  if (request.method != "POST") return jsonError(405, "POST only");
  auto guard = beginHandlerOperation("mod_install", false, "installing mod");
  if (guard.conflict) return std::move(*guard.conflict);
  // Built only after the conflict check, since a conflict carries no release function. It lives
  // until the handler returns, so the slot covers the lookup and the install on every return path
  // below.
  state::SlotRelease release(std::move(guard.release));

  auto target = requireMinecraftGame();
  if (target.refusal) return std::move(*target.refusal);
  const state::Config& config = target.config;
  if (isVanillaModLocked(config)) {
    modsLogf(config, "enforcement=vanilla user_mods_blocked=true action=install status=denied");
    return jsonError(403, kVanillaRefusal);
  }

  mods::InstallRequest req;
  JsonFields fields;
  fields.Bind("source", req.source).Bind("mod_id", req.mod_id).Bind("version", req.version);
  fields.Bind("artifact_url", req.artifact_url).Bind("artifact_hash", req.artifact_hash);
  fields.Bind("download_url", req.download_url).Bind("filename", req.filename);
  fields.Bind("sha512", req.sha512).Bind("sha1", req.sha1);
  // Decode fills req through the bindings above, so it must run before the file name is worked out
  // from req.
  if (!fields.Decode(request.body)) return jsonError(400, "invalid json");

  // The name the install would use. Only a plain file name is looked up: a
  // blank or a path would find the mods folder itself or a file outside it.
  const std::string filename = ToLower(Trim(req.source)) == "modrinth" ? std::string(Trim(req.filename))
                                                                        : mods::SafeInstallFilename(req);
  if (!filename.empty() && filename.find('/') == std::string::npos && filename != "." && filename != "..") {
    const std::string path = JoinPath(JoinPath(target.root, "mods"), filename);
    // The enabled name is tried first. With "a.jar" the lookup tests mods/a.jar, then
    // mods/a.jar.disabled; if only the second exists, the reply says enabled=false, and if both
    // exist, enabled=true.
    for (bool enabled : {true, false}) {
      if (!exists(enabled ? path : path + ".disabled")) continue;
      modsLogf(config, "action=install mod_id={} source={} filename={} status=already_installed enabled={}",
               req.mod_id, req.source, filename, enabled);
      return installReply("already-installed", filename, enabled);
    }
  }

  // Reached also when the name was blank or held a path, as the lookup was skipped then;
  // InstallCurated's own error decides the reply in that case.
  auto installed = mods::InstallCurated(target.root, req);
  if (!installed) {
    modsLogf(config, "action=install mod_id={} source={} status=failed err={}", req.mod_id, req.source,
             installed.error().Text());
    return jsonError(400, installed.error().Text());
  }
  modsLogf(config, "action=install mod_id={} source={} filename={} status=ok", req.mod_id, req.source,
           filename);
  return installReply("installed", filename, std::nullopt);
}

httpd::Response HandleGameModByID(const httpd::Request& request) {
  auto target = requireMinecraftGame();
  if (target.refusal) return std::move(*target.refusal);
  const state::Config& config = target.config;
  // Checked before the method and the id, so on a vanilla server every request to this route gets
  // 403, even one with an invalid id or an unsupported method.
  if (isVanillaModLocked(config)) {
    modsLogf(config, "enforcement=vanilla user_mods_blocked=true action={} status=denied",
             ToLower(request.method));
    return jsonError(403, kVanillaRefusal);
  }
  std::string_view path = request.path;
  // A path without the prefix gives an empty id, which the next check refuses. "/game/mods/abc"
  // gives "abc", while "/game/mods/abc/x" gives "abc/x" and is refused for its slash.
  std::string id(path.starts_with(kModsPrefix) ? path.substr(kModsPrefix.size()) : std::string_view{});
  if (id.empty() || id.find('/') != std::string::npos || !mods::IsValidModID(id)) {
    return jsonError(400, "invalid mod_id");
  }

  if (request.method == "PATCH") {
    // The slot is taken only once the id has passed, so a malformed request never occupies it.
    auto guard = beginHandlerOperation("mod_update", false, "updating mod");
    if (guard.conflict) return std::move(*guard.conflict);
    state::SlotRelease release(std::move(guard.release));
    bool enabled = false;
    JsonFields fields;
    fields.Bind("enabled", enabled);
    if (!fields.Decode(request.body)) return jsonError(400, "invalid json");
    auto changed = mods::SetEnabled(target.root, id, enabled);
    if (!changed) {
      modsLogf(config, "action=set_enabled mod_id={} enabled={} status=failed err={}", id, enabled,
               changed.error().Text());
      // Only a missing mod becomes 404; any other failure is a 400 with the library's own text.
      // The log line above keeps the original error in both cases.
      if (Is(changed.error(), ErrorKind::NotExist)) return jsonError(404, "mod not found");
      return jsonError(400, changed.error().Text());
    }
    modsLogf(config, "action=set_enabled mod_id={} enabled={} status=ok", id, enabled);
    return actionReply(*changed);
  }
  if (request.method == "DELETE") {
    auto guard = beginHandlerOperation("mod_delete", false, "deleting mod");
    if (guard.conflict) return std::move(*guard.conflict);
    // Scoped to this branch: the slot is held through the deletion, the log line and the building
    // of the reply.
    state::SlotRelease release(std::move(guard.release));
    auto deleted = mods::DeleteMod(target.root, id);
    if (!deleted) {
      modsLogf(config, "action=delete mod_id={} status=failed err={}", id, deleted.error().Text());
      if (Is(deleted.error(), ErrorKind::NotExist)) return jsonError(404, "mod not found");
      return jsonError(400, deleted.error().Text());
    }
    modsLogf(config, "action=delete mod_id={} status=ok", id);
    return actionReply(*deleted);
  }
  return jsonError(405, "PATCH or DELETE only");
}

}  // namespace kvr::handlers
