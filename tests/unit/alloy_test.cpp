// The collector labels. Runs in the sandbox: it writes the sandbox's own
// /etc/alloy, puts a fake systemctl first on PATH, listens on its loopback's
// port 12345 in the service's place, and adds addresses to a dummy interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloy/alloy.h"
#include "alloy/internal.h"
#include "core/fs.h"
#include "support/log_capture.h"

namespace kvr::alloy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The text expected for gameLabels(), also spliced into whole files by later tests. Names are
// padded to the width of "collector" so that the equals signs line up, and the block ends with its
// own newline, which the splicing tests depend on.
const std::string kBlock =
    "  external_labels = {\n"
    "    job       = \"integrations/unix\",\n"
    "    instance  = \"10.0.0.5:12345\",\n"
    "    collector = \"alloy\",\n"
    "    role      = \"game-container\",\n"
    "    vmid      = \"5001\",\n"
    "  }\n";

// A configuration that passes every check in Labels. Its values reappear in kBlock and in the
// expected log lines, so a change here has to be made there too; tests that need another case
// alter one field of a copy.
state::Config gameConfig() {
  state::Config config;
  config.vmid = 5001;
  config.container_type = "game";
  config.container_ip = "10.0.0.5";
  return config;
}

// Dereferences the result unchecked, which holds only as long as gameConfig() stays acceptable to
// Labels.
LabelMap gameLabels() { return *Labels(gameConfig()); }

TEST(AlloyBlock, RendersInFixedOrderWithEscapes) {
  EXPECT_EQ(RenderExternalLabelsBlock(gameLabels()), kBlock);
  // The input names vmid first, yet job is rendered first: the order is the renderer's own. A name
  // outside its fixed list ("other") is dropped, absent ones leave no line, and the padding stays
  // the same even without "collector".
  EXPECT_EQ(RenderExternalLabelsBlock({{"vmid", "7"}, {"job", "a\"b\\c"}, {"other", "x"}}),
            "  external_labels = {\n"
            "    job       = \"a\\\"b\\\\c\",\n"
            "    vmid      = \"7\",\n"
            "  }\n");
  // No labels still give a complete, empty block rather than an empty string.
  EXPECT_EQ(RenderExternalLabelsBlock({}), "  external_labels = {\n  }\n");
}

// Collector configurations as operators write them; everything around the
// block must come back byte for byte.
TEST(AlloyBlock, ReplacesTheOneBlockOfRealConfigurations) {
  // The input is before + block + after, and the expected output is before + kBlock + after, so
  // each case states exactly where the replaced range starts and ends.
  struct Case {
    std::string name;
    std::string before;
    std::string block;  // the text that the rendered block replaces
    std::string after;
  };
  // The range takes in the blanks before the keyword, even after other text on the line, and the
  // newline when it directly follows the closing brace. With " // managed" after the brace, the
  // range ends at the brace. Braces inside strings, comments and backquoted raw strings must not
  // count: in "C:\\\\" the file holds two backslashes, so the quote after them does end the
  // string.
  const std::vector<Case> cases = {
      {"one line, indented by four",
       "prometheus.remote_write \"default\" {\n"
       "  endpoint {\n"
       "    url = \"https://push.example/api/v1/push\"\n"
       "  }\n",
       "    external_labels = { vmid = \"1\" }\n", "}\n"},
      {"nested blocks, braces and escaped quotes in strings",
       "// Collector configuration of this container.\n"
       "prometheus.exporter.unix \"node\" {\n"
       "  disable_collectors = [\"ipvs\", \"btrfs\"]\n"
       "}\n\n"
       "prometheus.remote_write \"default\" {\n"
       "  endpoint {\n"
       "    url = \"https://push.example/api/v1/push\"\n"
       "    basic_auth {\n"
       "      username = \"tenant-{42}\"\n"
       "      password = \"p\\\"}{ass\"\n"
       "    }\n"
       "  }\n",
       "  external_labels = {\n"
       "    cluster = \"eu-{1}\",\n"
       "    note    = \"quote \\\" and } brace\",\n"
       "    path    = \"C:\\\\\",\n"
       "    nested  = { a = { b = \"}\" } },\n"
       "  }\n",
       "  wal {\n"
       "    truncate_frequency = \"2h\"\n"
       "  }\n"
       "}\n"},
      {"comments and raw strings inside the block",
       "prometheus.remote_write \"default\" {\n",
       "\texternal_labels = {\n"
       "    // was: vmid = \"1\" }  (the old \"pool)\n"
       "    /* role = \"x\" { */\n"
       "    regex = `{.*\"`,\n"
       "  }\n",
       "}\n"},
      {"after other text on its line", "remote {", " \t external_labels = { a = \"b\" }", " }\n"},
      {"at the end without a newline", "logging { level = \"info\" }\n", "external_labels={}", ""},
      {"comment after the closing brace stays", "", "  external_labels = {}", " // managed\nnext {}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing the three parts joined together gives the function no hint of where the block lies;
    // it has to find the range itself.
    auto replaced = ReplaceExternalLabelsBlock(c.before + c.block + c.after, gameLabels());
    ASSERT_TRUE(replaced) << replaced.error().Text();
    EXPECT_EQ(*replaced, c.before + kBlock + c.after);
    // The result is a configuration of the same shape: rewriting it again changes nothing.
    auto again = ReplaceExternalLabelsBlock(*replaced, gameLabels());
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*again, *replaced);
  }
}

