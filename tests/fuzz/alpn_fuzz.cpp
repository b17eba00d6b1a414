// The listener's ALPN choice: the listener's names (comma-separated), a NUL,
// then the protocol list the client offers (its wire form).
#include <algorithm>
#include <string>

#include "fuzz_target.h"
#include "tls/tls_settings.h"

namespace ferrowire::fuzz {

int FuzzAlpn(const uint8_t* data, size_t size) {
  std::vector<std::string_view> parts = SplitInput(data, size, 2);
  std::vector<std::string> mine;
  for (size_t start = 0;;) {
    size_t comma = parts[0].find(',', start);
    mine.emplace_back(parts[0].substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::string_view wire = parts.size() > 1 ? parts[1] : std::string_view();
  auto* offered = reinterpret_cast<const unsigned char*>(wire.data());
  std::string_view chosen = tls::SelectAlpn(mine, {offered, wire.size()});

  // The names the client offers, up to where its list stops making sense.
  std::vector<std::string_view> names;
  for (size_t i = 0; i < wire.size() && i + 1 + offered[i] <= wire.size(); i += 1 + offered[i]) {
    names.push_back(wire.substr(i + 1, offered[i]));
  }
  // The first of the listener's names that the client offers, as a view
  // into the client's list (OpenSSL is handed that pointer).
  std::string_view want;
  for (const std::string& m : mine) {
    if (!m.empty() && std::find(names.begin(), names.end(), m) != names.end()) {
      want = m;
      break;
    }
  }
  FUZZ_CHECK(chosen == want);
  if (!chosen.empty()) {
    FUZZ_CHECK(chosen.data() > wire.data() && chosen.data() + chosen.size() <= wire.data() + wire.size());
    FUZZ_CHECK(static_cast<unsigned char>(chosen.data()[-1]) == chosen.size());
  }
  return 0;
}

}  // namespace ferrowire::fuzz

FERROWIRE_FUZZ_ENTRY(ferrowire::fuzz::FuzzAlpn)
