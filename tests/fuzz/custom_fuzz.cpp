// The "custom" TLS settings text.
#include "fuzz_target.h"
#include "tls/custom.h"

namespace ferrowire::fuzz {

int FuzzCustom(const uint8_t* data, size_t size) {
  tls::TlsSettings settings;
  Status err = tls::applyCustom(AsText(data, size), settings);
  if (err) FUZZ_CHECK(!err->text.empty());
  // Both loops run even after an error, on whatever was stored by then. A cipher lookup need only
  // return, while each group must have a name.
  for (uint16_t id : settings.cipherSuites) (void)tls::OpenSslCipherName(id);
  for (uint16_t id : settings.curvePreferences) FUZZ_CHECK(tls::OpenSslGroupName(id) != nullptr);
  return 0;
}

}  // namespace ferrowire::fuzz

FERROWIRE_FUZZ_ENTRY(ferrowire::fuzz::FuzzCustom)
