/*
 * Renews the certificate, key and CA texts of a tunnel from disk. ReloadTunnelFiles changes a copy
 * and returns it only when the files of each TLS side were read and accepted; otherwise the first
 * error comes back. Both sides share the template reloadSide.
 */
#include "config/reload_files.h"

#include "config/keypair.h"
#include "config/load_files.h"
#include "config/preprocess.h"
#include "sys/files.h"
#include "sys/paths.h"

namespace ferrowire::config {
namespace {

Result<std::string> readAgain(const std::string& path, const std::string& workDir) {
  // Joined to workDir, an empty name would stand for the directory itself.
  if (path.empty()) return Fail("no file name to read");
  if (path.front() == '/' || workDir.empty()) return sys::ReadWholeFile(path);
  return sys::ReadWholeFile(sys::JoinPath(workDir, path));
}

template <class Side>
Status reloadSide(Side& side, const std::string& workDir, std::string_view kind) {
  if (side.Certs) {
    for (CertKeyPair& pair : *side.Certs) {
      auto cert = readAgain(pair.CertFile, workDir);
      if (!cert) return cert.error();
      auto key = readAgain(pair.KeyFile, workDir);
      if (!key) return key.error();
      // The pair is loaded only as a test and the result dropped; the PEM texts are stored after
      // it has passed.
      if (auto kp = X509KeyPair(*cert, *key, pair.Passphrase); !kp) {
        return Error{std::string(kind) + " certificate " + pair.CertFile + ": " + kp.error().text};
      }
      pair.CertPem = std::move(*cert);
      pair.KeyPem = std::move(*key);
    }
  }
  // Built from nothing and then swapped in whole, so texts from the earlier load do not linger;
  // without CACerts the list ends up empty.
  std::vector<CertItem> items;
  if (side.CACerts) {
    for (const std::string& path : *side.CACerts) {
      auto text = readAgain(path, workDir);
      if (!text) return text.error();
      if (CaCertificates(*text).empty()) return Error{"CA certificate file " + path + ": no certificate in it"};
      items.push_back(CertItem{path, std::move(*text)});
    }
  }
  side.CADatas = std::move(items);
  return std::nullopt;
}

}  // namespace

bool HasTlsMaterial(const Tunnel& t) {
  return (t.Listen.Certs && !t.Listen.Certs->empty()) || t.Connect.ConnectTLS;
}

Result<Tunnel> ReloadTunnelFiles(const Tunnel& current, const std::string& workDir) {
  Tunnel next = current;
  if (next.Listen.Certs && !next.Listen.Certs->empty()) {
    if (Status err = reloadSide(next.Listen, workDir, "server")) return Fail(*err);
  }
  if (next.Connect.ConnectTLS) {
    if (Status err = reloadSide(next.Connect, workDir, "client")) return Fail(*err);
  }
  return next;
}

}  // namespace ferrowire::config
