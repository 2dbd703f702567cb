// libFuzzer target for the command of POST /console/command. The input's
// first line is the Content-Type, its second the query, the rest the body.
// A command that passes the checks must come back unchanged when a client
// sends it again, encoded as a form and as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agenthttp/command.h"
#include "core/json.h"
#include "core/text.h"

namespace {

std::string_view line(std::string_view& rest) {
  const std::size_t eol = rest.find('\n');
  std::string_view first = rest.substr(0, eol);
  rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
  return first;
}

std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

kvr::httpd::Request request(std::string content_type, std::string query, std::string body) {
  kvr::httpd::Request r;
  r.method = "POST";
  r.headers.push_back({"Content-Type", std::move(content_type)});
  r.raw_query = std::move(query);
  r.body = std::move(body);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view content_type = line(rest);
  const std::string_view query = line(rest);
  auto command = kvr::agenthttp::commandFromBody(request(std::string(content_type), std::string(query),
                                                         std::string(rest)));
  if (!command || command->empty() || !kvr::agenthttp::validateConsoleCommand(*command)) return 0;

  auto form = kvr::agenthttp::commandFromBody(
      request("application/x-www-form-urlencoded", "", "command=" + formEncode(*command)));
  if (!form || *form != *command) std::abort();
  if (kvr::ValidUTF8(*command)) {
    std::string json = "{\"command\":";
    kvr::AppendJsonString(json, *command);
    json += '}';
    auto decoded = kvr::agenthttp::commandFromBody(request("application/json", "", json));
    if (!decoded || *decoded != *command) std::abort();
  }
  return 0;
}
