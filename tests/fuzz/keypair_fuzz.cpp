// Certificate/key pairs with the legacy key decryption: certificate text,
// NUL, key text, NUL, pass phrase.
#include "config/keypair.h"
#include "fuzz_target.h"

namespace ferrowire::fuzz {

int FuzzKeyPair(const uint8_t* data, size_t size) {
  std::vector<std::string_view> parts = SplitInput(data, size, 3);
  std::string_view cert = parts[0];
  std::string_view key = parts.size() > 1 ? parts[1] : std::string_view();
  std::string_view pass = parts.size() > 2 ? parts[2] : std::string_view();

  auto pair = config::X509KeyPair(cert, key, pass);
  if (pair) FUZZ_CHECK(!pair->chain.empty() && pair->key);
  else FUZZ_CHECK(!pair.error().text.empty());

  // The key's own paths, also for text that is not a whole pair.
  if (auto block = config::DecodePem(key)) {
    if (block->Header("DEK-Info")) {
      auto plain = config::DecryptPemBlock(*block, pass);
      if (plain) (void)config::ParsePrivateKeyDer(*plain);
    } else {
      (void)config::ParsePrivateKeyDer(block->bytes);
    }
  }
  return 0;
}

}  // namespace ferrowire::fuzz

FERROWIRE_FUZZ_ENTRY(ferrowire::fuzz::FuzzKeyPair)
