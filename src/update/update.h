// Self-update of the agent from the artifact server's release manifest: a
// check (is the "stable" channel's version another one?), and a check that
// applies it: download, SHA-256 check, install into its own release
// directory, rollback guard, link switch, service restart. Every check leaves
// its outcome in the status file that ReadStatus reads back. A version the
// rollback guard rolled back is not applied again until the stable channel
// names another one.
//
// Thread-safety: no state in memory but the token SetEnvironmentToken sets
// at start. CheckAndUpdate is exclusive across
// threads and processes through the update lock file (a second one at once
// fails with "update already in progress"); CheckAvailable and ReadStatus may
// run at any time. Both checks block for their downloads (bounded).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"

namespace kvr {
class Secret;
}

namespace kvr::update {

// The outcome of a check. status: "noop", "available", "updated" or "error".
struct Result {
  std::string status;
  std::string current;         // the running version, normalised
  std::string target;          // the stable channel's version, normalised
  std::string error;           // why, when status is "error"
  std::string checked_at_utc;  // RFC 3339, UTC, to the second
  std::string rejected;        // the version the rollback guard rolled back, while recorded
};

// The members, "rejected" after "target"; the empty ones are left out.
void WriteResult(JsonWriter& out, const Result& result);

// Check only. Never fails: a failure is status "error" with its text.
Result CheckAvailable(std::string_view current_version);
// Check and apply; returns once the restart was requested (systemctl
// --no-block). Never fails: a failure is status "error" with its text, and
// a failure after the switch puts the links back.
Result CheckAndUpdate(std::string_view current_version);
// Reads KVR_AGENT_UPDATE_MODE and KVR_AGENT_UPDATE_INTERVAL, logs the choice
// and starts the periodic checks (the first after 10 s) on a thread of their
// own for the life of the process; returns at once.
void StartPeriodic(std::string_view current_version);
// The last status written; an empty Result when there is none or it cannot
// be read.
Result ReadStatus();

// The access token when it was given in KVR_AGENT_TOKEN (a token file's path
// reaches the rollback guard as it is): the guard needs it to ask the
// restarted agent for its version. Call once at start, before any check.
void SetEnvironmentToken(std::shared_ptr<const kvr::Secret> token);

// `kvr-agent --probe BASE_URL VERSION`: the rollback guard's check of the
// restarted agent at BASE_URL (GET /health, then GET /version, which must
// hold "version":"v" + VERSION), each bounded at 10 s and 64 KiB. The access
// token, when there is one, comes on standard input, never on the command
// line. Returns the exit status: 0 healthy, 1 unhealthy (the reason on
// standard error), 2 wrong usage. args are the arguments after --probe.
int ProbeMain(int argc, char** args);

}  // namespace kvr::update
