// The one JSON writer of the wire rules, and lenient record decoding.
//
// Writer: compact or two-space indented; "<", ">" and "&" as \u003c \u003e
// \u0026; U+2028/U+2029 escaped; control bytes as \u00XX (\n \r \t short);
// invalid UTF-8 bytes as \ufffd; other text raw. Keys are written in the order
// given: records pass their fields in declared order, maps iterate a sorted
// container. Not thread-safe; one writer per document.
//
// Decoding: parse, then bind object keys to fields: an exact key match first,
// then a case-insensitive one; unknown keys ignored; null leaves a field alone;
// a value of the wrong JSON type (or an integer field given a fraction or an
// exponent) fails with ErrorKind::InvalidInput. Duplicate keys: the last wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace kvr {

class JsonWriter {
 public:
  enum class Style { Compact, Indented };
  explicit JsonWriter(Style style = Style::Compact);

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next member of the innermost object.
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  // Shortest form that reads back the same double; exponent form outside
  // [1e-6, 1e21), as "1e+21" / "1e-7". NaN and infinities write null.
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Writes a parsed document; object keys in the document's own order.
  JsonWriter& Value(const nlohmann::ordered_json& value);

  // Shorthands for one member.
  JsonWriter& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
  JsonWriter& Field(std::string_view key, const char* value) { return Key(key).String(value); }
  JsonWriter& Field(std::string_view key, int64_t value) { return Key(key).Int(value); }
  JsonWriter& Field(std::string_view key, int value) { return Key(key).Int(value); }
  JsonWriter& Field(std::string_view key, bool value) { return Key(key).Bool(value); }
  // A list written whole; an empty vector writes [] (callers write Null() for absent).
  JsonWriter& StringList(const std::vector<std::string>& values);
  JsonWriter& IntList(const std::vector<int64_t>& values);

  // The document so far; a reply adds "\n" with Finish(true).
  const std::string& str() const { return out_; }
  std::string Finish(bool trailing_newline);

 private:
  void beforeValue();
  void newline();

  Style style_;
  std::string out_;
  struct Level { bool is_object; bool empty; };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends `text` as a JSON string literal (quotes included) under the rules above.
void AppendJsonString(std::string& out, std::string_view text);

// Lists and objects ParseJson takes inside each other, the document's own
// included. Copying, writing and comparing documents recurse once per level.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses one whole JSON document (white space around it allowed, nothing
// else); deeper nesting than kMaxJsonDepth fails like a syntax error.
Result<nlohmann::ordered_json> ParseJson(std::string_view text);

// The member `key` of an object by the decoding rule: the exact key, else one
// equal to it ignoring letter case; nullptr when absent or not an object.
const nlohmann::ordered_json* JsonMember(const nlohmann::ordered_json& object, std::string_view key);

// Binds the members of a JSON object to fields. Usage:
//   JsonFields f;
//   f.Bind("vmid", cfg.vmid).Bind("game", cfg.game);
//   if (auto r = f.Decode(text); !r) ...
// A document that is null decodes to no change; any other non-object fails.
class JsonFields {
 public:
  JsonFields& Bind(std::string_view key, std::string& field);
  JsonFields& Bind(std::string_view key, int64_t& field);
  JsonFields& Bind(std::string_view key, int& field);
  JsonFields& Bind(std::string_view key, bool& field);
  JsonFields& Bind(std::string_view key, std::vector<std::string>& field);
  // nullopt when the key is absent or null.
  JsonFields& Bind(std::string_view key, std::optional<std::vector<int64_t>>& field);

  Result<void> Decode(std::string_view text) const;
  // Text as a std::string or a literal would otherwise match the document
  // overload just as well.
  Result<void> Decode(const std::string& text) const { return Decode(std::string_view(text)); }
  Result<void> Decode(const char* text) const { return Decode(std::string_view(text)); }
  Result<void> Decode(const nlohmann::ordered_json& document) const;

 private:
  enum class Type { String, Int64, Int, Bool, StringList, IntList };
  struct Binding { std::string key; Type type; void* field; };
  Result<void> assign(const Binding& binding, const nlohmann::ordered_json& value) const;
  std::vector<Binding> bindings_;
};

}  // namespace kvr