TEST(AlloyBlock, RefusesWhatItCannotReplaceSafely) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // A mention in a comment counts when it stands beside a real block, giving "multiple", but on
  // its own it gives "missing". The later cases stop one step further each: no "=", no "{", no
  // closing "}". A "=" or brace inside a comment or string satisfies none of these, and an
  // unterminated string or comment swallows the brace behind it.
  const std::vector<Case> cases = {
      {"no block", "prometheus.remote_write \"x\" {}\n", "alloy config missing external_labels block"},
      {"a comment mentions the keyword too",
       "// external_labels are written by the agent\nexternal_labels = {}\n",
       "alloy config contains multiple external_labels blocks"},
      {"two blocks", "a { external_labels = {} }\nb { external_labels = {} }\n",
       "alloy config contains multiple external_labels blocks"},
      // Taking the "=" and "{" after a mere mention would replace the next block.
      {"only a comment mentions it",
       "// external_labels go below\nlogging { level = \"info\" }\nprometheus.remote_write \"x\" {}\n",
       "alloy config missing external_labels block"},
      {"only a string mentions it", "x = \"external_labels = {}\"\n", "alloy config missing external_labels block"},
      {"no assignment", "external_labels // = \n{}\n", "alloy external_labels block missing assignment"},
      {"no opening brace", "external_labels = 5\n", "alloy external_labels block missing opening brace"},
      {"brace only in a string", "external_labels = \"{\"\n", "alloy external_labels block missing opening brace"},
      {"closing brace only in a string", "external_labels = {\n  a = \"}\"\n",
       "alloy external_labels block missing closing brace"},
      {"unterminated string", "external_labels = { a = \"oops }\n", "alloy external_labels block missing closing brace"},
      {"unterminated comment", "external_labels = { /* } \n", "alloy external_labels block missing closing brace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto replaced = ReplaceExternalLabelsBlock(c.text, gameLabels());
    // Stops the test here on an unexpected success, because the next line reads the error, which
    // exists only on failure.
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().Text(), c.want);
  }
}

