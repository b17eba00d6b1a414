// The configuration dialect. The input's first NUL-separated piece is
// /fz/main.json, the next ones /fz/a.json, /fz/b.json, ... (and /fz/d/e.json
// for the fifth), all read through an in-memory reader.
#include <cerrno>
#include <map>
#include <string>

#include "config/preprocess.h"
#include "fuzz_target.h"
#include "sys/paths.h"

namespace ferrowire::fuzz {

int FuzzPreprocess(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {"/fz/main.json", "/fz/a.json", "/fz/b.json", "/fz/c.json",
                                       "/fz/d/e.json"};
  std::vector<std::string_view> parts = SplitInput(data, size, std::size(kNames));
  std::map<std::string, std::string> files;
  for (size_t i = 0; i < parts.size(); ++i) files[kNames[i]] = std::string(parts[i]);

  int reads = 0;
  config::FileReader reader = [&](const std::string& path) -> Result<std::string> {
    ++reads;
    auto it = files.find(sys::CleanPath(path));
    if (it == files.end()) return Fail(SystemError("open " + path, ENOENT));
    return it->second;
  };
  auto json = config::PreprocessJson(parts[0], kNames[0], reader);
  // Includes nest at most a few dozen deep; a runaway reader count means the
  // loop check failed.
  FUZZ_CHECK(reads <= 64);
  if (json) FUZZ_CHECK(json->find('\n') == std::string::npos);
  return 0;
}

}  // namespace ferrowire::fuzz

FERROWIRE_FUZZ_ENTRY(ferrowire::fuzz::FuzzPreprocess)
