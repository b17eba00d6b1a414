// The --showcfg display of the configuration file.
#pragma once

#include "console/messages.h"

namespace ferrowire::config {

// Reads the file at configPath again into the file form, shows "certs" and
// "ca" lists as [] when absent, masks pass phrases with one "*" per byte
// unless `showPassphrase`, and writes the heading and the indented JSON to
// standard output (plain in the console's plain mode). A read, preprocess or decode failure
// is the fatal report with exit code 3, and nothing is written.
console::FatalStatus showConfig(bool showPassphrase);

}  // namespace ferrowire::config
