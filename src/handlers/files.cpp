// The file endpoints over the files module: list, stat, read, download (no
// side effects, no guard) and write, delete, revert, upload (one at a time,
// under the operation guard, each outcome logged).
#include "handlers/files.h"

#include "core/json.h"
#include "core/text.h"
#include "handlers/handlers.h"
#include "handlers/minecraft_policy.h"
#include "handlers/reply.h"
#include "state/state.h"

namespace kvr::handlers {

namespace {

// An absent `path` and an empty one both come out as "", so the handlers cannot tell them apart
// and leave that case to the files module.
std::string queryPath(const httpd::Request& request) { return request.QueryValue("path").value_or(""); }

// Shared by list and stat, so that an entry has the same five members in the same order in both
// replies. It writes members only: the caller opens and closes the object and may add more in
// between, as stat does.
void writeEntryMembers(JsonWriter& out, const std::string& name, const std::string& path, const std::string& type,
                       int64_t size, const std::string& modified) {
  out.Field("name", name).Field("path", path).Field("type", type).Key("size").Int(size).Field("modified", modified);
}

httpd::Response okJSON(JsonWriter& out) { return writeJSON(200, out.Finish(true)); }

// A body that failed to arrive: too slow (the frame's minimum rate or read
// deadline) is the client's timeout, anything else a bad body.
httpd::Response bodyFailed(const Error& err, std::string_view invalid) {
  // `invalid` is the caller's wording and serves only the 400: the write passes "invalid request
  // body", the upload "invalid multipart body". The 408 text is the same for both.
  if (Is(err, ErrorKind::Timeout)) return jsonError(408, "request body too slow");
  return jsonError(400, invalid);
}

// The slot, the configuration and the path are settled before the body is read, so a conflict, a
// missing configuration or a bad path is answered without reading it. The slot stays taken while
// the body arrives, so a slow client holds up the other changes for that long.
httpd::Response handleGameFilesWrite(const httpd::Request& request) {
  auto guard = beginHandlerOperation("file_write", false, "writing file");
  if (guard.conflict) return std::move(*guard.conflict);
  // The release function moves into a local object, so that none of the returns below has to call
  // it. `guard.release` is not to be used after this.
  state::SlotRelease release(std::move(guard.release));
  auto container = requireFileContainer();
  if (!container) return std::move(container.error());
  auto rel = files::NormalizeVisiblePath(queryPath(request));
  if (!rel) return writeFilesError(rel.error());

  // One byte more than Write takes, so that it answers an oversized body
  // itself; the rest of such a body is never read.
  auto read = httpd::ReadAtMost(request, kFilesWriteBodyBound);
  if (!read) return bodyFailed(read.error(), "invalid request body");
  // Only a view: `read` owns the bytes and has to stay alive until Write and the log lines below
  // are done.
  const std::string_view body = *read;
  const std::string& type = container->config.container_type;
  // A 3 MiB body gets here as its first 1048577 bytes, one more than the 1048576 a write may hold,
  // which is enough for Write to refuse it. The size logged for that failure is the cut length,
  // not what the client meant to send.
  auto written = files::Write(type, container->root, *rel, body);
  if (!written) {
    filesLogf(container->config, "action=write path={} size={} status=failed err={}", *rel, body.size(),
              written.error());
    return writeFilesError(written.error());
  }
  // `written` and `*written` answer different questions: the first says whether the write
  // succeeded, the second whether a backup was made. A successful write without a backup has a
  // true `written` and a false `*written`.
  filesLogf(container->config, "action=write path={} size={} backup_created={} status=ok", *rel, body.size(),
            *written);
  JsonWriter out;
  out.BeginObject().Field("backupCreated", *written).Field("path", *rel).Field("saved", true).EndObject();
  return okJSON(out);
}

// Hands the path to files::Delete as the client sent it, where the write normalises it first. The
// failure line therefore logs the raw text through logValue, while the success line and the reply
// use the path that Delete returns.
httpd::Response handleGameFilesDelete(const httpd::Request& request) {
  auto guard = beginHandlerOperation("file_delete", false, "deleting file");
  if (guard.conflict) return std::move(*guard.conflict);
  state::SlotRelease release(std::move(guard.release));
  auto container = requireFileContainer();
  if (!container) return std::move(container.error());

  const std::string path = queryPath(request);
  auto deleted = files::Delete(container->config.container_type, container->root, path);
  if (!deleted) {
    filesLogf(container->config, "action=delete path={} status=failed err={}", logValue(path), deleted.error());
    return writeFilesError(deleted.error());
  }
  filesLogf(container->config, "action=delete path={} status=ok", *deleted);
  JsonWriter out;
  out.BeginObject().Field("deleted", true).Field("path", *deleted).EndObject();
  return okJSON(out);
}

}  // namespace

// Loads the configuration anew for each request; nothing is kept here between calls. The error
// side is a finished reply, which the handlers return unchanged. Whatever makes LoadConfig fail,
// the client sees the same 400.
std::expected<FileContainer, httpd::Response> requireFileContainer() {
  auto config = state::LoadConfig();
  if (!config) return std::unexpected(jsonError(400, "no config loaded"));
  // The lower-cased copy serves the comparison alone: "Game" is accepted, yet the configuration
  // keeps its own spelling, which then reaches the files module and the log lines.
  const std::string type = ToLower(config->container_type);
  if (type != "game" && type != "dev") return std::unexpected(jsonError(400, "unsupported container type"));
  // The root has to be worked out before the next line moves the configuration away.
  std::string root = files::RuntimeRoot(*config);
  return FileContainer{std::move(*config), std::move(root)};
}

httpd::Response writeFilesError(const Error& err) {
  using namespace files;
  // A row pairs a fixed error with its status, and the reply carries the fixed error's message
  // rather than the text of `err`. A new fixed error in the files module needs a row here, or it
  // falls through to the 404 test and the 500 below.
  struct Mapping {
    const Error* fixed;
    int status;
  };
  // Tested in this order; the first match wins.
  const Mapping mappings[] = {
      {&ErrBadRoot, 403},       {&ErrInvalidPath, 400},  {&ErrPathEscape, 403},    {&ErrForbiddenPath, 403},
      {&ErrDeleteDenied, 403},
      {&ErrWriteDenied, 403},   {&ErrUploadDenied, 403}, {&ErrAlreadyExists, 409}, {&ErrNotDir, 400},
      {&ErrNotFile, 400},       {&ErrBinaryFile, 400},   {&ErrTooLarge, 413},      {&ErrWriteTooLarge, 413},
  };
  for (const Mapping& m : mappings) {
    if (IsError(err, *m.fixed)) return jsonError(m.status, m.fixed->message());
  }
  // Tested by kind and only after the table, so a fixed error that also had this kind would keep
  // the status of its row. What is left becomes a 500 with its full text.
  if (Is(err, ErrorKind::NotExist)) return jsonError(404, "path not found");
  return jsonError(500, err.Text());
}

std::string logValue(std::string_view text) {
  for (const char c : text) {
    // Where plain char is signed, a byte such as 0xC3 would be -61 and count as below 0x20, and
    // names with accented letters would be quoted for no reason. As unsigned it is 195 and passes.
    const auto b = static_cast<unsigned char>(c);
    // A single control byte gets the whole text quoted, not just that byte. 0x7F needs its own
    // test because it lies outside the range below 0x20.
    if (b < 0x20 || b == 0x7F) return Quote(text);
  }
  return std::string(text);
}

std::string attachmentDisposition(std::string_view name) {
  std::string value = "attachment; filename=\"";
  // A line break would end the header early. Each character is replaced one for one, so "a\r\nb"
  // becomes "a", two blanks and "b".
  for (const char c : name) value += (c == '\r' || c == '\n') ? ' ' : c;
  value += '"';
  return value;
}

// Takes the parts through a function, so it depends on no particular reader or request. A pass of
// the loop either returns or, for a part with another name, goes on to the next one.
httpd::Response uploadFromParts(const FileContainer& container, const std::string& rel, bool overwrite,
                                const NextUploadPart& next) {
  for (;;) {
    auto part = next();
    // Two layers to tell apart: an empty `part` means the body could not be read, an empty `*part`
    // that it ended properly. A body with only other fields therefore ends in "missing file part".
    if (!part) return bodyFailed(part.error(), "invalid multipart body");
    if (!*part) return jsonError(400, "missing file part");
    if ((*part)->form_name != "file") continue;  // the reader skips what is left of it
    // A failure of the body itself (malformed, cut short, stalled) is the
    // multipart body's fault, not the file service's.
    std::optional<Error> body_failed;
    // Passes the bytes through and keeps a copy of a read error, so that the reply below need not
    // depend on what Upload makes of it. The captures refer to this pass's `part` and
    // `body_failed`, so the reader must not be used beyond it.
    const files::BodyReader body = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
      auto got = (*part)->body(buffer, size);
      if (!got) body_failed = got.error();
      return got;
    };
    auto uploaded = files::Upload(container.config.container_type, container.root, rel, body, 0, overwrite);
    if (!uploaded) {
      filesLogf(container.config, "action=upload path={} overwrite={} status=failed err={}", rel, overwrite,
                uploaded.error());
      // Has to come before writeFilesError, which knows nothing of the body: a stalled client gets
      // 408 here and a malformed body 400. The log line above records Upload's error in either
      // case.
      if (body_failed) return bodyFailed(*body_failed, "invalid multipart body");
      return writeFilesError(uploaded.error());
    }
    filesLogf(container.config, "action=upload path={} size={} overwritten={} status=ok", rel, uploaded->size,
              uploaded->overwritten);
    JsonWriter out;
    out.BeginObject()
        .Field("overwritten", uploaded->overwritten)
        .Field("path", rel)
        .Key("size")
        .Int(uploaded->size)
        .Field("uploaded", true)
        .EndObject();
    return okJSON(out);
  }
}

