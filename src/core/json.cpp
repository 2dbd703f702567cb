/*
 * Turns values into JSON text, turns text into an ordered document tree, and copies members of
 * such a tree into typed fields. The writer appends to one string; a stack of open containers and
 * an after-key flag tell beforeValue whether a comma or line break is due. Parsing runs nlohmann's
 * SAX parser over DocumentBuilder, which hangs each value into the innermost open container.
 * JsonFields gathers bindings first; Decode then matches each member to a binding, and assign
 * checks and stores the value.
 */
#include "core/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/utf8.h"

namespace kvr {

using Json = nlohmann::ordered_json;

// ---- Writer ----------------------------------------------------------------

namespace {

// The bytes a string cannot carry as they are: controls, '"', '\\', the three
// characters HTML treats specially, and every byte of a multibyte sequence
// (checked as UTF-8). Most texts have none, and go out in one copy.
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> care{};
  for (int c = 0; c < 256; ++c) {
    care[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return care;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* const end = text.data() + text.size();
  const char* run = text.data();  // start of the pending run copied as it is
  const char* p = run;
  while (p != end && !kNeedsCare[static_cast<unsigned char>(*p)]) ++p;
  if (p == end) {
    // Nothing to escape, as with nearly every key and value: one copy.
    // The size handed to the operation is not used: libstdc++ 12 hands the
    // grown capacity instead of the size asked for.
    const std::size_t at = out.size();
    const std::size_t size = at + text.size() + 2;
    out.resize_and_overwrite(size, [&](char* bytes, std::size_t) {
      bytes[at] = '"';
      std::memcpy(bytes + at + 1, text.data(), text.size());
      bytes[size - 1] = '"';
      return size;
    });
    return;
  }
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  auto escape = [&](std::size_t width, std::string_view replacement) {
    out.append(run, p);
    out.append(replacement);
    p += width;
    run = p;
  };
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (!kNeedsCare[c]) {
      ++p;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': escape(1, "\\\""); break;
        case '\\': escape(1, "\\\\"); break;
        case '\n': escape(1, "\\n"); break;
        case '\r': escape(1, "\\r"); break;
        case '\t': escape(1, "\\t"); break;
        default: {
          const char hex[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          escape(1, std::string_view(hex, sizeof hex));
        }
      }
      continue;
    }
    // Stepping by whole sequences keeps p off the continuation bytes of a valid character, which
    // would count as invalid on their own.
    const utf8::Rune r = utf8::Decode(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (!r.valid) {
      escape(r.size, "\\ufffd");
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      // Valid JSON, but line terminators to JavaScript.
      escape(r.size, r.value == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      p += r.size;
    }
  }
  out.append(run, end);
  out += '"';
}

// Room for a small document such as a status reply, so that it is not
// copied again and again as it grows from nothing.
JsonWriter::JsonWriter(Style style) : style_(style) { out_.reserve(1024); }

// Indents two spaces per container open at the time of the call: with two open, an item gets four
// spaces, and the bracket closing the inner one, written after the pop, gets two.
void JsonWriter::newline() {
  if (style_ != Style::Indented) return;
  out_ += '\n';
  out_.append(2 * stack_.size(), ' ');
}

// Separates array items; an object member's value follows its key directly.
void JsonWriter::beforeValue() {
  // Key has already written any comma and line break; clearing the flag lets the next Key separate
  // itself again.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  newline();
}

// beforeValue has to run before the push, so that the comma and indentation are counted against
// the parent and not the new object.
JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, true});
  return *this;
}

// Needs an open container, as back and pop_back on an empty stack are undefined. The pop comes
// before newline so that the brace lines up with the parent's items; an empty object stays {} on
// one line.
JsonWriter& JsonWriter::EndObject() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, true});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_ += ':';
  if (style_ == Style::Indented) out_ += ' ';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  beforeValue();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  beforeValue();
  // The longest result is the lowest int64_t, 20 characters with its sign, so to_chars cannot run
  // out of room.
  char digits[24];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  beforeValue();
  char digits[24];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  // Null calls beforeValue itself, so this test comes first; otherwise a comma could be written
  // twice.
  if (!std::isfinite(value)) return Null();
  beforeValue();
  // Go's float form: shortest round-trip digits, plain decimal in
  // [1e-6, 1e21), else exponent form with "e-07" shortened to "e-7".
  const double magnitude = std::fabs(value);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                       exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(end - buf);
  // For 1e-07, n is 5 and the last four characters are e-07: the 7 moves over the 0 and n becomes
  // 4. Longer exponents such as e-10 fail the test, and positive ones start at 21.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out_.append(buf, n);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// Recurses once per nesting level through the writer's own methods, so commas and indentation
