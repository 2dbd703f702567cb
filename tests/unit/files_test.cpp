#include <cstdlib>

#include <gtest/gtest.h>

#include "files/files.h"

namespace kvr::files {
namespace {

TEST(RuntimeRoot, DevWorkspaceOtherwiseTheServerRoot) {
  ::unsetenv("KVR_SERVER_ROOT");
  auto config = [](std::string type) {
    state::Config c;
    c.container_type = std::move(type);
    c.game = "minecraft";
    c.variant = "fabric";
    return c;
  };
  struct Case {
    const char* name;
    std::optional<state::Config> config;
    const char* want;
  };
  const Case cases[] = {
      {"dev", config("dev"), "/home/dev/workspace"},
      {"dev in capitals", config("DEV"), "/home/dev/workspace"},
      {"game", config("game"), "/opt/kvr/minecraft/fabric/world"},
      {"another type", config("vm"), "/opt/kvr/minecraft/fabric/world"},
      {"no configuration", std::nullopt, "/opt/kvr/minecraft/vanilla/world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RuntimeRoot(c.config), c.want);
  }
  ::setenv("KVR_SERVER_ROOT", "/srv/mc", 1);
  EXPECT_EQ(RuntimeRoot(config("game")), "/srv/mc");
  EXPECT_EQ(RuntimeRoot(config("dev")), "/home/dev/workspace") << "the variable is for game servers";
  ::unsetenv("KVR_SERVER_ROOT");
}

}  // namespace
}  // namespace kvr::files
