#include <cstdlib>

#include <gtest/gtest.h>

#include "mods/mods.h"

namespace kvr::mods {
namespace {

TEST(ServerRoot, EnvironmentThenConfigurationThenDefault) {
  state::Config paper;
  paper.game = "Minecraft";
  paper.variant = "Paper";
  paper.world = "w";
  struct Case {
    const char* name;
    const char* env;  // nullptr: unset
    std::optional<state::Config> config;
    const char* want;
  };
  const Case cases[] = {
      {"no configuration", nullptr, std::nullopt, "/opt/kvr/minecraft/vanilla/world"},
      {"the server directory", nullptr, paper, "/opt/kvr/minecraft/paper/w"},
      {"blank variable is unset", "  ", paper, "/opt/kvr/minecraft/paper/w"},
      {"variable wins, trimmed and cleaned", " /srv/mc/ ", paper, "/srv/mc"},
      {"variable without configuration", "/srv//mc/./x/..", std::nullopt, "/srv/mc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      ::setenv("KVR_SERVER_ROOT", c.env, 1);
    } else {
      ::unsetenv("KVR_SERVER_ROOT");
    }
    EXPECT_EQ(ResolveServerRoot(c.config), c.want);
  }
  ::unsetenv("KVR_SERVER_ROOT");
}

}  // namespace
}  // namespace kvr::mods
