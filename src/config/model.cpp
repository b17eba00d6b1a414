#include "config/model.h"

#include <limits>
#include <optional>
#include <variant>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "config/json_writer.h"
#include "config/keys.h"
#include "console/format.h"

namespace ferrowire::config {

Config globalConfig;
std::string configPath;

namespace {

using Json = nlohmann::ordered_json;

// Which keys a walk over the tables takes: the file form leaves out the
// rows of Scope::kResolvedOnly.
enum class Form { kResolved, kFile };

bool takes(Form form, Scope scope) { return form == Form::kResolved || scope == Scope::kBothForms; }

// Decoding.
const char* kindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

Error typeError(const Json& j, const std::string& path, const char* want) {
  std::string what = kindOf(j);
  if (j.is_number()) what = "number " + j.dump();
  return Error{"json: cannot unmarshal " + what + " into field \"" + path + "\" of type " + want, {}};
}

Error valueError(const std::string& shown, const std::string& path, const char* want) {
  return Error{"json: invalid value " + shown + " for field \"" + path + "\": " + want, {}};
}

// One decodeValue per kind of member; each leaves `out` unchanged on null.
Status decodeValue(const Json& j, std::string& out, const std::string& path, Form form);
Status decodeValue(const Json& j, int64_t& out, const std::string& path, Form form);
Status decodeValue(const Json& j, bool& out, const std::string& path, Form form);
Status decodeValue(const Json& j, std::optional<int64_t>& out, const std::string& path, Form form);
template <class E>
Status decodeValue(const Json& j, List<E>& out, const std::string& path, Form form);
template <KeyedRecord R>
Status decodeValue(const Json& j, R& out, const std::string& path, Form form);

Status decodeValue(const Json& j, std::string& out, const std::string& path, Form) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_string()) return typeError(j, path, "string");
  out = j.get_ref<const std::string&>();
  return std::nullopt;
}

Status decodeValue(const Json& j, int64_t& out, const std::string& path, Form) {
  if (j.is_null()) return std::nullopt;
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
    return std::nullopt;
  }
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v);
      return std::nullopt;
    }
  }
  return typeError(j, path, "integer");
}

Status decodeValue(const Json& j, bool& out, const std::string& path, Form) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_boolean()) return typeError(j, path, "bool");
  out = j.get<bool>();
  return std::nullopt;
}

Status decodeValue(const Json& j, std::optional<int64_t>& out, const std::string& path, Form form) {
  if (j.is_null()) return std::nullopt;
  int64_t v = 0;
  if (auto err = decodeValue(j, v, path, form)) return err;
  out = v;
  return std::nullopt;
}

// A list: null unsets it; otherwise every element decodes into a fresh
// element (as a whole list replaces the old one). A list longer than
// kMaxListItems is refused before any element is decoded: a few bytes of
// text per element ("{},") would otherwise cost kilobytes of memory each.
template <class E>
Status decodeValue(const Json& j, List<E>& out, const std::string& path, Form form) {
  if (j.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!j.is_array()) return typeError(j, path, "array");
  if (j.size() > kMaxListItems) {
    return Error{"json: more than " + std::to_string(kMaxListItems) + " items in field \"" + path + "\"", {}};
  }
  std::vector<E> items;
  items.reserve(j.size());
  size_t index = 0;
  for (const auto& el : j) {
    E item{};
    // Elements of an existing list are decoded over, as a record would be.
    if (out && index < out->size()) item = (*out)[index];
    if (auto err = decodeValue(el, item, path + "[" + std::to_string(index) + "]", form)) return err;
    items.push_back(std::move(item));
    ++index;
  }
  out = std::move(items);
  return std::nullopt;
}

Status checkValue(Check check, int64_t v, const std::string& path) {
  if (check == Check::kSeconds && v < 0) return valueError(std::to_string(v), path, "seconds must be 0 or more");
  if (check == Check::kConnectionLimit && v < 0) {
    return valueError(std::to_string(v), path, "want 0 (no limit) or more");
  }
  return std::nullopt;
}

Status checkValue(Check check, const std::optional<int64_t>& v, const std::string& path) {
  return v ? checkValue(check, *v, path) : std::nullopt;
}

Status checkValue(Check check, const std::string& v, const std::string& path) {
  if (check == Check::kProxyProtocol && !v.empty() && !EqualFoldAscii(v, "v1") && !EqualFoldAscii(v, "v2")) {
    return valueError(console::Quote(v), path, "want \"v1\" or \"v2\"");
  }
  return std::nullopt;
}

// No check applies to the other kinds.
template <class T>
Status checkValue(Check, const T&, const std::string&) {
  return std::nullopt;
}

// One key's value into its member; a checked value is stored only once it passes.
template <class R>
Status decodeRow(const Json& j, R& record, const Row<R>& row, const std::string& path, Form form) {
  return std::visit(
      [&](auto member) -> Status {
        auto& out = record.*member;
        if (row.check == Check::kNone || j.is_null()) return decodeValue(j, out, path, form);
        auto value = out;
        if (auto err = decodeValue(j, value, path, form)) return err;
        if (auto err = checkValue(row.check, value, path)) return err;
        out = std::move(value);
        return std::nullopt;
      },
      row.member);
}

template <KeyedRecord R>
Status decodeValue(const Json& j, R& out, const std::string& path, Form form) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return typeError(j, path.empty() ? std::string("(top level)") : path, "object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Row<R>* match = nullptr;
    for (const Row<R>& row : Keys<R>::rows) {
      if (takes(form, row.scope) && key == row.key) {
        match = &row;
        break;
      }
    }
    if (match == nullptr) {
      for (const Row<R>& row : Keys<R>::rows) {
        if (takes(form, row.scope) && EqualFold(key, row.key)) {
          match = &row;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    std::string sub = path.empty() ? std::string(match->key) : path + "." + std::string(match->key);
    if (auto err = decodeRow(it.value(), out, *match, sub, form)) return err;
  }
  return std::nullopt;
}

// Parses without letting an exception leave this module.
Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto at = what.find("] "); what.starts_with("[json.exception") && at != std::string::npos) {
      what = what.substr(at + 2);
    }
    return Fail("json: " + what);
  }
}

