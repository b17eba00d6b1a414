// A ClientHello's supported_versions extension body.
#include <algorithm>
#include <string>

#include "fuzz_target.h"
#include "tls/tls_server.h"

namespace ferrowire::fuzz {

int FuzzSupportedVersions(const uint8_t* data, size_t size) {
  bool offers = tls::OffersTls13(data, size);
  if (size == 0) {
    FUZZ_CHECK(!offers);
    return 0;
  }
  // TLS 1.3 (03 04) stands in the list, on a version's place.
  size_t end = std::min(size, 1 + static_cast<size_t>(data[0]));
  if (offers) {
    bool found = false;
    for (size_t i = 1; i + 2 <= end && !found; i += 2) found = data[i] == 3 && data[i + 1] == 4;
    FUZZ_CHECK(found);
  }
  // Bytes after the list change nothing; cutting the body never adds 1.3.
  std::string longer(AsText(data, size));
  longer.append("\x03\x04\x03\x04", 4);
  auto* p = reinterpret_cast<const unsigned char*>(longer.data());
  if (size >= 1 + static_cast<size_t>(data[0])) FUZZ_CHECK(tls::OffersTls13(p, longer.size()) == offers);
  if (!offers) FUZZ_CHECK(!tls::OffersTls13(data, size / 2));
  return 0;
}

}  // namespace ferrowire::fuzz

FERROWIRE_FUZZ_ENTRY(ferrowire::fuzz::FuzzSupportedVersions)
