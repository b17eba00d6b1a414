// The command line: arguments are the input's NUL-separated pieces.
#include <string>

#include "cli/options.h"
#include "fuzz_target.h"

namespace ferrowire::fuzz {

int FuzzCliOptions(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  // Empty input still gives one empty argument; "a", NUL, "b" gives two. The 64th piece keeps any
  // further NULs.
  for (std::string_view part : SplitInput(data, size, 64)) args.emplace_back(part);
  cli::ParseOutcome out = cli::ParseOptions(args, "ferrowire");
  if (out.exit) {
    // An exit must carry text even when its code is 0.
    FUZZ_CHECK(out.exitCode == 0 || out.exitCode == 2);
    FUZZ_CHECK(!out.errorText.empty());
  } else {
    (void)cli::ModesConflict(out.options);
  }
  return 0;
}

}  // namespace ferrowire::fuzz

FERROWIRE_FUZZ_ENTRY(ferrowire::fuzz::FuzzCliOptions)
