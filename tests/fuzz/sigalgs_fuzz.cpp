// A ClientHello's signature_algorithms extension body.
#include <algorithm>

#include "fuzz_target.h"
#include "tls/tls_settings.h"

namespace ferrowire::fuzz {

int FuzzSigalgs(const uint8_t* data, size_t size) {
  std::vector<uint16_t> algs = tls::ParseSigalgs(data, size);
  if (size < 2) {
    FUZZ_CHECK(algs.empty());
    return 0;
  }
  // The codes are the body's pairs after the list length, in order, and
  // never more than the list length or the body holds.
  size_t declared = (static_cast<size_t>(data[0]) << 8) | data[1];
  FUZZ_CHECK(algs.size() == std::min(declared, size - 2) / 2);
  for (size_t i = 0; i < algs.size(); ++i) FUZZ_CHECK(algs[i] == ((data[2 + 2 * i] << 8) | data[3 + 2 * i]));
  return 0;
}

}  // namespace ferrowire::fuzz

FERROWIRE_FUZZ_ENTRY(ferrowire::fuzz::FuzzSigalgs)
