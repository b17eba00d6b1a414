// The PEM decoder and the pinning check's scan of "ca_pem" texts.
#include "config/pem.h"
#include "fuzz_target.h"
#include "tls/pinning.h"

namespace ferrowire::fuzz {

int FuzzPem(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);

  std::string_view rest;
  std::optional<config::PemBlock> first = config::DecodePem(text, &rest);
  // The rest is always a tail of the text.
  FUZZ_CHECK(rest.data() >= text.data() && rest.data() + rest.size() == text.data() + text.size());

  std::vector<config::PemBlock> blocks = config::DecodeAllPem(text);
  FUZZ_CHECK(first.has_value() == !blocks.empty());

  config::List<config::CertItem> pins(std::vector<config::CertItem>{{"fz.pem", std::string(text)}});
  for (config::PemBlock& block : blocks) {
    // What we write, we read back the same. Not an empty block whose type
    // holds a colon: its END line follows the BEGIN line at once and reads
    // as a header line, so no block is found (the format has no way to
    // write it).
    std::string written = config::EncodePem(block);
    std::optional<config::PemBlock> again = config::DecodePem(written);
    bool writable = !(block.bytes.empty() && block.headers.empty() &&
                      block.type.find(':') != std::string::npos);
    FUZZ_CHECK(again.has_value() == writable);
    if (again) {
      FUZZ_CHECK(again->type == block.type && again->bytes == block.bytes);
    }
    // Every block of a pinned text pins its bytes (empty bytes pin nothing).
    FUZZ_CHECK(tls::IsPinned(block.bytes, pins) == !block.bytes.empty());
    config::WipePem(block);
  }
  return 0;
}

}  // namespace ferrowire::fuzz

FERROWIRE_FUZZ_ENTRY(ferrowire::fuzz::FuzzPem)