TEST(AlloyLabels, FromTheConfiguration) {
  struct Case {
    std::string name;
    std::string type;
    int64_t vmid;
    std::string ip;
    std::string want_instance;  // empty: an error is wanted
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"game, IPv4", "game", 5001, "10.0.0.5", "10.0.0.5:12345", ""},
      {"dev, trimmed and any case", " Dev ", 7, " 10.1.2.3\n", "10.1.2.3:12345", ""},
      {"IPv6 in brackets", "game", 7, "fd00::5", "[fd00::5]:12345", ""},
      {"IPv4-mapped IPv6 kept as written", "game", 7, "::ffff:10.0.0.1", "[::ffff:10.0.0.1]:12345", ""},
      {"no local address in the sandbox", "game", 7, "", "",
       "missing required container metadata: non-loopback IPv4"},
      {"bad address", "game", 7, "10.0.0.300", "", "invalid container_ip metadata: \"10.0.0.300\""},
      {"address with a quote", "game", 7, "1.2.3.4\"", "", "invalid container_ip metadata: \"1.2.3.4\\\"\""},
      {"vmid 0", "game", 0, "10.0.0.5", "", "missing required container metadata: vmid"},
      {"other type", "Steam", 7, "10.0.0.5", "", "unsupported alloy container type: \"Steam\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::Config config;
    config.container_type = c.type;
    config.vmid = c.vmid;
    config.container_ip = c.ip;
    auto labels = Labels(config);
    // An empty want_instance selects the error path, and the continue keeps the success checks
    // below from dereferencing a failed result.
    if (c.want_instance.empty()) {
      ASSERT_FALSE(labels);
      EXPECT_EQ(labels.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(labels) << labels.error().Text();
    // Worked out here from the raw type: " Dev " trims and lowers to "dev" and so gives
    // "dev-container"; the only other type that succeeds in the table is "game".
    const std::string role = ToLower(Trim(c.type)) == "dev" ? "dev-container" : "game-container";
    // Comparing the whole map also catches a label that should not be there.
    EXPECT_EQ(*labels, (LabelMap{{"job", "integrations/unix"},
                                 {"instance", c.want_instance},
                                 {"collector", "alloy"},
                                 {"role", role},
                                 {"vmid", std::to_string(c.vmid)}}));
  }
  // The log form sorts by name, unlike the block's fixed order: vmid, instance, job go in and
  // instance, job, vmid come out. The newline is escaped, so a label value cannot split a log
  // line.
  EXPECT_EQ(formatLabels({{"vmid", "7"}, {"instance", "[fd00::5]:12345"}, {"job", "a\"b\n"}}),
            "instance=\"[fd00::5]:12345\" job=\"a\\\"b\\n\" vmid=\"7\"");
}

// Returns the raw status of std::system, so callers should only compare it with 0, which means
// that the shell ran and its last command succeeded.
int sh(const std::string& command) { return std::system(command.c_str()); }

// The sandbox's network namespace has loopback only; addresses added to it
// stand for those of a container with several networks.
TEST(AlloyLabels, LocalAddressIsTheFirstUsableIPv4InByteOrder) {
  const std::string addresses = "192.168.1.5/24 10.0.0.9/24 10.0.0.12/24 169.254.0.1/16 127.0.0.2/8";
  ASSERT_EQ(sh("for a in " + addresses + "; do ip addr add $a dev lo || exit 1; done; ip -6 addr add fd00::1/64 dev lo"),
            0);
  // The result is kept and the addresses are removed before anything is asserted. A failed
  // assertion returns at once, and addresses left behind would break the table case that expects
  // no local address.
  auto local = localIPv4();
  (void)sh("for a in " + addresses + "; do ip addr del $a dev lo; done; ip -6 addr del fd00::1/64 dev lo");
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(*local, "10.0.0.12");

  state::Config config = gameConfig();
  config.container_ip = "";
  // With container_ip empty, Labels asks this hook for the address. The real function is put back
  // before the first assertion, so a failure cannot leave the fake in place for other tests.
  localIPFunc = [] { return kvr::Result<std::string>("10.9.9.9"); };
  auto labels = Labels(config);
  localIPFunc = localIPv4;
  ASSERT_TRUE(labels) << labels.error().Text();
  EXPECT_EQ(labels->at("instance"), "10.9.9.9:12345");
}

// Stands in for the service: a socket listening on 127.0.0.1:12345 (the
// kernel completes connections without an accept).
class Listener {
 public:
  // A constructor cannot use the ASSERT macros, which return from the function, so the outcome is
  // kept in ok_ and tests must check it before relying on the port.
  Listener() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Several tests bind the same port in turn; SO_REUSEADDR lets a new listener bind while closed
    // connections of an earlier one still linger.
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kListenPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // listen is tried only if bind succeeded. Nothing accepts, so each checked connection stays in
    // the queue, and the backlog of 16 leaves ample room for the few that a test makes.
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_.get(), 16) == 0;
  }
  bool ok() const { return ok_; }

 private:
  // The port answers only while this descriptor is open, so a Listener has to outlive the
  // EnsureConfig calls that need it.
  UniqueFd fd_;
  bool ok_ = false;
};

