/*
 * Installs or updates a game server by running SteamCMD as a child process and waiting for it. The
 * public Install functions differ only in app id and name; installApp creates the directory,
 * builds the arguments and passes them to RunSteamCMD, which checks that the program exists before
 * starting it.
 */
#include <sys/stat.h>

#include <cerrno>

#include "core/fs.h"
#include "core/spawn.h"
#include "core/text.h"
#include "provcommon/provcommon.h"
#include "steam/steam.h"

namespace kvr::steam {

Result<void> EnsureSteamCMD() {
  struct stat st {};
  // Any stat failure is reported as missing, including a parent directory that cannot be searched.
  if (::stat(std::string(kSteamCmd).c_str(), &st) != 0) return Fail(Errorf("steamcmd not found at {}", kSteamCmd));
  return {};
}

std::string GameDir(const state::Config& config) { return provcommon::ServerDir(config); }

Result<std::string> EnsureGameDir(const state::Config& config) {
  std::string dir = GameDir(config);
  if (auto made = MkdirAll(dir, 0755); !made) return Fail(Wrap("mkdir game dir", made.error()));
  return dir;
}

std::string SteamLoginArgs(const state::Config& config) {
  const std::string_view user = Trim(config.steam_user);
  // Without a user the password and code are ignored. User " bob ", password "pw" and code "A1"
  // give "bob pw A1".
  if (user.empty()) return "anonymous";
  std::string login(user);
  for (std::string_view part : {Trim(config.steam_pass), Trim(config.steam_auth)}) {
    if (part.empty()) continue;
    login += ' ';
    login += part;
  }
  return login;
}

Result<void> RunSteamCMD(const std::vector<std::string>& args) {
  if (auto found = EnsureSteamCMD(); !found) return found;
  ProcessSpec spec{.argv = {std::string(kSteamCmd)}};
  // The program path stays first as argv[0]; the arguments follow unsplit, so one containing a
  // blank remains a single argument.
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdout_fd = STDOUT_FILENO;
  spec.stderr_fd = STDERR_FILENO;
  auto child = Start(spec);
  if (!child) return Fail(child.error());
  auto status = child->Wait();
  if (!status) return Fail(status.error());
  // Wait succeeding only means the exit status was obtained; a non-zero exit becomes an error
  // here.
  if (!status->Success()) return Fail(ExitStatusText(*status));
  return {};
}

namespace {

Result<void> installApp(const state::Config& config, std::string_view app_id, std::string_view game) {
  auto dir = EnsureGameDir(config);
  if (!dir) return Fail(dir.error());
  // Only the login is split: a password with a blank arrives as two words, as
  // SteamCMD's own command line would take it; a directory with one stays whole.
  const std::string login = SteamLoginArgs(config);
  std::vector<std::string> args = {"+login"};
  // The words are copied into args. For an anonymous login the list starts "+login", "anonymous".
  for (std::string_view word : SplitFields(login)) args.emplace_back(word);
  args.insert(args.end(), {"+force_install_dir", *dir, "+app_update", std::string(app_id), "validate", "+quit"});
  // The wrap adds only the game's name, because the arguments may hold the password.
  if (auto ran = RunSteamCMD(args); !ran) return Fail(Wrap(fmt::format("{} install failed", game), ran.error()));
  return {};
}

}  // namespace

Result<void> InstallProjectZomboid(const state::Config& config) {
  return installApp(config, "380870", "project zomboid");
}
Result<void> InstallRust(const state::Config& config) { return installApp(config, "258550", "rust"); }
Result<void> InstallTerraria(const state::Config& config) { return installApp(config, "105600", "terraria"); }
Result<void> InstallValheim(const state::Config& config) { return installApp(config, "896660", "valheim"); }

}  // namespace kvr::steam
