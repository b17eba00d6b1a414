// The program's entry: option parsing and mode dispatch.
#pragma once

namespace ferrowire::cli {

// Parses the command line, runs the one selected mode and returns the exit
// code (modes that end the process themselves never return).
int Main(int argc, char** argv);

}  // namespace ferrowire::cli
