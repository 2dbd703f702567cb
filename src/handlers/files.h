// Internal to handlers (and its tests): the pieces of the file endpoints.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "files/files.h"
#include "httpd/httpd.h"
#include "state/config.h"

namespace kvr::handlers {

// The stored configuration of a game or dev container (type ignoring letter
// case) and its runtime root; else the reply: 400 "no config loaded" or 400
// "unsupported container type".
struct FileContainer {
  state::Config config;
  std::string root;
};
std::expected<FileContainer, httpd::Response> requireFileContainer();

// The JSON error reply of a file-service error, by the fixed error's identity
// (400, 403, 409, 413), not-exist as 404 "path not found", else 500 with the
// error's text.
httpd::Response writeFilesError(const Error& err);

// A request value as it goes into a log line: as it is, or quoted (%q) when
// it holds a control character, so that no line can be forged.
std::string logValue(std::string_view text);

// "[files] vmid=%d type=%s " and the caller's words, through the agent log.
template <typename... Args>
void filesLogf(const state::Config& config, fmt::format_string<Args...> format, Args&&... args) {
  Logf("[files] vmid={} type={} {}", config.vmid, config.container_type,
       fmt::format(format, std::forward<Args>(args)...));
}

// The Content-Disposition of a download: attachment; filename="<name>", with
// line breaks sent as blanks.
std::string attachmentDisposition(std::string_view name);

// One part of a multipart upload body.
struct UploadPart {
  std::string form_name;    // the name of its Content-Disposition
  files::BodyReader body;   // its content
};
// The next part, nullopt after the last, or the reader's error.
using NextUploadPart = std::function<Result<std::optional<UploadPart>>()>;

// The upload route once the body is open as parts: the first part named
// "file" is streamed into files::Upload at `rel` (normalised), parts before
// it are skipped, later ones not read. Logs the outcome; replies 200 with
// the upload record, 400 "invalid multipart body" (the parts, or the file
// part's content, cannot be read) or "missing file part", or the
// file-service error.
httpd::Response uploadFromParts(const FileContainer& container, const std::string& rel, bool overwrite,
                                const NextUploadPart& next);

}  // namespace kvr::handlers