httpd::Response HandleGameFilesList(const httpd::Request& request) {
  if (request.method != "GET") return jsonError(405, "GET only");
  auto container = requireFileContainer();
  if (!container) return std::move(container.error());
  auto listed = files::List(container->root, queryPath(request));
  if (!listed) return writeFilesError(listed.error());
  JsonWriter out;
  out.BeginObject().Field("path", listed->path).Key("entries").BeginArray();
  for (const files::Entry& e : listed->entries) {
    out.BeginObject();
    writeEntryMembers(out, e.name, e.path, e.type, e.size, e.modified);
    out.EndObject();
  }
  // `limit` and `truncated` go out with every listing, so a client can tell a cut listing from a
  // complete one.
  out.EndArray().Field("limit", listed->limit).Field("truncated", listed->truncated).EndObject();
  return okJSON(out);
}

httpd::Response HandleGameFilesStat(const httpd::Request& request) {
  if (request.method != "GET") return jsonError(405, "GET only");
  auto container = requireFileContainer();
  if (!container) return std::move(container.error());
  auto stat = files::Stat(container->config.container_type, container->root, queryPath(request));
  if (!stat) return writeFilesError(stat.error());
  JsonWriter out;
  out.BeginObject();
  writeEntryMembers(out, stat->name, stat->path, stat->type, stat->size, stat->modified);
  // The key is written first and its value by one of the branches below, so `source` is present in
  // every stat reply, as null when there is none.
  out.Field("isWritable", stat->is_writable).Field("hasBackup", stat->has_backup).Key("source");
  if (stat->source) {
    out.String(*stat->source);
  } else {
    out.Null();
  }
  out.EndObject();
  return okJSON(out);
}

