/*
 * Passes the command line on and returns the result as exit status.
 */
#include "cli/dispatch.h"

int main(int argc, char** argv) { return ferrowire::cli::Main(argc, argv); }
