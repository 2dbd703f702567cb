#include "agenthttp/agenthttp.h"

#include "agenthttp/console.h"
#include "agenthttp/control.h"

#include "core/log.h"
#include "handlers/handlers.h"

namespace kvr::agenthttp {

namespace {

// Liveness only: reads no state, so it answers during any operation.
httpd::Response handleHealth(const httpd::Request&) {
  httpd::Response response;
  response.body = "ok";
  return response;
}

}  // namespace

std::shared_ptr<const httpd::Router> NewMux() {
  auto mux = std::make_shared<httpd::Router>();
  mux->Handle("/config", handleConfig);
  mux->Handle("/start", handleStart);
  mux->Handle("/stop", handleStop);
  mux->Handle("/restart", handleRestart);
  mux->Handle("/status", handleStatus);
  mux->Handle("/ready", handleReady);
  mux->Handle("/console/command", handleSendCommand);
  mux->Handle("/agent/update", handleAgentUpdate);
  mux->Handle("/agent/update/status", handleAgentUpdateStatus);
  mux->Handle("/version", handleVersion);
  mux->Handle("/game/players", handleGamePlayers);
  mux->Handle("/game/backups", handlers::HandleGameBackups);
  mux->Handle("/game/backups/restore", handlers::HandleGameBackupRestore);
  mux->Handle("/game/backups/", handlers::HandleGameBackupByID);
  mux->Handle("/game/files/list", handlers::HandleGameFilesList);
  mux->Handle("/game/files", handlers::HandleGameFilesRoot,
              {.max_body_bytes = handlers::kFilesWriteBodyBound, .stream_body = true});
  mux->Handle("/game/files/revert", handlers::HandleGameFilesRevert);
  mux->Handle("/game/files/upload", handlers::HandleGameFilesUpload,
              {.max_body_bytes = handlers::kFilesUploadBodyBound, .stream_body = true});
  mux->Handle("/game/files/stat", handlers::HandleGameFilesStat);
  mux->Handle("/game/files/read", handlers::HandleGameFilesRead);
  mux->Handle("/game/files/download", handlers::HandleGameFilesDownload);
  mux->Handle("/game/mods", handlers::HandleGameMods);
  mux->Handle("/game/mods/install", handlers::HandleGameModsInstall);
  mux->Handle("/game/mods/", handlers::HandleGameModByID);
  mux->Handle("/metrics", handlers::HandleMetrics);
  mux->Handle("/metrics/process", handlers::HandleProcessMetrics);
  mux->Handle("/console/stream", handleConsoleStream);
  mux->Handle("/dev/codeserver/start", handleCodeServerStart);
  mux->Handle("/dev/codeserver/stop", handleCodeServerStop);
  mux->Handle("/dev/codeserver/restart", handleCodeServerRestart);
  mux->Handle("/health", handleHealth, httpd::Router::Dispatch::Inline);
  Log("[agent] routes registered");
  return mux;
}

}  // namespace kvr::agenthttp