// continue from the current level. Numbers are printed from their parsed value: 1.0 is a float and
// goes out as 1.
JsonWriter& JsonWriter::Value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return Bool(value.get<bool>());
    case Json::value_t::number_integer: return Int(value.get<int64_t>());
    case Json::value_t::number_unsigned: return Uint(value.get<uint64_t>());
    case Json::value_t::number_float: return Double(value.get<double>());
    case Json::value_t::string: return String(value.get_ref<const std::string&>());
    case Json::value_t::array:
      BeginArray();
      for (const Json& item : value) Value(item);
      return EndArray();
    case Json::value_t::object:
      BeginObject();
      for (auto it = value.begin(); it != value.end(); ++it) Key(it.key()).Value(it.value());
      return EndObject();
    default:  // null; binary and discarded never come out of a parse
      return Null();
  }
}

JsonWriter& JsonWriter::StringList(const std::vector<std::string>& values) {
  BeginArray();
  for (const std::string& v : values) String(v);
  return EndArray();
}

JsonWriter& JsonWriter::IntList(const std::vector<int64_t>& values) {
  BeginArray();
  for (int64_t v : values) Int(v);
  return EndArray();
}

// Moves the text out instead of copying it, so this is the last call on a writer. Containers still
// open are not closed here.
std::string JsonWriter::Finish(bool trailing_newline) {
  if (trailing_newline) out_ += '\n';
  return std::move(out_);
}

// ---- Parsing ---------------------------------------------------------------

namespace {

// Builds the document like nlohmann's own DOM parser, except that a repeated
// key drops its earlier member, so the last occurrence wins and keeps its
// place in document order (the DOM parser keeps the first place).
class DocumentBuilder {
 public:
  // These callbacks return true to let the parser go on; false stops it and makes sax_parse return
  // false.
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Without the erase, emplace would find the old member and keep its place: {a:1, b:2, a:3} has
  // to end as b, a with a at 3. Both calls may move members in memory, but open_ points only at
  // this object and its ancestors, and member_ is set anew.
  bool key(Json::string_t& k) {
    auto& members = *open_.back()->get_ptr<Json::object_t*>();
    members.erase(k);
    member_ = &members.emplace(std::move(k), Json()).first->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& ex) {
    // Drop the "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (const auto tag_end = what.find("] "); tag_end != std::string_view::npos) what.remove_prefix(tag_end + 2);
    error_ = what;
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Places a finished value and returns where it now lives.
  Json* place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json container) {
    // open_ holds the containers already open, so the 512th is accepted and the 513th refused. The
    // message is set here because returning false from a callback does not lead to parse_error.
    if (open_.size() >= kMaxJsonDepth) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    // The container is put in place while still empty and filled there. Its address holds until
    // close, since its parent gains nothing else in the meantime.
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> open_;  // containers being filled, innermost last
  Json* member_ = nullptr;   // the object member whose value comes next
  std::string error_;
};

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  DocumentBuilder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    return Fail(Error(ErrorKind::InvalidInput, "invalid JSON: " + builder.error()));
  }
  return std::move(builder.root());
}

// ---- Binding ---------------------------------------------------------------

JsonFields& JsonFields::Bind(std::string_view key, std::string& field) {
  // Copies the key but keeps only the address of the field, so the field must stay where it is
  // until the last Decode. The Type must match the pointer, because assign casts it back by that
  // tag alone.
  bindings_.push_back({std::string(key), Type::String, &field});
  return *this;
}
JsonFields& JsonFields::Bind(std::string_view key, int64_t& field) {
  bindings_.push_back({std::string(key), Type::Int64, &field});
  return *this;
}
JsonFields& JsonFields::Bind(std::string_view key, int& field) {
  bindings_.push_back({std::string(key), Type::Int, &field});
  return *this;
}
JsonFields& JsonFields::Bind(std::string_view key, bool& field) {
  bindings_.push_back({std::string(key), Type::Bool, &field});
  return *this;
}
JsonFields& JsonFields::Bind(std::string_view key, std::vector<std::string>& field) {
  bindings_.push_back({std::string(key), Type::StringList, &field});
  return *this;
}
JsonFields& JsonFields::Bind(std::string_view key, std::optional<std::vector<int64_t>>& field) {
  bindings_.push_back({std::string(key), Type::IntList, &field});
  return *this;
}

Result<void> JsonFields::Decode(std::string_view text) const {
  auto document = ParseJson(text);
  if (!document) return Fail(document.error());
  return Decode(*document);
}

