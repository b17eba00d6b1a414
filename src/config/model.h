// Configuration records, their JSON form and the process-wide configuration.
//
// Two forms: the resolved form (Config and the records it holds) also
// carries the PEM text of every loaded file and travels in the hand-off
// file; the file form (_Config) holds only what a user writes and serves the
// configuration display. Both are the same records: the key of every member,
// the order of keys in written JSON and which keys the file form leaves out
// are in the tables of config/keys.h.
//
// Lists are std::optional: a list never set is written as null, a set one
// (possibly empty) as an array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ferrowire::config {

// Where a JSON text comes from. A person's file is read as standard JSON.
// The hand-off file may also hold bytes that are not UTF-8 (a Latin-1 pass
// phrase, path or PEM comment), each written as a lone low surrogate escape
// \udc80-\udcff; reading it as kHandOff restores those bytes exactly. In a
// person's file such an escape stays the parse error it always was.
enum class JsonSource { kPerson, kHandOff };

template <class T>
using List = std::optional<std::vector<T>>;

// One loaded CA file.
struct CertItem {
  std::string CertFile;  // resolved path
  std::string CertPem;
};

struct CertKeyPair {
  std::string CertFile;
  std::string KeyFile;
  std::string CertPem;
  std::string KeyPem;  // as read, still encrypted when the file is
  std::string Passphrase;
};

struct TCPListen {
  std::string Addr;
  int64_t Port = 0;
  List<CertKeyPair> Certs;
  std::string ClientAuth;
  std::string ClientVerify;
  List<std::string> CACerts;
  List<CertItem> CADatas;  // the CA files of CACerts that loaded
  std::string Custom;
  std::optional<int64_t> HandshakeTimeout;  // seconds
  int64_t MaxConnections = 0;               // 0: no limit
};

struct TCPConnect {
  std::string Addr;
  int64_t Port = 0;
  int64_t Timeout = 0;  // seconds
  bool ConnectTLS = false;
  std::string ServerName;
  List<CertKeyPair> Certs;
  std::string ServerVerify;
  List<std::string> CACerts;
  List<CertItem> CADatas;     // the CA files of CACerts that loaded
  std::string Custom;
  std::string ProxyProtocol;  // "", "v1" or "v2" in any case
};

struct Tunnel {
  TCPListen Listen;
  TCPConnect Connect;

  // "<listen-address:port -> connect-address:port>", used by every tunnel message.
  std::string Name() const;
};

struct Config {
  std::string User;
  std::string Group;
  List<Tunnel> Tunnels;
  bool LogConnections = false;
  // The working directory at start-up, which relative certificate, key and
  // CA paths are relative to; set only when one of them is relative. It
  // belongs to the resolved form alone (the hand-off), so that the
  // background copy can read the files again on a reload wherever it runs.
  std::string WorkDir;

  // Reads the file at `path` through the preprocessor and decodes it into
  // this record (fields not in the file keep their values).
  Status ReadConfigFile(const std::string& path);

  // The record as JSON indented by four spaces.
  std::string String() const;
};

// The file form: the same record, decoded and written without the keys
// that only the program fills ("cert_pem", "key_pem", "ca_pem", "work_dir").
struct _Config : Config {};

// Decodes JSON text into a record by the tables of config/keys.h: keys
// matched exactly first, then without regard to letter case (Unicode simple
// case folding), in input order (the last duplicate wins); unknown keys
// ignored (in the file form, so are the keys it leaves out); null leaves a
// field unchanged (a list becomes unset); a wrong type, a number that is not
// a whole number fitting the field, or a value its row's check refuses is an
// error naming the field, and so is a list of more than kMaxListItems
// items. Fields decoded before an error stay.
inline constexpr size_t kMaxListItems = 65536;
Status DecodeJson(std::string_view json, Config& into, JsonSource source = JsonSource::kPerson);
Status DecodeJson(std::string_view json, _Config& into);

// Writes every key of the record's table in order, a Presence::kWhenSet key
// only when set (so that a configuration without it encodes as it always
// did); "<", ">", "&" escaped as \u003c \u003e \u0026. `indent` spaces per
// level, one member per line; an indent of 0 gives the compact single-line
// form.
std::string EncodeJson(const Config& cfg, int indent);
std::string EncodeJson(const _Config& cfg, int indent);

// The one process-wide configuration, written only during start-up.
extern Config globalConfig;
// The configuration file's path as typed after --config, or as found.
extern std::string configPath;

}  // namespace ferrowire::config
