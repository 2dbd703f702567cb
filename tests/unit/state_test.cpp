// Runs inside the sandbox: it writes the real configuration path.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/log.h"
#include "state/config.h"
#include "state/state.h"
#include "support/log_capture.h"

namespace kvr::state {
namespace {

namespace fs = std::filesystem;

using kvr::testing::LogCapture;

// Checks the stored configuration (marshalling, parsing, saving, loading) and the process-wide
// agent state: transitions, crash records, readiness and the single operation slot. Each test
// starts from SetUp, which deletes the configuration directory and resets the shared state,
// because both outlast a single test. A test that writes the configuration file directly therefore
// has to create the directory first, while SaveConfig manages without. State log lines carry the
// vmid once a configuration is saved, so the moment a test calls SaveConfig decides which text it
// must expect.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kConfigDir);
    ResetForTest();
  }
};

Config configWithVmid(int64_t vmid) {
  Config c;
  c.vmid = vmid;
  return c;
}

// Fills every key that MarshalConfig may leave out, so a key missing from its output cannot be
// explained by an empty field.
Config fullConfig() {
  Config c;
  c.vmid = 5001;
  c.container_ip = "10.0.0.5";
  c.container_type = "game";
  c.runtime = "fabric";
  c.internal_profile = "vanilla-fabric";
  c.version = "1.20.1";
  c.addons = {"codeserver"};
  c.enable_code_server = true;
  c.game = "minecraft";
  c.variant = "paper";
  c.world = "a<b>&c";
  c.ports = std::vector<int64_t>{25565, 25575};
  c.artifact_path = "minecraft/paper/1.20.1/server.jar";
  c.java_path = "java/17.tar.gz";
  c.memory_mb = 4096;
  c.steam_user = "u";
  c.steam_pass = "p";
  c.steam_auth = "a";
  c.admin_user = "admin";
  c.admin_pass = "secret";
  c.sleep_after_seconds = 600;
  c.sleep_motd = "Zzz";
  return c;
}

// Compares the whole text, which makes key order, the two-space indent and the missing final
// newline part of the contract.
TEST_F(StateTest, MarshalConfigWritesEveryKeyInDeclaredOrder) {
  EXPECT_EQ(MarshalConfig(fullConfig()),
            "{\n"
            "  \"vmid\": 5001,\n"
            "  \"container_ip\": \"10.0.0.5\",\n"
            "  \"container_type\": \"game\",\n"
            "  \"runtime\": \"fabric\",\n"
            "  \"internal_profile\": \"vanilla-fabric\",\n"
            "  \"version\": \"1.20.1\",\n"
            "  \"addons\": [\n"
            "    \"codeserver\"\n"
            "  ],\n"
            "  \"enable_code_server\": true,\n"
            "  \"game\": \"minecraft\",\n"
            "  \"variant\": \"paper\",\n"
            "  \"world\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"ports\": [\n"
            "    25565,\n"
            "    25575\n"
            "  ],\n"
            "  \"artifact_path\": \"minecraft/paper/1.20.1/server.jar\",\n"
            "  \"java_path\": \"java/17.tar.gz\",\n"
            "  \"memory_mb\": 4096,\n"
            "  \"steam_user\": \"u\",\n"
            "  \"steam_pass\": \"p\",\n"
            "  \"steam_auth\": \"a\",\n"
            "  \"admin_user\": \"admin\",\n"
            "  \"admin_pass\": \"secret\",\n"
            "  \"sleep_after_seconds\": 600,\n"
            "  \"sleep_motd\": \"Zzz\"\n"
            "}");
}

// Separates the keys that vanish when empty, such as runtime or the steam fields, from those that
// stay with an empty value, such as version or memory_mb. Unset ports stay too, as null.
TEST_F(StateTest, MarshalConfigLeavesOutEmptyOptionalKeys) {
  Config c;
  c.vmid = 7;
  EXPECT_EQ(MarshalConfig(c),
            "{\n"
            "  \"vmid\": 7,\n"
            "  \"version\": \"\",\n"
            "  \"game\": \"\",\n"
            "  \"variant\": \"\",\n"
            "  \"world\": \"\",\n"
            "  \"ports\": null,\n"
            "  \"artifact_path\": \"\",\n"
            "  \"java_path\": \"\",\n"
            "  \"memory_mb\": 0\n"
            "}");
  // A list that is set but has no entries differs from an unset one: it prints [] and not null.
  c.ports = std::vector<int64_t>{};
  EXPECT_NE(MarshalConfig(c).find("\"ports\": [],"), std::string::npos);
}

