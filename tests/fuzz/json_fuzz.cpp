// libFuzzer target for JSON parsing, the record decoder and the writer.
// - A parsed document written back by JsonWriter parses to an equal one.
// - Decoding binds fields of every kind without crashing, whatever the
//   document's shape.
// - Any text written as a JSON string reads back as itself when it is valid
//   UTF-8 (the writer replaces only invalid bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto document = kvr::ParseJson(text)) {
    kvr::JsonWriter out;
    out.Value(*document);
    auto again = kvr::ParseJson(out.str());
    if (!again || *again != *document) std::abort();

    std::string s;
    int64_t i64 = 0;
    int i = 0;
    bool b = false;
    std::vector<std::string> list;
    std::optional<std::vector<int64_t>> ints;
    kvr::JsonFields fields;
    fields.Bind("id", s).Bind("vmid", i64).Bind("memory_mb", i).Bind("enabled", b).Bind("paths", list).Bind("ports",
                                                                                                         ints);
    (void)fields.Decode(*document);
  }

  std::string literal;
  kvr::AppendJsonString(literal, text);
  auto read = kvr::ParseJson(literal);
  if (!read || !read->is_string()) std::abort();
  if (kvr::ValidUTF8(text) && read->get<std::string>() != text) std::abort();
  return 0;
}
