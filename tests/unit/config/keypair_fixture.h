// Keys and certificates made with the openssl command in a private temporary
// directory, for tests that need real ones.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ferrowire::testing {

class OpensslDir {
 public:
  OpensslDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrowire-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~OpensslDir() { std::filesystem::remove_all(dir_); }
  OpensslDir(const OpensslDir&) = delete;
  OpensslDir& operator=(const OpensslDir&) = delete;

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs `openssl <args>` in the directory; true on exit code 0.
  bool Run(const std::string& args) const {
    std::string cmd = "cd '" + dir_ + "' && openssl " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }

  // A key by `genpkey` (PKCS #8) and a self-signed certificate for it.
  // `algorithm`: "RSA", "EC" (P-256) or "ED25519".
  bool MakeSelfSigned(const std::string& stem, const std::string& algorithm) const {
    std::string opts = algorithm == "RSA"  ? "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"
                       : algorithm == "EC" ? "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"
                                           : "-algorithm ED25519";
    return Run("genpkey " + opts + " -out " + stem + ".key") &&
           Run("req -x509 -new -key " + stem + ".key -subj /CN=" + stem + " -days 2 -out " + stem + ".crt");
  }

 private:
  std::string dir_;
};

}  // namespace ferrowire::testing
