// The service endpoints: files, mods, backups and process metrics. Every
// reply is JSON (errors as {"error": ...}). Thread-safe: handlers keep no state
// of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "backup/backup.h"
#include "core/error.h"
#include "httpd/httpd.h"
#include "state/config.h"

namespace kvr::handlers {

// The form of these handlers' errors ({"error": message}), for the errors
// the server writes for their routes (Router::RouteOptions::error_reply).
httpd::Response ErrorReply(int status, std::string_view message);

// GET /metrics/process: 200 with the server's memory, 404 with the stopped
// process section when no server runs, 500 when reading failed.
httpd::Response HandleProcessMetrics(const httpd::Request& request);

// GET /metrics: the agent's and the server's state in the Prometheus text
// exposition format 0.0.4 (docs/api.md lists the series). Cheap enough to
// scrape often: copies of the state, /proc reads, no probe, no lock waits.
httpd::Response HandleMetrics(const httpd::Request& request);

// The file endpoints; each takes the target from the query parameter `path`
// (absent: the tree's root). GET only: /game/files/list, /game/files/stat,
// /game/files/read; /game/files/download (GET or HEAD) answers with the file
// itself. PUT /game/files writes the body to a file, DELETE removes one (else
// 405 "PUT or DELETE only"); POST /game/files/revert puts a shadow copy back;
// POST /game/files/upload stores the "file" part of a multipart body. Changes
// take the operation slot (409 while another runs).
httpd::Response HandleGameFilesList(const httpd::Request& request);
httpd::Response HandleGameFilesStat(const httpd::Request& request);
httpd::Response HandleGameFilesRead(const httpd::Request& request);
httpd::Response HandleGameFilesDownload(const httpd::Request& request);
httpd::Response HandleGameFilesRoot(const httpd::Request& request);
httpd::Response HandleGameFilesRevert(const httpd::Request& request);
httpd::Response HandleGameFilesUpload(const httpd::Request& request);

// Body bounds of the two file routes, which read their bodies as streams
// (Router::RouteOptions): /game/files takes one byte more than a write may
// hold, so that the handler answers an oversized body with its own 413;
// /game/files/upload the largest upload (250 MiB) plus room for the
// multipart framing.
inline constexpr std::uint64_t kFilesWriteBodyBound = 1024 * 1024 + 1;
inline constexpr std::uint64_t kFilesUploadBodyBound = 262144000 + 1024 * 1024;

// The mods of a Minecraft game container (docs/api.md, "Mods"). GET
// /game/mods lists them; POST /game/mods/install installs one; PATCH and
// DELETE /game/mods/<id> enable, disable or remove one. The changes hold the
// operation slot for the whole request; a vanilla server refuses them (403).
httpd::Response HandleGameMods(const httpd::Request& request);
httpd::Response HandleGameModsInstall(const httpd::Request& request);
httpd::Response HandleGameModByID(const httpd::Request& request);

// /game/backups: GET lists the backups newest first, POST makes a manual
// backup under the operation slot "backup_create"; other methods 405.
// Both answer 400/501 for a configuration that is not a Minecraft game.
httpd::Response HandleGameBackups(const httpd::Request& request);
// POST /game/backups/restore: restores the backup named by the query's `id`,
// else the JSON body's, under the slot "backup_restore". Blocks until the
// restored server is ready or the restore failed.
httpd::Response HandleGameBackupRestore(const httpd::Request& request);
// DELETE /game/backups/<id> under the slot "backup_delete"; 404 when the
// backup had neither file.
httpd::Response HandleGameBackupByID(const httpd::Request& request);

// Test seams of the backup endpoints, initialised to state::LoadConfig and
// backup::Restore.
extern std::function<Result<state::Config>()> loadBackupConfig;
extern std::function<Result<backup::RestoreResult>(const state::Config&, std::string_view)> restoreBackup;

}  // namespace kvr::handlers
