/*
 * Checks the path ServerDir builds from a configuration's game, variant and world: the parts are
 * lower-cased, empty ones get defaults, and the joined path is then cleaned as text.
 */
#include <gtest/gtest.h>

#include "provcommon/provcommon.h"

namespace kvr::provcommon {
namespace {

TEST(ServerDir, LowerCasesFillsDefaultsAndCleans) {
  struct Case {
    std::string name;
    std::string game, variant, world;
    std::string want;
  };
  // Cleaning comes after joining, so dots in one part can remove another: minecraft/./../forge/./w
  // loses minecraft and becomes forge/w. Climbs beyond the root are dropped.
  const Case cases[] = {
      {"paper without a world", "Minecraft", "PAPER", "", "/opt/kvr/minecraft/paper/world"},
      {"empty configuration", "", "", "", "/opt/kvr/unknown/vanilla/world"},
      {"world lower-cased", "minecraft", "fabric", "MyWorld", "/opt/kvr/minecraft/fabric/myworld"},
      {"not trimmed", " Valheim", "vanilla ", "w", "/opt/kvr/ valheim/vanilla /w"},
      {"non-ASCII lower-cased", "minecraft", "vanilla", "ÄRA", "/opt/kvr/minecraft/vanilla/ära"},
      {"separators collapsed", "minecraft", "paper/", "/w//x/", "/opt/kvr/minecraft/paper/w/x"},
      {"dots resolved lexically", "minecraft", ".", "../forge/./w", "/opt/kvr/forge/w"},
      {"climbing stops at the root", "../../../..", "..", "etc", "/etc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::Config config;
    config.game = c.game;
    config.variant = c.variant;
    config.world = c.world;
    EXPECT_EQ(ServerDir(config), c.want);
  }
}

}  // namespace
}  // namespace kvr::provcommon