TEST_F(StateTest, SaveConfigStoresMode0600AndLoadReadsItBack) {
  ASSERT_TRUE(MkdirAll(std::string(kConfigDir), 0755));
  // The file exists with mode 0644 beforehand, so the 0600 found later shows that a save does not
  // inherit the mode of the file it replaces. The umask of 0 around the save strips no bits, so
  // the mode must come from SaveConfig itself.
  ASSERT_TRUE(WriteFileAtomic(std::string(kConfigPath), "{}", 0644));
  ::umask(0);
  ASSERT_TRUE(SaveConfig(fullConfig()));
  ::umask(022);

  struct stat st {};
  ASSERT_EQ(::stat(std::string(kConfigPath).c_str(), &st), 0);
  // The mask drops the file type and keeps the setuid, setgid and sticky bits next to the
  // permissions, so a stray special bit fails too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const auto& entry : fs::directory_iterator(kConfigDir)) {
    EXPECT_EQ(entry.path().filename(), "payload.json") << "temporary file left behind";
  }
  auto text = ReadFile(std::string(kConfigPath));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, MarshalConfig(fullConfig()));

  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // Marshalling both sides compares the configurations field by field through their text.
  EXPECT_EQ(MarshalConfig(*loaded), MarshalConfig(fullConfig()));
}

TEST_F(StateTest, LoadConfigWithoutFileIsNotExist) {
  auto loaded = LoadConfig();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(Is(loaded.error(), ErrorKind::NotExist));
  EXPECT_EQ(loaded.error().Text(), "open /opt/kvr-agent/config/payload.json: no such file or directory");
}

// A missing container_type follows the first digit of the vmid: 5123 gives game and 6123 gives
// dev. With another digit the runtime decides, so 7123 is dev with "node" and game without. 0 and
// -5 give game. A stored type wins unchanged, even against the digit and in capitals.
TEST_F(StateTest, LoadConfigDefaultsTheContainerType) {
  struct Case {
    std::string name;
    std::string stored;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"5 is game", R"({"vmid": 5123})", "game"},
      {"6 is dev without runtime", R"({"vmid": 6123})", "dev"},
      {"6 is dev with runtime", R"({"vmid": 6123, "runtime": "node"})", "dev"},
      {"other digit with runtime", R"({"vmid": 7123, "runtime": "node"})", "dev"},
      {"other digit without runtime", R"({"vmid": 7123})", "game"},
      {"zero", R"({"vmid": 0})", "game"},
      {"negative", R"({"vmid": -5})", "game"},
      {"stored capitals stay", R"({"vmid": 6123, "container_type": "GAME"})", "GAME"},
      {"stored dev on a game id", R"({"vmid": 5123, "container_type": "dev"})", "dev"},
  };
  ASSERT_TRUE(MkdirAll(std::string(kConfigDir), 0755));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileAtomic(std::string(kConfigPath), c.stored, 0600));
    auto loaded = LoadConfig();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->container_type, c.want);
    // The default is never written back.
    EXPECT_EQ(*ReadFile(std::string(kConfigPath)), c.stored);
  }
}

// Keys match whatever their case and unknown keys are skipped, but a value of the wrong JSON type
// fails the whole parse: a quoted number, a fraction for an integer, a string for a bool, or a top
// level that is not an object.
TEST_F(StateTest, ParseConfigIsLenientButTyped) {
  auto parsed = ParseConfig(R"({"VMID": 5001, "Game": "minecraft", "unknown": [1], "ports": [25565]})");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->vmid, 5001);
  EXPECT_EQ(parsed->game, "minecraft");
  ASSERT_TRUE(parsed->ports);
  EXPECT_EQ(*parsed->ports, std::vector<int64_t>{25565});

  for (const char* bad : {R"({"vmid": "5001"})", R"({"game": 1})", R"({"ports": ["x"]})",
                          R"({"memory_mb": 1.5})", R"({"enable_code_server": "true"})", "[1]",
                          "not json"}) {
    SCOPED_TRACE(bad);
    auto failed = ParseConfig(bad);
    EXPECT_FALSE(failed);
  }
}

// The first call sets Idle on a state that is already Idle and must log nothing. The vmid appears
// from the second transition on, because the configuration is saved between the two.
TEST_F(StateTest, SetStateLogsTransitionsOnly) {
  LogCapture log;
  SetState(AgentState::Idle);
  SetState(AgentState::Installing);
  ASSERT_TRUE(SaveConfig(configWithVmid(5001)));
  SetState(AgentState::Idle);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"[state] idle -> installing",
                                                      "[state] vmid=5001 installing -> idle"}));
  EXPECT_EQ(GetState(), AgentState::Idle);
}

