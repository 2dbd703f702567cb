// The rules of backups that need nothing of the server: ids and path
// rules, the manifest's JSON form, where an archive lies and where each of
// its entries may go.

#include <algorithm>

#include "backup/internal.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"

namespace kvr::backup {

// Writes only the members, so the caller must have opened a JSON object, as marshalManifest does.
// The key names have to stay equal to those bound in parseManifest, or a written manifest no
// longer reads back.
void WriteManifestMembers(JsonWriter& out, const Manifest& m) {
  out.Field("id", m.id);
  out.Field("created_at_utc", m.created_at_utc);
  out.Field("type", m.type);
  if (!m.reason.empty()) out.Field("reason", m.reason);
  out.Field("container_type", m.container_type);
  out.Field("game", m.game);
  out.Field("variant", m.variant);
  out.Field("version", m.version);
  out.Field("vmid", m.vmid);
  out.Field("archive", m.archive);
  out.Key("paths").StringList(m.paths);
  out.Field("file_count", m.file_count);
  out.Field("total_bytes", m.total_bytes);
}

std::string marshalManifest(const Manifest& manifest) {
  JsonWriter out(JsonWriter::Style::Indented);
  out.BeginObject();
  WriteManifestMembers(out, manifest);
  out.EndObject();
  return out.Finish(true);
}

// Lower-case letters, dots and slashes are refused along with the empty id: "A1-B_2" passes, "a1"
// and "A/1" do not.
bool safeID(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

bool safeRel(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;  // a system call would cut it there
  const std::string clean = CleanPath(Trim(path));
  if (clean.empty() || clean == "." || clean == "..") return false;
  return !clean.starts_with("/") && !clean.starts_with("../");
}

Result<Manifest> parseManifest(std::string_view text, std::string_view id) {
  Manifest m;
  JsonFields fields;
  fields.Bind("id", m.id)
      .Bind("created_at_utc", m.created_at_utc)
      .Bind("type", m.type)
      .Bind("reason", m.reason)
      .Bind("container_type", m.container_type)
      .Bind("game", m.game)
      .Bind("variant", m.variant)
      .Bind("version", m.version)
      .Bind("vmid", m.vmid)
      .Bind("archive", m.archive)
      .Bind("paths", m.paths)
      .Bind("file_count", m.file_count)
      .Bind("total_bytes", m.total_bytes);
  if (auto r = fields.Decode(text); !r) return Fail(r.error());
  // The comparison is exact and comes after decoding, so a manifest filed under another id is
  // refused rather than returned.
  if (m.id != id) return Fail("backup manifest id mismatch");
  // A missing or blank type is read as "manual", so callers never get a blank one from here.
  if (Trim(m.type).empty()) m.type = "manual";
  return m;
}

std::string archivePath(const Manifest& manifest) {
  // Only the last element counts: a sidecar names a file of this folder, never one elsewhere.
  std::string_view name = Trim(manifest.archive);
  while (name.ends_with('/')) name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") name = "";
  // An archive of "/old/X.tar.gz/" gives X.tar.gz under kRootDir, while "", "/" and ".." fall back
  // to the id. The id is used as it stands, so it must have passed safeID before.
  return std::string(kRootDir) + "/" + (name.empty() ? manifest.id + ".tar.gz" : std::string(name));
}

bool selectedPath(std::string_view name, const std::vector<std::string>& roots) {
  const std::string clean = CleanPath(name);
  for (const auto& root : roots) {
    const std::string r = CleanPath(root);
    // The slash after the root keeps siblings out: root "srv/data" selects "srv/data/x" but not
    // "srv/database". The size test comes first so that the index stays in range.
    if (clean == r || (clean.size() > r.size() && clean.starts_with(r) && clean[r.size()] == '/')) return true;
  }
  return false;
}

// Three outcomes: nullopt for the manifest's own entry, which has no target, an error for a
// refused name, or the cleaned relative path. The manifest is tested first because its name need
// not lie under any of the selected paths.
Result<std::optional<std::string>> entryTarget(std::string_view name, const std::vector<std::string>& paths) {
  if (name == kManifestEntryName) return std::nullopt;
  if (!safeRel(name)) return Fail(Errorf("archive contains unsafe path: {}", name));
  if (!selectedPath(name, paths)) return Fail(Errorf("archive contains unexpected path: {}", name));
  return CleanPath(Trim(name));
}

}  // namespace kvr::backup
