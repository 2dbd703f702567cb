// The service endpoints: files, mods, backups and process metrics. Every
// reply is JSON (errors as {"error": ...}). Thread-safe: handlers keep no state
// of their own.
#pragma once

#include "httpd/httpd.h"

namespace kvr::handlers {

// GET /metrics/process: 200 with the server's memory, 404 with the stopped
// process section when no server runs, 500 when reading failed.
httpd::Response HandleProcessMetrics(const httpd::Request& request);

// GET /metrics: the agent's and the server's state in the Prometheus text
// exposition format 0.0.4 (docs/api.md lists the series). Cheap enough to
// scrape often: copies of the state, /proc reads, no probe, no lock waits.
httpd::Response HandleMetrics(const httpd::Request& request);

// The file endpoints; each takes the target from the query parameter `path`
// (absent: the tree's root). GET only: /game/files/list, /game/files/stat,
// /game/files/read. PUT /game/files writes the body to a file, DELETE removes
// one (else 405 "PUT or DELETE only"); POST /game/files/revert puts a shadow
// copy back. Changes take the operation slot (409 while another runs).
httpd::Response HandleGameFilesList(const httpd::Request& request);
httpd::Response HandleGameFilesStat(const httpd::Request& request);
httpd::Response HandleGameFilesRead(const httpd::Request& request);
httpd::Response HandleGameFilesRoot(const httpd::Request& request);
httpd::Response HandleGameFilesRevert(const httpd::Request& request);

// The mods of a Minecraft game container (docs/api.md, "Mods"). GET
// /game/mods lists them; POST /game/mods/install installs one; PATCH and
// DELETE /game/mods/<id> enable, disable or remove one. The changes hold the
// operation slot for the whole request; a vanilla server refuses them (403).
httpd::Response HandleGameMods(const httpd::Request& request);
httpd::Response HandleGameModsInstall(const httpd::Request& request);
httpd::Response HandleGameModByID(const httpd::Request& request);

}  // namespace kvr::handlers
