// SteamCMD installs against a fake SteamCMD that records its argument vector.
// Runs in the sandbox: the fake sits at the fixed /opt/kvr/steamcmd path.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provision/provision.h"
#include "steam/steam.h"
#include "support/log_capture.h"

namespace kvr::steam {
namespace {

namespace fs = std::filesystem;

// The file lies outside /opt/kvr, so SetUp has to remove it separately; otherwise a vector left by
// an earlier test could pass for a new one.
constexpr const char* kArgsFile = "/tmp/steamcmd-args";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class SteamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all("/opt/kvr");
    fs::remove(kArgsFile);
  }
  void TearDown() override { fs::remove_all("/opt/kvr"); }

  // A SteamCMD that records each argument NUL-terminated and exits `status`.
  static void installFakeSteamCmd(int status = 0) {
    fs::create_directories(fs::path(kSteamCmd).parent_path());
    // The shell's printf repeats its format for every argument, so an argument holding blanks
    // stays one entry. The `>` truncates, so the file describes the latest run alone. The
    // temporary stream closes at the end of the statement, before anything executes the script.
    std::ofstream(std::string(kSteamCmd)) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > " << kArgsFile << "\nexit " << status
                                          << "\n";
    fs::permissions(std::string(kSteamCmd), fs::perms(0755));
  }

  static std::vector<std::string> recordedArgs() {
    std::vector<std::string> args;
    std::string all = slurp(kArgsFile);
    // Every NUL closes one argument: "+login\0anonymous\0" gives two entries. Bytes after the last
    // NUL would be dropped, and a missing file gives an empty vector.
    for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(all.substr(start, end - start));
    }
    return args;
  }

  static state::Config config(std::string game, std::string world = "world") {
    state::Config c;
    c.vmid = 7001;
    c.container_type = "game";
    c.game = std::move(game);
    c.variant = "default";
    c.world = std::move(world);
    return c;
  }
};

// The user name decides: blank after trimming, it gives "anonymous" and the other two fields are
// ignored. Otherwise the trimmed, non-blank fields are joined by single blanks. A blank inside the
// password survives, so " p w " adds two words to the line.
TEST_F(SteamTest, LoginWords) {
  struct Case {
    std::string name, user, pass, code, want;
  };
  const Case cases[] = {
      {"no user is anonymous", "", "secret", "123", "anonymous"},
      {"blank user is anonymous", "  ", "secret", "", "anonymous"},
      {"user only", " gabe ", "", "", "gabe"},
      {"code without password", "gabe", "  ", "ABCDE", "gabe ABCDE"},
      {"all three trimmed", "gabe", " p w ", " ABCDE ", "gabe p w ABCDE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::Config cfg;
    cfg.steam_user = c.user;
    cfg.steam_pass = c.pass;
    cfg.steam_auth = c.code;
    EXPECT_EQ(SteamLoginArgs(cfg), c.want);
  }
}

TEST_F(SteamTest, EachGameRunsOneSessionWithTheExactVector) {
  installFakeSteamCmd();
  struct Case {
    std::string game;
    Result<void> (*install)(const state::Config&);
    std::string app;
  };
  const Case cases[] = {{"projectzomboid", InstallProjectZomboid, "380870"},
                        {"rust", InstallRust, "258550"},
                        {"terraria", InstallTerraria, "105600"},
                        {"valheim", InstallValheim, "896660"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.game);
    auto result = c.install(config(c.game));
    ASSERT_TRUE(result) << result.error().Text();
    const std::string dir = "/opt/kvr/" + c.game + "/default/world";
    EXPECT_TRUE(fs::is_directory(dir));
    // The comparison covers the whole vector, so a missing, extra or reordered word fails it.
    EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"+login", "anonymous", "+force_install_dir", dir,
                                                        "+app_update", c.app, "validate", "+quit"}));
  }
}

TEST_F(SteamTest, OnlyTheLoginIsSplitAndNothingOfItIsLogged) {
  installFakeSteamCmd();
  // The world name holds a blank just as the password does. The password must reach SteamCMD as
  // two arguments, while the install directory must stay one.
  state::Config cfg = config("valheim", "my world");
  cfg.steam_user = "gabe";
  cfg.steam_pass = "open sesame";
  cfg.steam_auth = "X7Q2P";
  testing::LogCapture log;
  auto result = InstallValheim(cfg);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(recordedArgs(),
            (std::vector<std::string>{"+login", "gabe", "open", "sesame", "X7Q2P", "+force_install_dir",
                                      "/opt/kvr/valheim/default/my world", "+app_update", "896660", "validate",
                                      "+quit"}));
  for (const std::string& line : log.messages()) {
    EXPECT_EQ(line.find("sesame"), std::string::npos) << line;
    EXPECT_EQ(line.find("X7Q2P"), std::string::npos) << line;
  }
}

TEST_F(SteamTest, FailuresAreWrappedWithTheGame) {
  // SetUp removed /opt/kvr and no fake is installed yet, so this install gets as far as its
  // directory and then finds no SteamCMD.
  auto missing = InstallRust(config("rust"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "rust install failed: steamcmd not found at /opt/kvr/steamcmd/steamcmd.sh");
  EXPECT_TRUE(fs::is_directory("/opt/kvr/rust/default/world")) << "the directory comes first";

  // The fake's exit status has to surface in the error text. The prefix spells the game as two
  // words, although the configuration writes it as one.
  installFakeSteamCmd(8);
  auto failed = InstallProjectZomboid(config("projectzomboid"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "project zomboid install failed: exit status 8");
}

TEST_F(SteamTest, DispatchChecksSteamCmdFirstThenWritesTheStartScript) {
  // The capital is deliberate: the paths checked below are lower case, so the name must be
  // normalised before both the dispatch and the directory.
  state::Config cfg = config("Valheim");
  auto missing = provision::ProvisionAll(cfg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "steamcmd install failed: steamcmd not found at /opt/kvr/steamcmd/steamcmd.sh");
  EXPECT_FALSE(fs::exists("/opt/kvr/valheim")) << "nothing is created before SteamCMD is known";

  installFakeSteamCmd();
  // The port comes back at the end of the expected start script, as `-port 2500`.
  cfg.ports = std::vector<int64_t>{2500};
  auto done = provision::ProvisionAll(cfg);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(slurp("/opt/kvr/valheim/default/world/start.sh"),
            "#!/bin/bash\ncd '/opt/kvr/valheim/default/world'\n"
            "exec ./valheim_server.x86_64 -nographics -batchmode -port 2500\n");
}

}  // namespace
}  // namespace kvr::steam