httpd::Response HandleGameFilesRead(const httpd::Request& request) {
  if (request.method != "GET") return jsonError(405, "GET only");
  auto container = requireFileContainer();
  if (!container) return std::move(container.error());
  auto read = files::Read(container->root, queryPath(request));
  if (!read) return writeFilesError(read.error());
  JsonWriter out;
  out.BeginObject()
      .Field("path", read->path)
      .Key("size")
      .Int(read->size)
      .Field("content", read->content)
      .Field("truncated", read->truncated)
      .EndObject();
  return okJSON(out);
}

httpd::Response HandleGameFilesDownload(const httpd::Request& request) {
  // HEAD too: the file server answers it with the headers alone.
  if (request.method != "GET" && request.method != "HEAD") return jsonError(405, "GET only");
  auto container = requireFileContainer();
  if (!container) return std::move(container.error());
  auto download = files::OpenDownload(container->root, queryPath(request));
  if (!download) return writeFilesError(download.error());
  // The descriptor moves into ServeFile and is gone from `download`; the name stays and is used
  // again for the header. The header is set on whatever reply ServeFile builds, while the failures
  // above stay JSON.
  httpd::Response response = httpd::ServeFile(request, std::move(download->fd), download->name);
  response.SetHeader("Content-Disposition", attachmentDisposition(download->name));
  return response;
}

