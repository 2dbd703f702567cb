// The access settings of the environment, read once at start.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agenthttp/agenthttp.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/secret.h"

extern char** environ;

namespace kvr::agenthttp {
namespace {

constexpr std::string_view kTokenVar = "KVR_AGENT_TOKEN";

// Zeroes the value of every KVR_AGENT_TOKEN entry in place and removes the
// variable: children inherit the environment, and /proc/<pid>/environ and a
// core dump show the original block, which holds the bytes themselves.
void wipeTokenVariable() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.size() > kTokenVar.size() && text.starts_with(kTokenVar) && text[kTokenVar.size()] == '=') {
      ::explicit_bzero(*entry + kTokenVar.size() + 1, text.size() - kTokenVar.size() - 1);
    }
  }
  ::unsetenv(std::string(kTokenVar).c_str());
}

// A client can send only visible ASCII in a header value, and blanks would
// be cut off or split the credentials.
bool sendable(std::string_view token) {
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

Result<std::shared_ptr<const Secret>> checkedToken(std::string_view source, std::string_view token) {
  if (token.empty()) return Fail(Error(ErrorKind::InvalidInput, fmt::format("{}: empty token", source)));
  if (token.size() > Secret::kMaxBytes) {
    return Fail(Error(ErrorKind::InvalidInput, fmt::format("{}: token longer than {} bytes", source, Secret::kMaxBytes)));
  }
  if (!sendable(token)) {
    return Fail(Error(ErrorKind::InvalidInput,
                      fmt::format("{}: the token may hold visible ASCII characters only (no blanks)", source)));
  }
  return Secret::Copy(token);
}

Result<std::shared_ptr<const Secret>> tokenFromFile(const std::string& path) {
  char buffer[Secret::kMaxBytes];
  struct Wipe {
    char* data;
    ~Wipe() { ::explicit_bzero(data, Secret::kMaxBytes); }
  } wipe{buffer};
  auto read = ReadPrivateFile(path, buffer);
  if (!read) return Fail(Wrap("KVR_AGENT_TOKEN_FILE", read.error()));
  std::string_view token(buffer, *read);
  while (!token.empty() && std::strchr(" \t\r\n\v\f", token.back()) != nullptr) token.remove_suffix(1);
  return checkedToken(fmt::format("KVR_AGENT_TOKEN_FILE {}", path), token);
}

}  // namespace

Result<httpd::AccessControl> LoadAccessControl() {
  httpd::AccessControl access;
  const char* token_value = std::getenv("KVR_AGENT_TOKEN");
  const char* token_file = std::getenv("KVR_AGENT_TOKEN_FILE");
  Result<std::shared_ptr<const Secret>> token;
  std::string source;
  if (token_value != nullptr && token_file != nullptr) {
    token = Fail(Error(ErrorKind::InvalidInput, "KVR_AGENT_TOKEN and KVR_AGENT_TOKEN_FILE are both set; set one"));
  } else if (token_value != nullptr) {
    token = checkedToken(kTokenVar, token_value);
    source = "KVR_AGENT_TOKEN";
  } else if (token_file != nullptr) {
    token = *token_file == '\0' ? Fail(Error(ErrorKind::InvalidInput, "KVR_AGENT_TOKEN_FILE: empty path"))
                                : tokenFromFile(token_file);
    source = fmt::format("KVR_AGENT_TOKEN_FILE {}", token_file);
  }
  if (token_value != nullptr) wipeTokenVariable();
  if (!token) return Fail(token.error());
  access.token = std::move(*token);

  // Empty counts as unset, as for the other variables of the agent.
  const char* origins = std::getenv("KVR_AGENT_ALLOWED_ORIGINS");
  if (origins != nullptr && *origins != '\0') {
    auto parsed = httpd::ParseOrigins(origins);
    if (!parsed) return Fail(Wrap("KVR_AGENT_ALLOWED_ORIGINS", parsed.error()));
    access.allowed_origins = std::move(*parsed);
  }

  if (access.token) Logf("[agent] access control: bearer token required on every route but /health (from {})", source);
  if (!access.allowed_origins.empty()) {
    Logf("[agent] access control: console stream origins allowed: {}", fmt::join(access.allowed_origins, ", "));
  }
  return access;
}

}  // namespace kvr::agenthttp
