/*
 * Builds the agent's route table. NewMux fills one Router, pairing each path with a handler and,
 * where the defaults do not fit, with options for the thread it runs on, the form of its errors,
 * its body limit and its token and origin checks. Apart from the liveness reply, the handlers come
 * from the included headers; those in the handlers namespace share one error writer.
 */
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
  // The service routes write every error as JSON, so their 401 is JSON too.
  constexpr httpd::Router::RouteOptions kService{.error_reply = handlers::ErrorReply};
  auto mux = std::make_shared<httpd::Router>();
  mux->Handle("/config", handleConfig);
  mux->Handle("/start", handleStart);
  mux->Handle("/stop", handleStop);
  mux->Handle("/restart", handleRestart);
  // Polled by the control plane in every container: answered on the io thread.
  mux->Handle("/status", handleStatus, httpd::Router::Dispatch::Inline);
  // Also runs on the io thread, so the handler must return quickly or other connections wait.
  mux->Handle("/ready", handleReady, httpd::Router::Dispatch::Inline);
  mux->Handle("/console/command", handleSendCommand);
  mux->Handle("/agent/update", handleAgentUpdate);
  mux->Handle("/agent/update/status", handleAgentUpdateStatus);
  mux->Handle("/version", handleVersion);
  mux->Handle("/game/players", handleGamePlayers);
  mux->Handle("/game/backups", handlers::HandleGameBackups, kService);
  mux->Handle("/game/backups/restore", handlers::HandleGameBackupRestore, kService);
  mux->Handle("/game/backups/", handlers::HandleGameBackupByID, kService);
  mux->Handle("/game/files/list", handlers::HandleGameFilesList, kService);
  // These options stand in place of kService as a whole, so error_reply has to be repeated beside
  // the body bound and streaming.
  mux->Handle("/game/files", handlers::HandleGameFilesRoot,
              {.max_body_bytes = handlers::kFilesWriteBodyBound, .stream_body = true,
               .error_reply = handlers::ErrorReply});
  mux->Handle("/game/files/revert", handlers::HandleGameFilesRevert, kService);
  mux->Handle("/game/files/upload", handlers::HandleGameFilesUpload,
              {.max_body_bytes = handlers::kFilesUploadBodyBound, .stream_body = true,
               .error_reply = handlers::ErrorReply});
  mux->Handle("/game/files/stat", handlers::HandleGameFilesStat, kService);
  mux->Handle("/game/files/read", handlers::HandleGameFilesRead, kService);
  mux->Handle("/game/files/download", handlers::HandleGameFilesDownload, kService);
  mux->Handle("/game/mods", handlers::HandleGameMods, kService);
  mux->Handle("/game/mods/install", handlers::HandleGameModsInstall, kService);
  mux->Handle("/game/mods/", handlers::HandleGameModByID, kService);
  mux->Handle("/metrics", handlers::HandleMetrics, kService);
  mux->Handle("/metrics/process", handlers::HandleProcessMetrics, kService);
  // The one route with the origin check turned on; it sets no error_reply, so its errors keep the
  // router's default form.
  mux->Handle("/console/stream", handleConsoleStream, {.check_origin = true});
  mux->Handle("/dev/codeserver/start", handleCodeServerStart);
  mux->Handle("/dev/codeserver/stop", handleCodeServerStop);
  mux->Handle("/dev/codeserver/restart", handleCodeServerRestart);
  // The one route that waives the token, so a probe can check liveness without credentials.
  mux->Handle("/health", handleHealth, {.dispatch = httpd::Router::Dispatch::Inline, .requires_token = false});
  Log("[agent] routes registered");
  // Callers get the router as const, so every Handle call has to come before this.
  return mux;
}

}  // namespace kvr::agenthttp