// Sorts by method before either handler runs, so a wrong method gets its 405 without touching the
// operation slot.
httpd::Response HandleGameFilesRoot(const httpd::Request& request) {
  if (request.method == "PUT") return handleGameFilesWrite(request);
  if (request.method == "DELETE") return handleGameFilesDelete(request);
  return jsonError(405, "PUT or DELETE only");
}

// The method is tested before the slot is asked for, so a wrong method gets 405 and not 409 even
// while another operation runs. As in the delete, the raw path goes to the files module and the
// path it returns is logged and sent back.
httpd::Response HandleGameFilesRevert(const httpd::Request& request) {
  if (request.method != "POST") return jsonError(405, "POST only");
  auto guard = beginHandlerOperation("file_revert", false, "reverting file");
  if (guard.conflict) return std::move(*guard.conflict);
  state::SlotRelease release(std::move(guard.release));
  auto container = requireFileContainer();
  if (!container) return std::move(container.error());

  const std::string path = queryPath(request);
  auto reverted = files::Revert(container->config.container_type, container->root, path);
  if (!reverted) {
    filesLogf(container->config, "action=revert path={} status=failed err={}", logValue(path), reverted.error());
    return writeFilesError(reverted.error());
  }
  filesLogf(container->config, "action=revert path={} status=ok", *reverted);
  JsonWriter out;
  out.BeginObject().Field("path", *reverted).Field("reverted", true).EndObject();
  return okJSON(out);
}

httpd::Response HandleGameFilesUpload(const httpd::Request& request) {
  if (request.method != "POST") return jsonError(405, "POST only");
  auto guard = beginHandlerOperation("file_upload", false, "uploading file");
  if (guard.conflict) return std::move(*guard.conflict);
  state::SlotRelease release(std::move(guard.release));
  auto container = requireFileContainer();
  if (!container) return std::move(container.error());
  // Only the family is checked, so any multipart subtype goes on to the reader.
  auto media = httpd::ParseMediaType(request.HeaderValue("Content-Type"));
  if (!media || !media->type.starts_with("multipart/")) return jsonError(400, "multipart/form-data required");
  auto rel = files::NormalizeVisiblePath(queryPath(request));
  if (!rel) return writeFilesError(rel.error());
  // Only "true", in any letter case, turns overwriting on; "1", "yes" or no parameter leave it
  // off.
  const bool overwrite = EqualFold(request.QueryValue("overwrite").value_or(""), "true");

  // Refused before a byte of the body is read (a client that waits for
  // "100 Continue" never sends it).
  if (isVanillaModLocked(container->config) && isModsPath(*rel)) {
    // The policy looks at the normalised path, so it has to follow NormalizeVisiblePath. On a
    // locked server "mods/a.jar" is refused, while "modsx/a.jar" and "config/a.txt" go on.
    filesLogf(container->config, "action=upload path={} overwrite={} status=denied reason=vanilla_mod_policy", *rel,
              overwrite);
    Logf("[mods] vmid={} enforcement=vanilla user_mods_blocked=true", container->config.vmid);
    return jsonError(403, "Vanilla servers do not support user-installed mods");
  }

  auto reader = httpd::MultipartReader::Open(request);
  if (!reader) return jsonError(400, "invalid multipart body");
  // Turns the reader's parts into UploadParts. Their bodies all read from the one reader, so a
  // part's body is good only until the next part is asked for. `reader` is captured by reference
  // and must outlive these functions, which it does because uploadFromParts finishes before this
  // handler returns.
  const NextUploadPart next = [&reader]() -> Result<std::optional<UploadPart>> {
    auto part = reader->NextPart();
    if (!part) return Fail(std::move(part.error()));
    if (!*part) return std::nullopt;
    return UploadPart{std::move((*part)->name),
                      [&reader](char* buffer, std::size_t size) { return reader->Read(buffer, size); }};
  };
  return uploadFromParts(*container, *rel, overwrite, next);
}

}  // namespace kvr::handlers
