// The key tables drive decoding, the hand-off file and the display: every
// row's value must travel, and the texts of records without the optional
// keys must stay what they always were.
#include "config/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "config/model.h"
#include "config/read.h"
#include "console/json_display.h"

namespace ferrowire::config {
namespace {

// Sets every member that a table names to a value of its own: texts "s<n>",
// numbers n, true, lists of one element. Rows written only when set are
// left alone unless `optionalKeys`.
struct Filler {
  bool optionalKeys;
  int next = 1;

  void set(std::string& s, Check check) {
    s = check == Check::kProxyProtocol ? "V2" : "s" + std::to_string(next++);
  }
  void set(int64_t& v, Check) { v = next++; }
  void set(bool& v, Check) { v = true; }
  void set(std::optional<int64_t>& v, Check) { v = next++; }
  template <class E>
  void set(List<E>& list, Check check) {
    list.emplace(1);
    set(list->front(), check);
  }
  template <KeyedRecord R>
  void set(R& record, Check) {
    for (const Row<R>& row : Keys<R>::rows) {
      if (row.presence == Presence::kWhenSet && !optionalKeys) continue;
      std::visit([&](auto member) { set(record.*member, row.check); }, row.member);
    }
  }
};

Config filled(bool optionalKeys) {
  Config c;
  Filler{optionalKeys}.set(c, Check::kNone);
  return c;
}

// Adds to `diffs` the path of every key whose value differs between a and b.
template <class E>
void compare(const List<E>& a, const List<E>& b, const std::string& path, std::vector<std::string>& diffs);
template <class T>
void compare(const T& a, const T& b, const std::string& path, std::vector<std::string>& diffs);

template <class E>
void compare(const List<E>& a, const List<E>& b, const std::string& path, std::vector<std::string>& diffs) {
  if (a.has_value() != b.has_value() || (a && a->size() != b->size())) {
    diffs.push_back(path);
    return;
  }
  for (size_t i = 0; a && i < a->size(); ++i) compare((*a)[i], (*b)[i], path + "[" + std::to_string(i) + "]", diffs);
}

template <class T>
void compare(const T& a, const T& b, const std::string& path, std::vector<std::string>& diffs) {
  if constexpr (KeyedRecord<T>) {
    for (const Row<T>& row : Keys<T>::rows) {
      std::visit([&](auto member) { compare(a.*member, b.*member, path + "." + std::string(row.key), diffs); },
                 row.member);
    }
  } else if (a != b) {
    diffs.push_back(path);
  }
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " ";
  return s;
}

// Every key of every record, set to a value other than its default,
// survives the hand-off file as the background copy reads it.
TEST(Keys, EveryKeySurvivesTheHandOff) {
  const Config c = filled(true);
  std::string json = EncodeJson(c, 1);
  Config back;
  ASSERT_EQ(decodeConfigText(json, "/tmp/ferrowire-handoff", back, JsonSource::kHandOff), std::nullopt) << json;
  std::vector<std::string> diffs;
  compare(c, back, "", diffs);
  EXPECT_TRUE(diffs.empty()) << "lost: " << joined(diffs) << "\n" << json;

  // The same text, key for key and in order.
  EXPECT_EQ(EncodeJson(c, 0),
            R"({"user":"s1","group":"s2","tunnels":[{"listen":{"address":"s3","port":4,)"
            R"("certs":[{"cert":"s5","key":"s6","cert_pem":"s7","key_pem":"s8","passphrase":"s9"}],)"
            R"("client-auth":"s10","client-verify":"s11","ca":["s12"],"ca_pem":[{"cert":"s13","cert_pem":"s14"}],)"
            R"("custom":"s15","handshake-timeout":16,"max-connections":17},)"
            R"("connect":{"address":"s18","port":19,"timeout":20,"tls":true,"server-name":"s21",)"
            R"("certs":[{"cert":"s22","key":"s23","cert_pem":"s24","key_pem":"s25","passphrase":"s26"}],)"
            R"("server-verify":"s27","ca":["s28"],"ca_pem":[{"cert":"s29","cert_pem":"s30"}],"custom":"s31",)"
            R"("proxy-protocol":"V2"}}],"log-connections":true,"work_dir":"s32"})");
}

// A record without the keys written only when set shows as it always did,
// without the keys only the program fills; read back as the file form, it
// keeps every key a user writes.
TEST(Keys, DisplayWithoutOptionalKeysIsUnchanged) {
  _Config file;
  static_cast<Config&>(file) = filled(false);
  std::string json = EncodeJson(file, 4);
  EXPECT_EQ(console::PlainJSON(json, 120), R"({
    "user": "s1",
    "group": "s2",
    "tunnels": [
        {
            "listen": {
                "address": "s3",
                "port": 4,
                "certs": [
                    {
                        "cert": "s5",
                        "key": "s6",
                        "passphrase": "s9"
                    }
                ],
                "client-auth": "s10",
                "client-verify": "s11",
                "ca": [
                    "s12"
                ],
                "custom": "s15"
            },
            "connect": {
                "address": "s16",
                "port": 17,
                "timeout": 18,
                "tls": true,
                "server-name": "s19",
                "certs": [
                    {
                        "cert": "s20",
                        "key": "s21",
                        "passphrase": "s24"
                    }
                ],
                "server-verify": "s25",
                "ca": [
                    "s26"
                ],
                "custom": "s29"
            }
        }
    ]
}
)");

  _Config back;
  ASSERT_EQ(DecodeJson(json, back), std::nullopt);
  std::vector<std::string> diffs;
  compare<Config>(file, back, "", diffs);
  EXPECT_EQ(joined(diffs),
            ".tunnels[0].listen.certs[0].cert_pem .tunnels[0].listen.certs[0].key_pem .tunnels[0].listen.ca_pem "
            ".tunnels[0].connect.certs[0].cert_pem .tunnels[0].connect.certs[0].key_pem .tunnels[0].connect.ca_pem ");
}

// The tables themselves: no two keys of a record match the same text, and
// the keys written only when set come after all the others, so that setting
// one never moves another.
template <class R>
void checkTable(const char* record) {
  bool optionalSeen = false;
  for (size_t i = 0; i < std::size(Keys<R>::rows); ++i) {
    const Row<R>& row = Keys<R>::rows[i];
    EXPECT_FALSE(optionalSeen && row.presence == Presence::kAlways) << record << ": " << row.key;
    optionalSeen |= row.presence == Presence::kWhenSet;
    for (size_t k = i + 1; k < std::size(Keys<R>::rows); ++k) {
      EXPECT_FALSE(EqualFold(row.key, Keys<R>::rows[k].key)) << record << ": " << row.key;
    }
  }
}

TEST(Keys, TablesKeepOptionalKeysLastAndKeysDistinct) {
  checkTable<Config>("Config");
  checkTable<Tunnel>("Tunnel");
  checkTable<TCPListen>("TCPListen");
  checkTable<TCPConnect>("TCPConnect");
  checkTable<CertKeyPair>("CertKeyPair");
  checkTable<CertItem>("CertItem");
}

}  // namespace
}  // namespace ferrowire::config