Result<void> JsonFields::Decode(const Json& document) const {
  if (document.is_null()) return {};
  if (!document.is_object()) {
    return Fail(Error(ErrorKind::InvalidInput, fmt::format("json: cannot decode {} into an object", document.type_name())));
  }
  // A failure returns at once, so fields set from earlier members keep their new values. Keys
  // differing only in case can reach the same binding; a later one that is not null then
  // overwrites the earlier.
  for (auto it = document.begin(); it != document.end(); ++it) {
    const std::string& key = it.key();
    const Binding* match = nullptr;
    // All bindings are tried for the exact key before any is tried ignoring case: with ID and id
    // bound in that order, a member id must reach the second. Ignoring case, the first one bound
    // wins.
    for (const Binding& b : bindings_) {
      if (b.key == key) {
        match = &b;
        break;
      }
    }
    for (auto b = bindings_.begin(); match == nullptr && b != bindings_.end(); ++b) {
      if (EqualFold(b->key, key)) match = &*b;
    }
    if (match == nullptr) continue;
    if (auto r = assign(*match, it.value()); !r) return r;
  }
  return {};
}

Result<void> JsonFields::assign(const Binding& binding, const Json& value) const {
  std::string_view type_name;
  switch (binding.type) {
    case Type::String: type_name = "string"; break;
    case Type::Int64: case Type::Int: type_name = "integer"; break;
    case Type::Bool: type_name = "boolean"; break;
    case Type::StringList: type_name = "list of strings"; break;
    case Type::IntList: type_name = "list of integers"; break;
  }
  auto mismatch = [&](std::string_view what, bool element) {
    return Fail(Error(ErrorKind::InvalidInput,
                      fmt::format("json: cannot decode {} into {}field {} of type {}", what,
                                  element ? "an element of " : "", Quote(binding.key), type_name)));
  };
  // A null list element is the zero value, as in Go.
  auto integer = [&](const Json& v, int64_t lo, int64_t hi, bool element) -> Result<int64_t> {
    if (v.is_null()) return 0;
    // Whole numbers written as floats are refused too: 1e3 parses as a float and is reported as
    // number 1000.
    if (v.is_number_float()) return mismatch("number " + JsonWriter().Double(v.get<double>()).str(), element);
    if (!v.is_number()) return mismatch(v.type_name(), element);
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      // Compared as unsigned, since 9223372036854775808 cast to int64_t first would turn negative
      // and pass. The lower bound needs no test, as each caller's lo is negative.
      if (u > static_cast<uint64_t>(hi)) return mismatch(fmt::format("number {}", u), element);
      return static_cast<int64_t>(u);
    }
    const auto i = v.get<int64_t>();
    // The parser gives non-negative integers as unsigned, so from parsed text only negatives come
    // here: -2147483649 fails for an int field.
    if (i < lo || i > hi) return mismatch(fmt::format("number {}", i), element);
    return i;
  };

  // Settled before the switch, so null never counts as a wrong type. Only the optional list can
  // express absence; other fields keep what they had.
  if (value.is_null()) {
    if (binding.type == Type::IntList) *static_cast<std::optional<std::vector<int64_t>>*>(binding.field) = std::nullopt;
    return {};
  }
  switch (binding.type) {
    case Type::String:
      if (!value.is_string()) return mismatch(value.type_name(), false);
      *static_cast<std::string*>(binding.field) = value.get<std::string>();
      return {};
    case Type::Int64: {
      auto n = integer(value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), false);
      if (!n) return Fail(n.error());
      *static_cast<int64_t*>(binding.field) = *n;
      return {};
    }
    case Type::Int: {
      auto n = integer(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), false);
      if (!n) return Fail(n.error());
      *static_cast<int*>(binding.field) = static_cast<int>(*n);
      return {};
    }
    case Type::Bool:
      if (!value.is_boolean()) return mismatch(value.type_name(), false);
      *static_cast<bool*>(binding.field) = value.get<bool>();
      return {};
    case Type::StringList: {
      if (!value.is_array()) return mismatch(value.type_name(), false);
      // Filled apart and moved in at the end, so a bad item, as in ["a", 1], leaves the field with
      // its old content. A null item becomes an empty string.
      std::vector<std::string> list;
      for (const Json& item : value) {
        if (item.is_null()) {
          list.emplace_back();
          continue;
        }
        if (!item.is_string()) return mismatch(item.type_name(), true);
        list.push_back(item.get<std::string>());
      }
      *static_cast<std::vector<std::string>*>(binding.field) = std::move(list);
      return {};
    }
    case Type::IntList: {
      if (!value.is_array()) return mismatch(value.type_name(), false);
      std::vector<int64_t> list;
      for (const Json& item : value) {
        auto n = integer(item, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), true);
        if (!n) return Fail(n.error());
        list.push_back(*n);
      }
      *static_cast<std::optional<std::vector<int64_t>>*>(binding.field) = std::move(list);
      return {};
    }
  }
  return {};
}

// The result points into object and holds only while that object lives unchanged. With no exact
// key, the first fit in document order is taken: id in {Id: 1, ID: 2} gives 1.
const nlohmann::ordered_json* JsonMember(const nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

}  // namespace kvr