// The fake systemctl script spells this path out again, so both have to change together.
constexpr std::string_view kFakeDir = "/tmp/alloy-test";

// /etc/alloy with a configuration, and a systemctl first on PATH that appends
// its arguments to a log and fails a verb (exit 3, the file's text as its
// output) while /tmp/alloy-test/fail-<verb> exists.
class AlloyService : public ::testing::Test {
 protected:
  // Saves PATH and the two replaceable functions before overriding them. They are shared by the
  // whole process, so TearDown has to put them back.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // Copied into a string because the setenv call below may invalidate the pointer from getenv;
    // an unset PATH is kept as empty.
    saved_path_ = path ? path : "";
    ::setenv("PATH", (std::string(kFakeDir) + "/bin:" + saved_path_).c_str(), 1);
    saved_sleep_ = sleepFunc;
    saved_rename_ = renameFile;
    // Records the pause instead of waiting, so the retry tests run at full speed. The lambda holds
    // this, which is why it must be removed before the fixture is destroyed.
    sleepFunc = [this](Duration d) {
      sleeps_.push_back(d);
      // An empty std::function throws when called, and most tests set no on_sleep_.
      if (on_sleep_) on_sleep_();
    };
    prepare();
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    // Dropping the recording lambda here ends its use of this fixture; renameFile is restored as
    // well because one test replaces it.
    sleepFunc = saved_sleep_;
    renameFile = saved_rename_;
    fs::remove_all("/etc/alloy");
    fs::remove_all(kFakeDir);
  }

  // A fresh /etc/alloy, fake and record of pauses.
  void prepare() {
    fs::remove_all("/etc/alloy");
    fs::remove_all(kFakeDir);
    // Tests compare the complete list of pauses, so a case in a loop must not inherit those of the
    // case before it.
    sleeps_.clear();
    ASSERT_TRUE(MkdirAll("/etc/alloy", 0755));
    ASSERT_TRUE(MkdirAll(std::string(kFakeDir) + "/bin", 0755));
    // The script needs mode 0755 to be run from PATH. It logs its arguments before it looks for a
    // failure file, so failed calls show up in calls() too. For "restart alloy", $1 is "restart"
    // and the file looked for is fail-restart; without that file the script exits 0.
    ASSERT_TRUE(WriteFileAtomic(std::string(kFakeDir) + "/bin/systemctl",
                                "#!/bin/sh\n"
                                "echo \"$*\" >> /tmp/alloy-test/systemctl.log\n"
                                "if [ -f \"/tmp/alloy-test/fail-$1\" ]; then cat \"/tmp/alloy-test/fail-$1\"; exit 3; fi\n",
                                0755));
  }

  void writeConfig(const std::string& text) { ASSERT_TRUE(WriteFileAtomic(std::string(kConfigPath), text, 0644)); }
  // A missing file yields a marker that matches no expected text, so the comparison fails with a
  // readable message.
  std::string config() { return ReadFile(std::string(kConfigPath)).value_or("<unreadable>"); }
  // No log file means that systemctl was not called, hence the empty string.
  std::string calls() { return ReadFile(std::string(kFakeDir) + "/systemctl.log").value_or(""); }
  // The verb keeps failing until prepare() deletes the file. Only the file's existence matters, so
  // an empty output still makes the call fail.
  void failVerb(const std::string& verb, const std::string& output) {
    ASSERT_TRUE(WriteFileAtomic(std::string(kFakeDir) + "/fail-" + verb, output, 0644));
  }
  // Looks for one exact, complete message and allows others around it, so additional log lines do
  // not break a test.
  static bool hasLine(const std::vector<std::string>& lines, const std::string& want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  }

  // prefix_, old_block_ and suffix_ joined make a configuration that needs a change; a successful
  // update turns it into prefix_ + kBlock + suffix_.
  const std::string prefix_ = "prometheus.remote_write \"default\" {\n  endpoint {\n    url = \"https://x/push\"\n  }\n";
  const std::string old_block_ = "  external_labels = {\n    vmid = \"1\",\n  }\n";
  const std::string suffix_ = "}\n";
  std::string saved_path_;
  std::function<void(Duration)> saved_sleep_;
  std::function<kvr::Result<void>(const std::string&, const std::string&)> saved_rename_;
  std::vector<Duration> sleeps_;
  // Runs during each recorded pause, which lets a test change the surroundings between two
  // attempts.
  std::function<void()> on_sleep_;
};

