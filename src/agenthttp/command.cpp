#include "agenthttp/command.h"

#include <nlohmann/json.hpp>

#include <map>
#include <sstream>
#include <vector>

#include "core/json.h"
#include "core/text.h"

namespace kvr::agenthttp {
namespace {

constexpr std::size_t kCommandJsonLimit = 4096;
constexpr std::size_t kCommandFormLimit = 64 * 1024;
constexpr std::size_t kCommandMaxBytes = 512;

using FormValues = std::map<std::string, std::vector<std::string>>;

// Appends the pairs of an encoded form; false at the first malformed pair (a
// bad escape, or a ";" which no longer separates pairs).
bool parseFormInto(std::string_view text, FormValues& values) {
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return false;
    std::size_t eq = pair.find('=');
    auto key = httpd::UnescapeFormComponent(pair.substr(0, eq));
    auto value = httpd::UnescapeFormComponent(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) return false;
    values[*key].push_back(std::move(*value));
  }
  return true;
}

std::string firstValue(const FormValues& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? std::string{} : it->second.front();
}

bool isFormEncoded(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  return EqualFold(Trim(media), "application/x-www-form-urlencoded");
}

}  // namespace

Result<std::string> commandFromBody(const httpd::Request& request) {
  std::string_view content_type = request.HeaderValue("Content-Type");
  if (content_type.find("application/json") == std::string_view::npos) {
    FormValues values;
    if (isFormEncoded(content_type)) {
      if (request.body.size() > kCommandFormLimit || !parseFormInto(request.body, values)) return Fail("bad form");
    }
    if (!parseFormInto(request.raw_query, values)) return Fail("bad form");
    std::string command = firstValue(values, "command");
    return command.empty() ? firstValue(values, "cmd") : command;
  }

  // One object from the first 4096 bytes; whatever follows it is ignored.
  std::string command;
  std::string cmd;
  try {
    std::istringstream in(request.body.substr(0, kCommandJsonLimit));
    nlohmann::ordered_json document;
    in >> document;
    JsonFields fields;
    fields.Bind("command", command).Bind("cmd", cmd);
    if (!fields.Decode(document)) return Fail("bad json");
  } catch (const nlohmann::json::exception&) {
    return Fail("bad json");
  }
  return command.empty() ? cmd : command;
}

Result<void> validateConsoleCommand(std::string_view command) {
  if (command.size() > kCommandMaxBytes) return Fail("command exceeds 512 byte limit");
  // Bytes below 0x80 are whole characters in UTF-8, so a byte test finds
  // every control character and passes everything from U+0080 up.
  for (unsigned char c : command) {
    if (c < 0x20 || c == 0x7f) return Fail("command contains control characters");
  }
  return {};
}

}  // namespace kvr::agenthttp
