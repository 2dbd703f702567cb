// Driver of bench/backup/run.sh:
//   backup_bench gen DIR MIB [--no-nether]
//                                a synthetic server folder of about MIB MiB
//   backup_bench create ROOT OUT the agent's archive writer on ROOT's backup paths
//   backup_bench restore IN ROOT the agent's restore of IN into ROOT
// create and restore call the same code as the agent's backup operations,
// without the server hooks; the worker count comes from KVR_BACKUP_WORKERS
// or the default (half the cores).

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backup/internal.h"
#include "core/fs.h"

namespace {

using namespace kvr;

constexpr uint64_t kTextChunkPercent = 30;

uint64_t rng = 0x9e3779b97f4a7c15ull;
uint64_t next() {
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  return rng;
}

// A region-like file: an 8 KiB table, then chunks padded to 4 KiB sectors.
// Most chunks hold random bytes (a real chunk is zlib-compressed NBT, which
// deflate cannot shrink) followed by zero padding; the rest hold repetitive
// structured text (uncompressed NBT). gzip -6 leaves about 54 % of it.
std::string regionFile(std::size_t bytes) {
  static const char* words[] = {"minecraft:stone", "minecraft:dirt", "minecraft:air", "minecraft:grass_block",
                                "Palette", "BlockStates", "Heightmaps", "minecraft:deepslate", "Sections",
                                "minecraft:water", "Status", "full", "xPos", "zPos", "LastUpdate"};
  std::string out;
  out.reserve(bytes + 16384);
  for (int i = 0; i < 1024; ++i) {
    const uint32_t entry = static_cast<uint32_t>(2 + i * 2) << 8 | 2;
    out.append(reinterpret_cast<const char*>(&entry), 4);
  }
  for (int i = 0; i < 1024; ++i) {
    const uint32_t stamp = 1700000000u + static_cast<uint32_t>(next() % 100000);
    out.append(reinterpret_cast<const char*>(&stamp), 4);
  }
  while (out.size() < bytes) {
    const std::size_t start = out.size();
    if (next() % 100 < kTextChunkPercent) {
      const std::size_t len = 2000 + next() % 6000;
      while (out.size() - start < len) {
        out += words[next() % (sizeof words / sizeof *words)];
        out += ':' + std::to_string(next() % 16) + ';';
      }
    } else {
      const std::size_t len = 1500 + next() % 6000;
      for (std::size_t i = 0; i < len; i += 8) {
        const uint64_t v = next();
        out.append(reinterpret_cast<const char*>(&v), 8);
      }
    }
    out.append((4096 - out.size() % 4096) % 4096, '\0');
  }
  out.resize(bytes);
  return out;
}

// Player statistics or advancements: one JSON object per player, which
// deflate shrinks about fivefold.
std::string statsFile(std::size_t bytes) {
  static const char* kinds[] = {"mined", "used", "crafted", "picked_up", "killed", "custom", "broken", "dropped"};
  std::string out = "{\"stats\":{";
  while (out.size() < bytes) {
    out += fmt::format("\"minecraft:{}\":{{\"minecraft:item_{}\":{},\"minecraft:block_{}\":{}}},",
                       kinds[next() % 8], next() % 900, next() % 100000, next() % 700, next() % 5000);
  }
  return out + "\"minecraft:custom\":{}},\"DataVersion\":3955}\n";
}

// `nether` false: no DIM-1, so the stream starts with the statistics, as a
// world without a nether does.
int gen(const std::string& dir, long mib, bool nether) {
  const std::string world = dir + "/world";
  for (const char* sub : {"/region", "/playerdata", "/data", "/DIM-1/region", "/advancements", "/stats"}) {
    if (!nether && std::strcmp(sub, "/DIM-1/region") == 0) continue;
    if (auto r = MkdirAll(world + sub, 0755); !r) return fprintf(stderr, "%s\n", r.error().Text().c_str()), 1;
  }
  for (int i = 0; i < 8; ++i) {
    for (const char* sub : {"/advancements", "/stats"}) {
      (void)RewriteFile(fmt::format("{}{}/{:08x}-player.json", world, sub, i), statsFile(400 << 10), 0644);
    }
  }
  const std::size_t region_bytes = 8u << 20;
  const long regions = std::max(1L, mib / 8);
  for (long i = 0; i < regions; ++i) {
    const std::string sub = nether && i % 5 == 4 ? "/DIM-1/region" : "/region";
    const std::string name = fmt::format("{}{}/r.{}.{}.mca", world, sub, i % 12 - 6, i / 12);
    if (auto r = RewriteFile(name, regionFile(region_bytes), 0644); !r) {
      return fprintf(stderr, "%s\n", r.error().Text().c_str()), 1;
    }
  }
  for (int i = 0; i < 200; ++i) {
    (void)RewriteFile(fmt::format("{}/playerdata/{:08x}-player.dat", world, i), regionFile(6000), 0644);
  }
  (void)RewriteFile(world + "/level.dat", regionFile(3000), 0644);
  (void)RewriteFile(dir + "/server.properties", "server-port=25565\nlevel-name=world\nmotd=bench\n", 0644);
  (void)RewriteFile(dir + "/ops.json", "[]\n", 0644);
  return 0;
}

int create(const std::string& root, const std::string& out) {
  backup::Manifest manifest;
  manifest.id = "BENCH";
  state::Config config;
  config.world = "world";
  manifest.paths = backup::defaultPaths(config, root);
  backup::ArchiveOptions options;
  options.workers = backup::CompressionWorkers();
  if (auto r = backup::writeArchive(root, out, manifest, options); !r) {
    return fprintf(stderr, "create: %s\n", r.error().Text().c_str()), 1;
  }
  fprintf(stderr, "create: %lld files, %lld bytes, %d workers\n", static_cast<long long>(manifest.file_count),
          static_cast<long long>(manifest.total_bytes), options.workers);
  return 0;
}

int restore(const std::string& in, const std::string& root) {
  state::Config config;
  config.world = "world";
  std::vector<std::string> paths = {"world", "server.properties", "ops.json"};
  if (auto r = backup::restoreArchive(root, in, paths); !r) {
    return fprintf(stderr, "restore: %s\n", r.error().Text().c_str()), 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "gen") == 0) return gen(argv[2], std::atol(argv[3]), true);
  if (argc == 5 && std::strcmp(argv[1], "gen") == 0 && std::strcmp(argv[4], "--no-nether") == 0) {
    return gen(argv[2], std::atol(argv[3]), false);
  }
  if (argc == 4 && std::strcmp(argv[1], "create") == 0) return create(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "restore") == 0) return restore(argv[2], argv[3]);
  fprintf(stderr, "usage: backup_bench gen DIR MIB [--no-nether] | create ROOT OUT | restore IN ROOT\n");
  return 2;
}