TEST_F(AlloyService, ChangedFileIsReplacedOnceAndTheServiceRestartedAndChecked) {
  writeConfig(prefix_ + old_block_ + suffix_);
  // An owner and mode of the operator's: the file may hold push credentials.
  ASSERT_EQ(::chown(kConfigPath.data(), 1234, 5678), 0);
  // Mode 0640 differs from the 0644 that writeConfig sets, so a replacement file created with a
  // default mode would be noticed.
  ASSERT_EQ(::chmod(kConfigPath.data(), 0640), 0);
  // Has to listen before EnsureConfig runs, since the check after the restart connects to the port
  // and a refusal would cause a retry.
  Listener service;
  ASSERT_TRUE(service.ok());

  testing::LogCapture log;
  auto first = EnsureConfig(gameConfig());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->applied);
  EXPECT_EQ(first->labels, gameLabels());
  EXPECT_EQ(config(), prefix_ + kBlock + suffix_);
  struct stat st{};
  ASSERT_EQ(::lstat(kConfigPath.data(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_FALSE(fs::exists(kTempPath));
  // The complete log: one restart, then one activity check. The port check does not go through
  // systemctl and leaves no entry.
  EXPECT_EQ(calls(), "restart alloy\nis-active --quiet alloy\n");
  const auto lines = log.messages();
  EXPECT_TRUE(hasLine(lines, "[alloy] vmid=5001 action=render status=attempt type=game"));
  EXPECT_TRUE(hasLine(lines, "[alloy] vmid=5001 action=render status=labels labels=collector=\"alloy\" "
                             "instance=\"10.0.0.5:12345\" job=\"integrations/unix\" role=\"game-container\" "
                             "vmid=\"5001\""));
  EXPECT_TRUE(hasLine(lines, "[alloy] vmid=5001 action=render status=changed path=/etc/alloy/config.alloy"));
  EXPECT_TRUE(hasLine(lines, "[alloy] vmid=5001 action=restart status=attempt attempt=1/3 service=alloy"));

  // The same configuration again: nothing is written, nothing restarted.
  const ino_t inode = st.st_ino;
  auto second = EnsureConfig(gameConfig());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->applied);
  EXPECT_EQ(second->labels, gameLabels());
  ASSERT_EQ(::lstat(kConfigPath.data(), &st), 0);
  // Replacing the file by a rename would give the path a new inode, so an equal number shows that
  // the file was left in place, which comparing the text alone could not.
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(calls(), "restart alloy\nis-active --quiet alloy\n");
  EXPECT_TRUE(hasLine(log.messages(), "[alloy] vmid=5001 action=render status=unchanged"));
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(AlloyService, ServiceListeningOnlyAfterTheFirstCheckIsRestartedAgain) {
  writeConfig(prefix_ + old_block_ + suffix_);
  // Starts empty, so the first attempt finds nobody on the port.
  std::optional<Listener> service;
  // The first attempt writes the file, restarts and is refused on the port; the pause that follows
  // opens the listener, and the second attempt succeeds.
  on_sleep_ = [&] { service.emplace(); };

  testing::LogCapture log;
  auto result = EnsureConfig(gameConfig());
  ASSERT_TRUE(result) << result.error().Text();
  // The second attempt finds the file already right, but the result still reports the change made
  // by the first.
  EXPECT_TRUE(result->applied);
  ASSERT_TRUE(service && service->ok());
  EXPECT_EQ(sleeps_, std::vector<Duration>{1s});
  EXPECT_EQ(calls(), "restart alloy\nis-active --quiet alloy\nrestart alloy\nis-active --quiet alloy\n");
  EXPECT_EQ(config(), prefix_ + kBlock + suffix_);
  const auto lines = log.messages();
  EXPECT_TRUE(hasLine(lines, "[alloy] vmid=5001 action=update status=failed attempt=1/3 err=alloy is not listening on "
                             ":12345: dial tcp 127.0.0.1:12345: connect: connection refused"));
  // An unchanged file normally means no restart. After a failed attempt the restart is repeated
  // anyway, or a service that never came up properly would be taken as done.
  EXPECT_TRUE(hasLine(lines, "[alloy] vmid=5001 action=render status=unchanged restart_retry=true"));
  EXPECT_TRUE(hasLine(lines, "[alloy] vmid=5001 action=restart status=attempt attempt=2/3 service=alloy"));
}

TEST_F(AlloyService, FailuresAreRetriedThreeTimesWithTheLastErrorReturned) {
  struct Case {
    std::string name;
    std::string config;
    std::string fail_verb;  // the fake's verb that fails, with its output
    std::string fail_output;
    std::string want_error;
    std::string want_calls;
    // The file is replaced before the restart, so when systemctl fails the new block stays on
    // disk; an error in the text itself leaves the old file.
    bool file_replaced;
  };
  // There is no is-active line between the restarts because a failed restart ends the attempt.
  const std::string restart3 = "restart alloy\nrestart alloy\nrestart alloy\n";
  // The duplicate keyword fails before any systemctl call, yet is retried like the rest. The
  // command's output ends the error without its trailing newline; with no output the message ends
  // in ": ".
  const std::vector<Case> cases = {
      {"keyword twice", "// external_labels: managed\n" + prefix_ + old_block_ + suffix_, "", "",
       "alloy config contains multiple external_labels blocks", "", false},
      {"restart fails", prefix_ + old_block_ + suffix_,
       "restart", "Job for alloy.service failed.\n",
       "restart alloy: systemctl restart alloy: exit status 3: Job for alloy.service failed.", restart3, true},
      {"service not active", prefix_ + old_block_ + suffix_, "is-active", "",
       "alloy service is not active: systemctl is-active --quiet alloy: exit status 3: ",
       "restart alloy\nis-active --quiet alloy\nrestart alloy\nis-active --quiet alloy\n"
       "restart alloy\nis-active --quiet alloy\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's failure file, call log and pauses, each of which would distort
    // the exact comparisons below.
    prepare();
    writeConfig(c.config);
    if (!c.fail_verb.empty()) failVerb(c.fail_verb, c.fail_output);
    auto result = EnsureConfig(gameConfig());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.want_error);
    EXPECT_EQ(calls(), c.want_calls);
    // Three attempts have two pauses between them, and none follows the last.
    EXPECT_EQ(sleeps_, (std::vector<Duration>{1s, 1s}));
    EXPECT_EQ(config(), c.file_replaced ? prefix_ + kBlock + suffix_ : c.config);
    EXPECT_FALSE(fs::exists(kTempPath));
  }
}

TEST_F(AlloyService, SkipsOtherContainerTypesWithoutTouchingAnything) {
  state::Config config = gameConfig();
  // Labels reports an error for such a type, while EnsureConfig treats it as nothing to do and
  // succeeds. No configuration file exists in this test, so an attempt to read one would show up
  // as a failure.
  config.container_type = "steam";
  testing::LogCapture log;
  auto result = EnsureConfig(config);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_FALSE(result->applied);
  EXPECT_TRUE(result->labels.empty());
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(hasLine(log.messages(), "[alloy] vmid=5001 action=render status=skipped type=steam"));
}

// Root replaces the file but never writes through a link, and reads no more
// than a configuration can sensibly be.
TEST_F(AlloyService, NeverWritesThroughLinksAndBoundsTheFile) {
  Listener service;
  ASSERT_TRUE(service.ok());
  const std::string victim = std::string(kFakeDir) + "/victim";
  ASSERT_TRUE(WriteFileAtomic(victim, "keep me\n", 0600));

  // A link planted where the temporary file goes is replaced, not followed.
  writeConfig(prefix_ + old_block_ + suffix_);
  ASSERT_EQ(::symlink(victim.c_str(), kTempPath.data()), 0);
  auto planted = EnsureConfig(gameConfig());
  ASSERT_TRUE(planted) << planted.error().Text();
  // Had the temporary file been opened through the link, the new configuration would have ended up
  // in this file.
  EXPECT_EQ(*ReadFile(victim), "keep me\n");
  EXPECT_EQ(config(), prefix_ + kBlock + suffix_);

  // The configuration itself a link: refused, the target untouched.
  ASSERT_TRUE(WriteFileAtomic(victim, prefix_ + old_block_ + suffix_, 0600));
  // symlink fails if the path exists, so the regular file has to go first. The target now holds a
  // configuration that would be accepted, which leaves the link as the only reason for refusal.
  fs::remove(kConfigPath);
  ASSERT_EQ(::symlink(victim.c_str(), kConfigPath.data()), 0);
  auto linked = EnsureConfig(gameConfig());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(), "read alloy config: open /etc/alloy/config.alloy: too many levels of symbolic links");
  EXPECT_EQ(*ReadFile(victim), prefix_ + old_block_ + suffix_);
  // Removes the link itself and not its target, so the next writeConfig starts from a free path.
  fs::remove(kConfigPath);

  // The filler alone reaches kMaxConfigBytes and the rest pushes the file past it; the block is
  // present, so only the size can cause the error.
  writeConfig(std::string(kMaxConfigBytes, '#') + "\n" + old_block_);
  auto large = EnsureConfig(gameConfig());
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Text(), "read alloy config: /etc/alloy/config.alloy is larger than 1 MB");

  fs::remove(kConfigPath);
  // A missing configuration is an error; EnsureConfig does not create one.
  auto missing = EnsureConfig(gameConfig());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "read alloy config: open /etc/alloy/config.alloy: no such file or directory");
}

TEST_F(AlloyService, FailedRenameLeavesTheOldFileAndNoTemporary) {
  writeConfig(prefix_ + old_block_ + suffix_);
  // Fails every rename with EXDEV, the error for a move between file systems, without needing a
  // second one. TearDown restores the real function.
  renameFile = [](const std::string& from, const std::string& to) -> kvr::Result<void> {
    return Fail(ErrnoError2("rename", from, to, EXDEV));
  };
  auto result = EnsureConfig(gameConfig());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "replace alloy config: rename /etc/alloy/config.alloy.tmp /etc/alloy/config.alloy: invalid cross-device "
            "link");
  EXPECT_EQ(config(), prefix_ + old_block_ + suffix_);
  EXPECT_FALSE(fs::exists(kTempPath));
  // The restart comes only after a successful replacement, so a failed rename leaves the running
  // service alone.
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace kvr::alloy
