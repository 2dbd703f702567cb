// The Java runtime: one tar.gz per provisioning run, extracted in a scratch
// folder and moved into the runtime area, reached through one fixed link.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/archive_api.h"
#include "core/unique_fd.h"
#include "core/fs.h"
#include "httpclient/httpclient.h"
#include "provcommon/provcommon.h"
#include "provision/provision.h"

namespace kvr::provision {
namespace {

namespace stdfs = std::filesystem;

Result<void> removeAll(const std::string& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
  if (ec) return Fail(ErrnoError("unlinkat", path, ec.value()));
  return {};
}

Error archiveError(const ArchiveApi& lib, archive* a) {
  const char* text = lib.error_string(a);
  return Error(text != nullptr ? text : "unreadable archive");
}

// Creates the folder with `mode` (before the umask) and missing parents with
// 0755; an existing folder keeps its mode.
Result<void> makeFolder(const std::string& path, mode_t mode) {
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(path.substr(0, slash), 0755); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir", path, err));
  }
  return {};
}

Result<void> extractFile(const ArchiveApi& lib, archive* a, const std::string& path, mode_t mode) {
  if (auto r = MkdirAll(path.substr(0, path.rfind('/')), 0755); !r) return r;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(ErrnoError("open", path, errno));
  char buf[64 * 1024];
  for (;;) {
    const la_ssize_t n = lib.read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return Fail(archiveError(lib, a));
    if (auto r = WriteAll(fd.get(), std::string_view(buf, static_cast<size_t>(n)), path); !r) return r;
  }
  return {};
}

// Reads `fd` (a file, from its start) as gzip, then tar, into `dest` (an
// absolute, clean folder).
// Regular files and folders are written with their permission bits; links,
// devices and FIFOs are skipped, so nothing extracted can point elsewhere.
// An entry whose cleaned destination leaves `dest` fails the extraction; an
// absolute name is taken relative to `dest`.
Result<void> extractTarGz(int fd, const std::string& dest) {
  // libarchive would take a plain tar unfiltered; only gzip is accepted.
  unsigned char magic[2] = {};
  if (::pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) || magic[0] != 0x1f ||
      magic[1] != 0x8b) {
    return Fail("gzip: invalid header");
  }
  auto lease = LeaseArchiveApi();
  if (!lease) return Fail(lease.error());
  const ArchiveApi& lib = **lease;
  std::unique_ptr<archive, decltype(lib.read_free)> a(lib.read_new(), lib.read_free);
  if (!a) return Fail("archive: out of memory");
  lib.read_support_filter_gzip(a.get());
  lib.read_support_format_tar(a.get());
  if (lib.read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) return Fail(archiveError(lib, a.get()));

  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = lib.read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(archiveError(lib, a.get()));

    const char* raw_name = lib.entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const std::string target = JoinPath(dest, name);
    if (target != dest && !target.starts_with(dest + "/")) {
      return Fail(Errorf("illegal path in archive: {}", name));
    }
    const auto mode = static_cast<mode_t>(lib.entry_perm(entry) & 0777);
    if (lib.entry_hardlink(entry) != nullptr) continue;
    switch (lib.entry_filetype(entry)) {
      case AE_IFREG:
        if (auto r = extractFile(lib, a.get(), target, mode); !r) return r;
        break;
      case AE_IFDIR:
        if (auto r = makeFolder(target, mode); !r) return r;
        break;
      default:
        break;
    }
  }
}

}  // namespace

Result<void> InstallJava(const state::Config& config) {
  if (config.java_path.empty()) return Fail("java_path missing in config");
  const std::string url = provcommon::BuildArtifactURL(config.java_path);
  const std::string root(kRuntimeRoot);
  const std::string scratch = root + "/tmp-extract";

  // The body is spooled to an unnamed file in the scratch folder and
  // extracted from there: memory stays bounded whatever the archive's size.
  UniqueFd spool;
  std::string spool_path = scratch + "/.kvr-java-XXXXXX";
  std::optional<Error> failed;  // set by the callbacks, already worded
  auto fail = [&](Error err) -> Result<void> {
    failed = err;
    return Fail(std::move(err));
  };
  httpclient::GetOptions options;
  options.on_response = [&](const httpclient::Response& response) -> Result<void> {
    if (response.status != 200) return fail(Errorf("download java: status {}", response.status_text));
    if (auto r = MkdirAll(root, 0755); !r) return fail(Wrap("create java root dir", r.error()));
    if (auto r = removeAll(scratch); !r) return fail(Wrap("create tmp java dir", r.error()));
    if (auto r = MkdirAll(scratch, 0755); !r) return fail(Wrap("create tmp java dir", r.error()));
    spool.reset(::mkostemp(spool_path.data(), O_CLOEXEC));
    if (spool.get() < 0) return fail(Wrap("extract java", ErrnoError("open", spool_path, errno)));
    ::unlink(spool_path.c_str());
    return {};
  };
  auto got = httpclient::Get(url, options, [&](std::string_view chunk) -> Result<void> {
    if (auto r = WriteAll(spool.get(), chunk, spool_path); !r) {
      return fail(Wrap("extract java", r.error()));
    }
    return {};
  });
  if (!got) return Fail(failed ? *failed : Wrap(fmt::format("download java from {}", url), got.error()));

  if (::lseek(spool.get(), 0, SEEK_SET) != 0) return Fail(Wrap("extract java", ErrnoError("seek", spool_path, errno)));
  auto extracted = extractTarGz(spool.get(), scratch);
  spool.reset();
  if (!extracted) return Fail(Wrap("extract java", extracted.error()));

  std::error_code ec;
  std::string top;
  int entries = 0;
  bool top_is_folder = false;
  for (stdfs::directory_iterator it(scratch, ec), end; !ec && it != end; it.increment(ec)) {
    ++entries;
    top = it->path().filename().string();
    top_is_folder = it->symlink_status(ec).type() == stdfs::file_type::directory;
  }
  if (ec) return Fail(Wrap("read tmp java dir", ErrnoError("open", scratch, ec.value())));
  if (entries != 1 || !top_is_folder) return Fail(Errorf("java extract: unexpected folder layout in {}", scratch));

  const std::string target = root + "/" + top;
  if (auto r = removeAll(target); !r) return Fail(Wrap("move java folder", r.error()));
  const std::string extracted_top = scratch + "/" + top;
  if (::rename(extracted_top.c_str(), target.c_str()) != 0) {
    return Fail(Wrap("move java folder", ErrnoError2("rename", extracted_top, target, errno)));
  }
  // Left behind only if removal fails; the next run clears it first.
  (void)removeAll(scratch);

  const std::string java = target + "/bin/java";
  if (::chmod(java.c_str(), 0755) != 0) return Fail(Wrap("chmod java binary", ErrnoError("chmod", java, errno)));
  const std::string link(kJavaLink);
  ::unlink(link.c_str());
  if (::symlink(java.c_str(), link.c_str()) != 0) {
    return Fail(Wrap("create java symlink", ErrnoError2("symlink", java, link, errno)));
  }
  std::fprintf(stdout, "[java] Installed runtime: %s -> %s\n", target.c_str(), link.c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace kvr::provision
