// A ClientHello's server_name extension body, as a client chose it.
#include <string>

#include "fuzz_target.h"
#include "tls/tls_server.h"

namespace ferrowire::fuzz {

int FuzzServerName(const uint8_t* data, size_t size) {
  std::string name = tls::ServerNameOfExtension(data, size);
  // A name comes from inside the body, after the list length, type and
  // name length.
  if (!name.empty()) FUZZ_CHECK(name.size() + 5 <= size && AsText(data, size).find(name) != std::string::npos);
  // Bytes after the list that its length declares change nothing.
  if (size >= 2) {
    size_t listEnd = 2 + ((static_cast<size_t>(data[0]) << 8) | data[1]);
    if (listEnd < size) FUZZ_CHECK(tls::ServerNameOfExtension(data, listEnd) == name);
  }
  // The input as the host name of a well-formed body reads back whole.
  std::string body = {static_cast<char>((size + 3) >> 8), static_cast<char>(size + 3), '\0',
                      static_cast<char>(size >> 8), static_cast<char>(size)};
  body.append(AsText(data, size));
  FUZZ_CHECK(tls::ServerNameOfExtension(reinterpret_cast<const unsigned char*>(body.data()), body.size()) ==
             AsText(data, size));
  return 0;
}

}  // namespace ferrowire::fuzz

FERROWIRE_FUZZ_ENTRY(ferrowire::fuzz::FuzzServerName)