TEST_F(StateTest, RecordCrashSetsCrashedAndClearsReadiness) {
  ASSERT_TRUE(SaveConfig(configWithVmid(5001)));
  // Plants what RecordCrash has to undo: readiness with its time stamp, and the intentional-stop
  // mark. The log is captured only afterwards, so the move to Running is not among the expected
  // lines.
  SetReadyState(true, "minecraft_ping", "");
  MarkIntentionalStop();
  SetState(AgentState::Running);
  LogCapture log;
  RecordCrash(Error("exit status 1"));

  EXPECT_EQ(log.messages(), std::vector<std::string>{"[state] vmid=5001 crash recorded err=exit status 1"});
  EXPECT_EQ(GetState(), AgentState::Crashed);
  ASSERT_TRUE(GetError());
  EXPECT_EQ(GetError()->Text(), "exit status 1");
  EXPECT_EQ(GetCrashCount(), 1);
  EXPECT_FALSE(IsIntentionalStop());
  EXPECT_FALSE(GetReady());
  EXPECT_EQ(GetReadySource(), "");
  EXPECT_EQ(GetReadyError(), "exit status 1");
  // A default SystemTime stands for "not ready"; losing readiness clears the stamp and does not
  // keep the last one.
  EXPECT_EQ(GetLastReadyAt(), SystemTime{});
  ResetCrashCount();
  EXPECT_EQ(GetCrashCount(), 0);
}

TEST_F(StateTest, ReadyStateStampsOnlyWhenReady) {
  SetReadyState(true, "minecraft_ping", "");
  EXPECT_TRUE(GetReady());
  EXPECT_NE(GetLastReadyAt(), SystemTime{});
  SetReadyState(false, "minecraft_ping", "timeout");
  EXPECT_FALSE(GetReady());
  EXPECT_EQ(GetReadyError(), "timeout");
  EXPECT_EQ(GetLastReadyAt(), SystemTime{});
}

TEST_F(StateTest, LastCrashIsAnIndependentCopy) {
  CrashInfo crash;
  crash.exit_code = 1;
  crash.log_tail = {"a", "b"};
  SetLastCrash(crash);
  auto copy = GetLastCrash();
  ASSERT_TRUE(copy);
  // Changes the returned copy alone; the stored tail must still have its two lines.
  copy->log_tail.push_back("c");
  EXPECT_EQ(GetLastCrash()->log_tail.size(), 2u);
  SetLastCrash(std::nullopt);
  EXPECT_FALSE(GetLastCrash());
}

TEST_F(StateTest, OperationSlotAdmitsOneAtATime) {
  auto first = TryStartOperation("backup_create", true, "creating backup");
  ASSERT_TRUE(first.started);
  ASSERT_TRUE(first.release);
  // A refused start returns no release function and describes the operation that holds the slot,
  // down to its start time, so a caller can report what is in the way.
  auto second = TryStartOperation("stop", false, "stopping server");
  EXPECT_FALSE(second.started);
  EXPECT_FALSE(second.release);
  EXPECT_EQ(second.operation.type, "backup_create");
  EXPECT_TRUE(second.operation.maintenance);
  EXPECT_EQ(second.operation.message, "creating backup");
  EXPECT_EQ(second.operation.started_at, first.operation.started_at);

  SetOperationMessage("restoring backup archive");
  EXPECT_EQ(GetOperation().message, "restoring backup archive");
  first.release();
  EXPECT_FALSE(GetOperation().in_progress);

  // With the slot empty there is no operation to describe, so the message is dropped and cannot
  // leak into the next one.
  SetOperationMessage("ignored");
  EXPECT_EQ(GetOperation().message, "");
  EXPECT_EQ(GetOperation().started_at, SystemTime{});
}

// A release function belongs to the operation it was handed out for, not to the slot. Called late,
// it must not free the slot under a backup that has taken it since.
TEST_F(StateTest, StaleReleaseLeavesAnotherOperationAlone) {
  auto start = TryStartOperation("start", false, "starting server");
  ResetForTest();  // the slot was emptied elsewhere
  auto backup = TryStartOperation("backup_create", true, "creating backup");
  ASSERT_TRUE(backup.started);
  start.release();
  EXPECT_EQ(GetOperation().type, "backup_create");
}

TEST_F(StateTest, CompareAndSetStateChangesOnlyFromTheExpectedState) {
  LogCapture log;
  SetState(AgentState::Starting);
  EXPECT_FALSE(CompareAndSetState(AgentState::Running, AgentState::Idle));
  EXPECT_EQ(GetState(), AgentState::Starting);
  EXPECT_TRUE(CompareAndSetState(AgentState::Starting, AgentState::Running));
  EXPECT_EQ(GetState(), AgentState::Running);
  // A swap to the same state succeeds but is no transition, which is why two lines are expected
  // below and not three.
  EXPECT_TRUE(CompareAndSetState(AgentState::Running, AgentState::Running)) << "same state: no line";
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"[state] idle -> starting", "[state] starting -> running"}));
}

}  // namespace
}  // namespace kvr::state
