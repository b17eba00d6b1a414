// Configuration records, their JSON form and the process-wide configuration.
//
// Two forms: the resolved form (Config, Tunnel, TCPListen, TCPConnect,
// CertKeyPair, CertItem) also carries the PEM text of every loaded file; the
// file form (_Config and kin) holds only what a user writes and serves the
// configuration display. Field order is the order of keys in written JSON.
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

struct CertItem {
  std::string CertFile;  // "cert"
  std::string CertPem;   // "cert_pem"
};

struct CertKeyPair {
  std::string CertFile;    // "cert"
  std::string KeyFile;     // "key"
  std::string CertPem;     // "cert_pem"
  std::string KeyPem;      // "key_pem"
  std::string Passphrase;  // "passphrase"
};

struct TCPListen {
  std::string Addr;               // "address"
  int64_t Port = 0;               // "port"
  List<CertKeyPair> Certs;        // "certs"
  std::string ClientAuth;         // "client-auth"
  std::string ClientVerify;       // "client-verify"
  List<std::string> CACerts;      // "ca"
  List<CertItem> CADatas;         // "ca_pem"
  std::string Custom;             // "custom"
  // Optional keys: written only when set.
  std::optional<int64_t> HandshakeTimeout;  // "handshake-timeout", seconds
  int64_t MaxConnections = 0;     // "max-connections", 0: no limit
};

struct TCPConnect {
  std::string Addr;               // "address"
  int64_t Port = 0;               // "port"
  int64_t Timeout = 0;            // "timeout", seconds
  bool ConnectTLS = false;        // "tls"
  std::string ServerName;         // "server-name"
  List<CertKeyPair> Certs;        // "certs"
  std::string ServerVerify;       // "server-verify"
  List<std::string> CACerts;      // "ca"
  List<CertItem> CADatas;         // "ca_pem"
  std::string Custom;             // "custom"
  std::string ProxyProtocol;      // "proxy-protocol": "", "v1" or "v2" in any case
};

struct Tunnel {
  TCPListen Listen;    // "listen"
  TCPConnect Connect;  // "connect"

  // "<listen-address:port -> connect-address:port>", used by every tunnel message.
  std::string Name() const;
};

struct Config {
  std::string User;       // "user"
  std::string Group;      // "group"
  List<Tunnel> Tunnels;   // "tunnels"
  // The working directory at start-up, which relative certificate, key and
  // CA paths are relative to; set only when one of them is relative. Part
  // of the resolved form alone (the hand-off), so that the background copy
  // can read the files again on a reload wherever it runs.
  std::string WorkDir;    // "work_dir", written only when set
  bool LogConnections = false;  // "log-connections"

  // Reads the file at `path` through the preprocessor and decodes it into
  // this record (fields not in the file keep their values).
  Status ReadConfigFile(const std::string& path);

  // The record as JSON indented by four spaces; falls back to a field dump.
  std::string String() const;
};

// File form: no PEM text.
struct _CertKeyPair {
  std::string CertFile;    // "cert"
  std::string KeyFile;     // "key"
  std::string Passphrase;  // "passphrase"
};

struct _TCPListen {
  std::string Addr;
  int64_t Port = 0;
  List<_CertKeyPair> Certs;
  std::string ClientAuth;
  std::string ClientVerify;
  List<std::string> CACerts;
  std::string Custom;
  std::optional<int64_t> HandshakeTimeout;
  int64_t MaxConnections = 0;
};

struct _TCPConnect {
  std::string Addr;
  int64_t Port = 0;
  int64_t Timeout = 0;
  bool ConnectTLS = false;
  std::string ServerName;
  List<_CertKeyPair> Certs;
  std::string ServerVerify;
  List<std::string> CACerts;
  std::string Custom;
  std::string ProxyProtocol;
};

struct _Tunnel {
  _TCPListen Listen;
  _TCPConnect Connect;
};

struct _Config {
  std::string User;
  std::string Group;
  List<_Tunnel> Tunnels;
  bool LogConnections = false;
};

// Decodes JSON text into a record: keys matched exactly first, then without
// regard to letter case (Unicode simple case folding), in input order (the last duplicate wins);
// unknown keys ignored; null leaves a field unchanged (a list becomes
// unset); a wrong type or a number that is not a whole number fitting the
// field is an error naming the field, and so is a negative
// "handshake-timeout". Fields decoded before an error stay.
Status DecodeJson(std::string_view json, Config& into, JsonSource source = JsonSource::kPerson);
Status DecodeJson(std::string_view json, _Config& into);

// "log-connections", "max-connections" and "proxy-protocol" are written only
// when they differ from their default, so that a configuration without them
// encodes as it always did. Their values are checked while decoding:
// "max-connections" must not be negative and "proxy-protocol" must be empty,
// "v1" or "v2" (any letter case).
//
// Writes every field in order (optional keys only when set); "<", ">", "&"
// escaped as \u003c \u003e \u0026.
// `indent` spaces per level, one member per line; an indent of 0 gives the
// compact single-line form.
std::string EncodeJson(const Config& cfg, int indent);
std::string EncodeJson(const _Config& cfg, int indent);


// The one process-wide configuration, written only during start-up.
extern Config globalConfig;
// The configuration file's path as typed after --config, or as found.
extern std::string configPath;

}  // namespace ferrowire::config
