// The JSON keys of every configuration record, each written once.
//
// Every record has one table of rows in the order its keys are written.
// Decoding (DecodeJson), the hand-off file and the --showcfg display
// (EncodeJson) walk these tables and nothing else, so adding a key means
// adding its member to the record (model.h) and one row here. A new
// optional key goes at the end of its table with Presence::kWhenSet: it is
// decoded like the others, written to the hand-off file and shown by
// --showcfg only when set, after the record's other keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/model.h"

namespace ferrowire::config {

// Every kind of value a key can hold, as a member of record R.
template <class R>
using Member = std::variant<std::string R::*, int64_t R::*, bool R::*, std::optional<int64_t> R::*,
                            List<std::string> R::*, List<CertItem> R::*, List<CertKeyPair> R::*,
                            List<Tunnel> R::*, TCPListen R::*, TCPConnect R::*>;

// kWhenSet: written (to the hand-off file and the display) only when set:
// non-empty text, a number other than 0, true, or a value present.
enum class Presence : uint8_t { kAlways, kWhenSet };

// kResolvedOnly: filled by the program and carried by the hand-off file;
// the file form (_Config, what --showcfg reads and shows) has no such key.
enum class Scope : uint8_t { kBothForms, kResolvedOnly };

// A check on a decoded value beyond its JSON type; a failure names the field.
enum class Check : uint8_t {
  kNone,
  kSeconds,          // a number, 0 or more
  kConnectionLimit,  // a number, 0 (no limit) or more
  kProxyProtocol,    // text: "", "v1" or "v2" in any letter case
};

template <class R>
struct Row {
  std::string_view key;
  Member<R> member;
  Presence presence = Presence::kAlways;
  Scope scope = Scope::kBothForms;
  Check check = Check::kNone;
};

// Keys<R>::rows is the table of record R.
template <class R>
struct Keys;

template <class R>
concept KeyedRecord = requires { Keys<R>::rows; };

template <>
struct Keys<CertItem> {
  static constexpr Row<CertItem> rows[] = {
      {"cert", &CertItem::CertFile},
      {"cert_pem", &CertItem::CertPem},
  };
};

template <>
struct Keys<CertKeyPair> {
  static constexpr Row<CertKeyPair> rows[] = {
      {"cert", &CertKeyPair::CertFile},
      {"key", &CertKeyPair::KeyFile},
      {.key = "cert_pem", .member = &CertKeyPair::CertPem, .scope = Scope::kResolvedOnly},
      {.key = "key_pem", .member = &CertKeyPair::KeyPem, .scope = Scope::kResolvedOnly},
      {"passphrase", &CertKeyPair::Passphrase},
  };
};

template <>
struct Keys<TCPListen> {
  static constexpr Row<TCPListen> rows[] = {
      {"address", &TCPListen::Addr},
      {"port", &TCPListen::Port},
      {"certs", &TCPListen::Certs},
      {"client-auth", &TCPListen::ClientAuth},
      {"client-verify", &TCPListen::ClientVerify},
      {"ca", &TCPListen::CACerts},
      {.key = "ca_pem", .member = &TCPListen::CADatas, .scope = Scope::kResolvedOnly},
      {"custom", &TCPListen::Custom},
      {.key = "handshake-timeout",
       .member = &TCPListen::HandshakeTimeout,
       .presence = Presence::kWhenSet,
       .check = Check::kSeconds},
      {.key = "max-connections",
       .member = &TCPListen::MaxConnections,
       .presence = Presence::kWhenSet,
       .check = Check::kConnectionLimit},
  };
};

template <>
struct Keys<TCPConnect> {
  static constexpr Row<TCPConnect> rows[] = {
      {"address", &TCPConnect::Addr},
      {"port", &TCPConnect::Port},
      {"timeout", &TCPConnect::Timeout},
      {"tls", &TCPConnect::ConnectTLS},
      {"server-name", &TCPConnect::ServerName},
      {"certs", &TCPConnect::Certs},
      {"server-verify", &TCPConnect::ServerVerify},
      {"ca", &TCPConnect::CACerts},
      {.key = "ca_pem", .member = &TCPConnect::CADatas, .scope = Scope::kResolvedOnly},
      {"custom", &TCPConnect::Custom},
      {.key = "proxy-protocol",
       .member = &TCPConnect::ProxyProtocol,
       .presence = Presence::kWhenSet,
       .check = Check::kProxyProtocol},
  };
};

template <>
struct Keys<Tunnel> {
  static constexpr Row<Tunnel> rows[] = {
      {"listen", &Tunnel::Listen},
      {"connect", &Tunnel::Connect},
  };
};

template <>
struct Keys<Config> {
  static constexpr Row<Config> rows[] = {
      {"user", &Config::User},
      {"group", &Config::Group},
      {"tunnels", &Config::Tunnels},
      {.key = "log-connections", .member = &Config::LogConnections, .presence = Presence::kWhenSet},
      {.key = "work_dir", .member = &Config::WorkDir, .presence = Presence::kWhenSet, .scope = Scope::kResolvedOnly},
  };
};

}  // namespace ferrowire::config
