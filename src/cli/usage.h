// The version banner and the usage screen.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ferrowire::cli {

inline constexpr const char* kVersion = "1.1";

// Raises the build number to the revision in `keyword` ("$Rev: 6137 $")
// when that is higher. Keywords without a colon change nothing; a number
// that does not parse counts as 0.
void GetBuild(std::string_view keyword);
int buildNumber();
// Registers the revision keywords of the program's modules.
void RegisterRevisions();

// The version banner, plain in the console's plain mode.
std::string VersionBanner();
// The usage screen for the executable directory `execDir` (its fallback
// line when that is an error). Always coloured.
std::string UsageScreen(const Result<std::string>& execDir);

// Print to standard output.
void showVersion();
void showUsage();

}  // namespace ferrowire::cli
