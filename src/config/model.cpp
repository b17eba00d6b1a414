#include "config/model.h"

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "config/json_writer.h"
#include "console/format.h"

namespace ferrowire::config {

Config globalConfig;
std::string configPath;

namespace {

using Json = nlohmann::ordered_json;

// Decoding: one table of fields per record; each field knows how to decode
// a JSON value into its member.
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

Status decodeString(const Json& j, std::string& out, const std::string& path) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_string()) return typeError(j, path, "string");
  out = j.get_ref<const std::string&>();
  return std::nullopt;
}

Status decodeInt(const Json& j, int64_t& out, const std::string& path) {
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

// Whole seconds that may be left out; negative values are refused.
Status decodeOptionalSeconds(const Json& j, std::optional<int64_t>& out, const std::string& path) {
  if (j.is_null()) return std::nullopt;
  int64_t v = 0;
  if (auto err = decodeInt(j, v, path)) return err;
  if (v < 0) {
    return Error{"json: invalid value " + std::to_string(v) + " for field \"" + path +
                     "\": seconds must be 0 or more",
                 {}};
  }
  out = v;
  return std::nullopt;
}

Status decodeBool(const Json& j, bool& out, const std::string& path) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_boolean()) return typeError(j, path, "bool");
  out = j.get<bool>();
  return std::nullopt;
}

Error valueError(const std::string& shown, const std::string& path, const char* want) {
  return Error{"json: invalid value " + shown + " for field \"" + path + "\": " + want, {}};
}

Status decodeConnectionLimit(const Json& j, int64_t& out, const std::string& path) {
  int64_t v = out;
  if (auto err = decodeInt(j, v, path)) return err;
  if (v < 0) return valueError(std::to_string(v), path, "want 0 (no limit) or more");
  out = v;
  return std::nullopt;
}

Status decodeProxyProtocol(const Json& j, std::string& out, const std::string& path) {
  std::string v = out;
  if (auto err = decodeString(j, v, path)) return err;
  if (!v.empty() && !EqualFoldAscii(v, "v1") && !EqualFoldAscii(v, "v2")) {
    return valueError(console::Quote(v), path, "want \"v1\" or \"v2\"");
  }
  out = v;
  return std::nullopt;
}

template <class T>
using FieldDecoder = std::function<Status(const Json&, T&, const std::string&)>;

template <class T>
struct Field {
  const char* key;
  FieldDecoder<T> decode;
};

