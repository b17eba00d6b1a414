// Shared pieces of the fuzz targets. Each target is a plain function
// `int Fuzz<Name>(const uint8_t*, size_t)`; the libFuzzer build turns it into
// LLVMFuzzerTestOneInput (FERROWIRE_FUZZ_MAIN), the normal build links all of
// them into the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace ferrowire::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Cuts the input at NUL bytes into at most `maxParts` pieces; the last piece
// keeps the rest, NULs included.
inline std::vector<std::string_view> SplitInput(const uint8_t* data, size_t size, size_t maxParts) {
  std::string_view rest = AsText(data, size);
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < maxParts) {
    size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  parts.push_back(rest);
  return parts;
}

// A broken property: report it and abort, which both libFuzzer and the
// replay test see as a crash.
#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

int FuzzCliOptions(const uint8_t* data, size_t size);
int FuzzPreprocess(const uint8_t* data, size_t size);
int FuzzConfigDecode(const uint8_t* data, size_t size);
int FuzzCustom(const uint8_t* data, size_t size);
int FuzzJsonDisplay(const uint8_t* data, size_t size);
int FuzzKeyPair(const uint8_t* data, size_t size);
int FuzzPem(const uint8_t* data, size_t size);
int FuzzServerName(const uint8_t* data, size_t size);
int FuzzSigalgs(const uint8_t* data, size_t size);
int FuzzAlpn(const uint8_t* data, size_t size);
int FuzzSupportedVersions(const uint8_t* data, size_t size);
int FuzzKeyFit(const uint8_t* data, size_t size);

}  // namespace ferrowire::fuzz

#ifdef FERROWIRE_FUZZ_MAIN
#define FERROWIRE_FUZZ_ENTRY(fn) \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fn(data, size); }
#else
#define FERROWIRE_FUZZ_ENTRY(fn)
#endif