// The hand-off file's bytes that are not UTF-8 travel as lone low
// surrogate escapes, which the JSON parser refuses. Before parsing, each
// such escape becomes a NUL followed by the Latin-1 character of its byte,
// and each escaped NUL is doubled; restoreRawBytes undoes both after
// parsing. (JSON has no raw control characters in strings, so every NUL in
// a parsed string comes from one of these escapes.)
std::string protectRawBytes(std::string_view json) {
  auto hexValue = [](std::string_view h) -> int {
    int v = 0;
    for (char c : h) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  bool afterHigh = false;  // the last thing copied was a \ud800-\udbff escape
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '"') {
      inString = false;
      afterHigh = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= json.size()) {
      afterHigh = false;
      out += c;
      continue;
    }
    int v = json[i + 1] == 'u' && i + 6 <= json.size() ? hexValue(json.substr(i + 2, 4)) : -1;
    if (v == 0) {
      out += "\\u0000\\u0000";
    } else if (v >= 0xDC80 && v <= 0xDCFF && !afterHigh) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u0000\\u00";
      out += hex[(v >> 4) & 15];
      out += hex[v & 15];
    } else if (v >= 0) {
      out.append(json.substr(i, 6));
    } else {
      out.append(json.substr(i, 2));  // a two-character escape, or what the parser will refuse
    }
    afterHigh = v >= 0xD800 && v <= 0xDBFF;
    i += v >= 0 ? 5 : 1;
  }
  return out;
}

void restoreRawBytes(std::string& s) {
  size_t at = s.find('\0');
  if (at == std::string::npos) return;
  std::string out = s.substr(0, at);
  for (size_t i = at; i < s.size(); ++i) {
    if (s[i] != '\0' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    auto next = static_cast<unsigned char>(s[i + 1]);
    if (next == 0) {
      out += '\0';
      i += 1;
    } else if ((next == 0xC2 || next == 0xC3) && i + 2 < s.size()) {
      // U+0080-U+00FF in UTF-8: the byte of the same value.
      out += static_cast<char>(((next & 0x03) << 6) | (static_cast<unsigned char>(s[i + 2]) & 0x3F));
      i += 2;
    } else {
      out += s[i];
    }
  }
  s = std::move(out);
}

void restoreRawBytes(Json& j) {
  if (j.is_string()) {
    restoreRawBytes(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& el : j) restoreRawBytes(el);
  }
}

// Encoding: one writeValue per kind of member.
void writeValue(JsonWriter& w, const std::string& s, Form) { w.String(s); }
void writeValue(JsonWriter& w, int64_t v, Form) { w.Int(v); }
void writeValue(JsonWriter& w, bool v, Form) { w.Bool(v); }

void writeValue(JsonWriter& w, const std::optional<int64_t>& v, Form) {
  if (v) {
    w.Int(*v);
  } else {
    w.Null();
  }
}

template <class E>
void writeValue(JsonWriter& w, const List<E>& list, Form form);

// Whether a Presence::kWhenSet key is written.
bool isSet(const std::string& s) { return !s.empty(); }
bool isSet(int64_t v) { return v != 0; }
bool isSet(bool v) { return v; }
template <class T>
bool isSet(const std::optional<T>& v) {
  return v.has_value();
}
// A record has no unset state of its own.
template <KeyedRecord R>
bool isSet(const R&) {
  return true;
}

template <KeyedRecord R>
void writeValue(JsonWriter& w, const R& record, Form form) {
  w.BeginObject();
  for (const Row<R>& row : Keys<R>::rows) {
    if (!takes(form, row.scope)) continue;
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          if (row.presence == Presence::kWhenSet && !isSet(value)) return;
          w.Key(row.key);
          writeValue(w, value, form);
        },
        row.member);
  }
  w.EndObject();
}

template <class E>
void writeValue(JsonWriter& w, const List<E>& list, Form form) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const E& el : *list) writeValue(w, el, form);
  w.EndArray();
}

std::string encode(const Config& cfg, int indent, Form form) {
  JsonWriter w(indent);
  writeValue(w, cfg, form);
  return w.Text();
}

}  // namespace

std::string Tunnel::Name() const {
  return console::Format("<%s:%d -> %s:%d>", {Listen.Addr, Listen.Port, Connect.Addr, Connect.Port});
}

std::string Config::String() const { return EncodeJson(*this, 4); }

Status DecodeJson(std::string_view json, Config& into, JsonSource source) {
  if (source == JsonSource::kHandOff) {
    auto j = parse(protectRawBytes(json));
    if (!j) return j.error();
    restoreRawBytes(*j);
    return decodeValue(*j, into, "", Form::kResolved);
  }
  auto j = parse(json);
  if (!j) return j.error();
  return decodeValue(*j, into, "", Form::kResolved);
}

Status DecodeJson(std::string_view json, _Config& into) {
  auto j = parse(json);
  if (!j) return j.error();
  return decodeValue(*j, static_cast<Config&>(into), "", Form::kFile);
}

std::string EncodeJson(const Config& cfg, int indent) { return encode(cfg, indent, Form::kResolved); }
std::string EncodeJson(const _Config& cfg, int indent) { return encode(cfg, indent, Form::kFile); }

}  // namespace ferrowire::config