template <class T>
Status decodeObject(const Json& j, T& out, const std::string& path, const std::vector<Field<T>>& fields) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return typeError(j, path.empty() ? std::string("(top level)") : path, "object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Field<T>* match = nullptr;
    for (const auto& f : fields) {
      if (key == f.key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (EqualFold(key, f.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    std::string sub = path.empty() ? std::string(match->key) : path + "." + match->key;
    if (auto err = match->decode(it.value(), out, sub)) return err;
  }
  return std::nullopt;
}

// A list: null unsets it; otherwise every element decodes into a fresh
// element (as a whole list replaces the old one).
template <class E, class F>
Status decodeList(const Json& j, List<E>& out, const std::string& path, F decodeElement) {
  if (j.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!j.is_array()) return typeError(j, path, "array");
  std::vector<E> items;
  items.reserve(j.size());
  size_t index = 0;
  for (const auto& el : j) {
    E item{};
    // Elements of an existing list are decoded over, as a record would be.
    if (out && index < out->size()) item = (*out)[index];
    if (auto err = decodeElement(el, item, path + "[" + std::to_string(index) + "]")) return err;
    items.push_back(std::move(item));
    ++index;
  }
  out = std::move(items);
  return std::nullopt;
}

#define STR(T, key, member) Field<T>{key, [](const Json& j, T& r, const std::string& p) { return decodeString(j, r.member, p); }}
#define INT(T, key, member) Field<T>{key, [](const Json& j, T& r, const std::string& p) { return decodeInt(j, r.member, p); }}
#define SECONDS(T, key, member) Field<T>{key, [](const Json& j, T& r, const std::string& p) { return decodeOptionalSeconds(j, r.member, p); }}
#define BOOL(T, key, member) Field<T>{key, [](const Json& j, T& r, const std::string& p) { return decodeBool(j, r.member, p); }}
#define LIST(T, key, member, fn) Field<T>{key, [](const Json& j, T& r, const std::string& p) { return decodeList(j, r.member, p, fn); }}
#define OBJ(T, key, member, fn) Field<T>{key, [](const Json& j, T& r, const std::string& p) { return fn(j, r.member, p); }}

Status decodeStringElement(const Json& j, std::string& s, const std::string& p) { return decodeString(j, s, p); }

Status decodeCertItem(const Json& j, CertItem& r, const std::string& p) {
  static const std::vector<Field<CertItem>> fields = {
      STR(CertItem, "cert", CertFile),
      STR(CertItem, "cert_pem", CertPem),
  };
  return decodeObject(j, r, p, fields);
}

// The resolved and the file forms share their keys; the file form lacks the
// PEM texts. One template per record serves both.
template <class Pair>
Status decodePair(const Json& j, Pair& r, const std::string& p) {
  static const std::vector<Field<Pair>> fields = [] {
    std::vector<Field<Pair>> f = {
        STR(Pair, "cert", CertFile),
        STR(Pair, "key", KeyFile),
        STR(Pair, "passphrase", Passphrase),
    };
    if constexpr (requires(Pair x) { x.CertPem; }) {
      f.push_back(STR(Pair, "cert_pem", CertPem));
      f.push_back(STR(Pair, "key_pem", KeyPem));
    }
    return f;
  }();
  return decodeObject(j, r, p, fields);
}

template <class Side>
using PairOf = typename decltype(Side::Certs)::value_type::value_type;

// Adds "ca_pem" to the fields of a side that has it.
template <class Side>
void addCaPem(std::vector<Field<Side>>& f) {
  if constexpr (requires(Side x) { x.CADatas; }) f.push_back(LIST(Side, "ca_pem", CADatas, decodeCertItem));
}

template <class Listen>
Status decodeListen(const Json& j, Listen& r, const std::string& p) {
  static const std::vector<Field<Listen>> fields = [] {
    std::vector<Field<Listen>> f = {
        STR(Listen, "address", Addr),
        INT(Listen, "port", Port),
        LIST(Listen, "certs", Certs, decodePair<PairOf<Listen>>),
        STR(Listen, "client-auth", ClientAuth),
        STR(Listen, "client-verify", ClientVerify),
        LIST(Listen, "ca", CACerts, decodeStringElement),
        STR(Listen, "custom", Custom),
        SECONDS(Listen, "handshake-timeout", HandshakeTimeout),
        Field<Listen>{"max-connections", [](const Json& j, Listen& r, const std::string& p) {
                        return decodeConnectionLimit(j, r.MaxConnections, p);
                      }},
    };
    addCaPem(f);
    return f;
  }();
  return decodeObject(j, r, p, fields);
}

template <class Connect>
Status decodeConnect(const Json& j, Connect& r, const std::string& p) {
  static const std::vector<Field<Connect>> fields = [] {
    std::vector<Field<Connect>> f = {
        STR(Connect, "address", Addr),
        INT(Connect, "port", Port),
        INT(Connect, "timeout", Timeout),
        BOOL(Connect, "tls", ConnectTLS),
        STR(Connect, "server-name", ServerName),
        LIST(Connect, "certs", Certs, decodePair<PairOf<Connect>>),
        STR(Connect, "server-verify", ServerVerify),
        LIST(Connect, "ca", CACerts, decodeStringElement),
        STR(Connect, "custom", Custom),
        Field<Connect>{"proxy-protocol", [](const Json& j, Connect& r, const std::string& p) {
                         return decodeProxyProtocol(j, r.ProxyProtocol, p);
                       }},
    };
    addCaPem(f);
    return f;
  }();
  return decodeObject(j, r, p, fields);
}

template <class T>
Status decodeTunnel(const Json& j, T& r, const std::string& p) {
  static const std::vector<Field<T>> fields = {
      OBJ(T, "listen", Listen, decodeListen<decltype(T::Listen)>),
      OBJ(T, "connect", Connect, decodeConnect<decltype(T::Connect)>),
  };
  return decodeObject(j, r, p, fields);
}

template <class Cfg>
Status decodeConfig(const Json& j, Cfg& r, const std::string& p) {
  using TunnelT = typename decltype(Cfg::Tunnels)::value_type::value_type;
  static const std::vector<Field<Cfg>> fields = {
      STR(Cfg, "user", User),
      STR(Cfg, "group", Group),
      LIST(Cfg, "tunnels", Tunnels, decodeTunnel<TunnelT>),
      BOOL(Cfg, "log-connections", LogConnections),
  };
  if constexpr (requires(Cfg x) { x.WorkDir; }) {
    static const std::vector<Field<Cfg>> resolved = [] {
      auto f = fields;
      f.push_back(STR(Cfg, "work_dir", WorkDir));
      return f;
    }();
    return decodeObject(j, r, p, resolved);
  }
  return decodeObject(j, r, p, fields);
}

#undef STR
#undef INT
#undef SECONDS
#undef BOOL
#undef LIST
#undef OBJ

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

// Encoding.
template <class T, class F>
void writeList(JsonWriter& w, const List<T>& list, F writeElement) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& el : *list) writeElement(w, el);
  w.EndArray();
}

void writeString(JsonWriter& w, const std::string& s) { w.String(s); }

void writeCertItem(JsonWriter& w, const CertItem& c) {
  w.BeginObject();
  w.Key("cert"); w.String(c.CertFile);
  w.Key("cert_pem"); w.String(c.CertPem);
  w.EndObject();
}

void writePair(JsonWriter& w, const CertKeyPair& c) {
  w.BeginObject();
  w.Key("cert"); w.String(c.CertFile);
  w.Key("key"); w.String(c.KeyFile);
  w.Key("cert_pem"); w.String(c.CertPem);
  w.Key("key_pem"); w.String(c.KeyPem);
  w.Key("passphrase"); w.String(c.Passphrase);
  w.EndObject();
}

void writeFilePair(JsonWriter& w, const _CertKeyPair& c) {
  w.BeginObject();
  w.Key("cert"); w.String(c.CertFile);
  w.Key("key"); w.String(c.KeyFile);
  w.Key("passphrase"); w.String(c.Passphrase);
  w.EndObject();
}

template <class L, class P>
void writeListen(JsonWriter& w, const L& l, P writePairFn, bool withPem) {
  w.BeginObject();
  w.Key("address"); w.String(l.Addr);
  w.Key("port"); w.Int(l.Port);
  w.Key("certs"); writeList(w, l.Certs, writePairFn);
  w.Key("client-auth"); w.String(l.ClientAuth);
  w.Key("client-verify"); w.String(l.ClientVerify);
  w.Key("ca"); writeList(w, l.CACerts, writeString);
  if constexpr (requires { l.CADatas; }) {
    if (withPem) { w.Key("ca_pem"); writeList(w, l.CADatas, writeCertItem); }
  }
  w.Key("custom"); w.String(l.Custom);
  if (l.HandshakeTimeout) { w.Key("handshake-timeout"); w.Int(*l.HandshakeTimeout); }
  if (l.MaxConnections != 0) { w.Key("max-connections"); w.Int(l.MaxConnections); }
  w.EndObject();
}

template <class C, class P>
void writeConnect(JsonWriter& w, const C& c, P writePairFn, bool withPem) {
  w.BeginObject();
  w.Key("address"); w.String(c.Addr);
  w.Key("port"); w.Int(c.Port);
  w.Key("timeout"); w.Int(c.Timeout);
  w.Key("tls"); w.Bool(c.ConnectTLS);
  w.Key("server-name"); w.String(c.ServerName);
  w.Key("certs"); writeList(w, c.Certs, writePairFn);
  w.Key("server-verify"); w.String(c.ServerVerify);
  w.Key("ca"); writeList(w, c.CACerts, writeString);
  if constexpr (requires { c.CADatas; }) {
    if (withPem) { w.Key("ca_pem"); writeList(w, c.CADatas, writeCertItem); }
  }
  w.Key("custom"); w.String(c.Custom);
  if (!c.ProxyProtocol.empty()) { w.Key("proxy-protocol"); w.String(c.ProxyProtocol); }
  w.EndObject();
}

template <class Cfg, class P>
std::string encode(const Cfg& cfg, int indent, P writePairFn) {
  JsonWriter w(indent);
  w.BeginObject();
  w.Key("user"); w.String(cfg.User);
  w.Key("group"); w.String(cfg.Group);
  w.Key("tunnels");
  writeList(w, cfg.Tunnels, [&](JsonWriter& ww, const auto& t) {
    ww.BeginObject();
    ww.Key("listen"); writeListen(ww, t.Listen, writePairFn, true);
    ww.Key("connect"); writeConnect(ww, t.Connect, writePairFn, true);
    ww.EndObject();
  });
  if (cfg.LogConnections) { w.Key("log-connections"); w.Bool(true); }
  if constexpr (requires { cfg.WorkDir; }) {
    if (!cfg.WorkDir.empty()) {
      w.Key("work_dir");
      w.String(cfg.WorkDir);
    }
  }
  w.EndObject();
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
    return decodeConfig(*j, into, "");
  }
  auto j = parse(json);
  if (!j) return j.error();
  return decodeConfig(*j, into, "");
}

Status DecodeJson(std::string_view json, _Config& into) {
  auto j = parse(json);
  if (!j) return j.error();
  return decodeConfig(*j, into, "");
}

std::string EncodeJson(const Config& cfg, int indent) { return encode(cfg, indent, writePair); }
std::string EncodeJson(const _Config& cfg, int indent) { return encode(cfg, indent, writeFilePair); }

}  // namespace ferrowire::config
