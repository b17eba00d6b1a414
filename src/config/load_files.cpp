/*
 * Reads the certificate, key and CA files named in the global configuration and stores their text
 * beside the paths. loadFiles goes tunnel by tunnel: loadPairs and loadCAs resolve each path
 * against the configuration file's directory, read the file and test the content, asking for a
 * pass phrase where a key needs one. Problems are reported as they turn up and marked in the
 * tunnel's TunnelRun. The mark is looked at only after the whole tunnel is done, so one run shows
 * that tunnel's problems together.
 */
#include "config/load_files.h"

#include <unistd.h>

#include <vector>

#include "base/strings.h"
#include "config/keypair.h"
#include "config/model.h"
#include "console/messages.h"
#include "sys/files.h"
#include "sys/paths.h"
#include "sys/terminal.h"

namespace ferrowire::config {
namespace {

using console::CheckError;
using console::kWarning;
using console::OutputError;

// The message texts of one side.
struct SideTexts {
  // The "required" texts take tunnel index, tunnel name and pair index in that order; the other
  // three take one path. Indexes count from 0.
  std::string_view certRequired;
  std::string_view certUnreadable;
  std::string_view keyRequired;
  std::string_view keyUnreadable;
  std::string_view pairFails;
};

constexpr SideTexts kServerTexts{
    "The server certificate file is required: %d:%s - %d.",
    "Failed to read server certificate file: %s.",
    "The server private file is required: %d:%s - %d.",
    "Failed to read server private key file: %s.",
    "Failed to load server certificate: %s.",
};

constexpr SideTexts kClientTexts{
    "The client certificate file is required: %d:%s - %d.",
    "Failed to read client certificate file: %s.",
    "The client private file is required: %d:%s - %d.",
    "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s.",
};

constexpr std::string_view kCaUnreadable = "Failed to read CA certificate file: %s.";
constexpr std::string_view kCaEmpty = "Falied to load CA certificate file: %s.";
constexpr std::string_view kCaRequired =
    "The CA certificate is required to validate client certificates: %d:%s.";
constexpr std::string_view kUnknownClientAuth =
    "Unknown client-auth \"%s\" asks for no client certificate: %d:%s.";
constexpr std::string_view kFilesFailed = "Failed read certiticate or private key files.";

// One tunnel's work: its index, display name and failure mark.
struct TunnelRun {
  int index;
  std::string name;
  bool failed = false;
};

// Resolves and reads one file of a pair into `path` / `pem`.
void loadPairFile(TunnelRun& run, std::string& path, std::string& pem, int pairIndex,
                  std::string_view requiredText, std::string_view unreadableText) {
  // An empty path leaves `path` and `pem` unchanged. On a failed read the resolved path is stored
  // with an empty `pem`, and the pair test that follows then fails as well.
  std::string resolved = ResolvePath(path, configPath);
  if (resolved.empty()) {
    OutputError(false, kWarning, requiredText, {run.index, run.name, pairIndex});
    run.failed = true;
    return;
  }
  Result<std::string> text = sys::ReadRegularFile(resolved);
  if (!text) {
    CheckError(text.error(), false, kWarning, unreadableText, {resolved});
    run.failed = true;
  }
  path = resolved;
  pem = text ? std::move(*text) : std::string();
}

// Tests a pair, asking for the pass phrase while the key's decryption says
// it is wrong: kPassphrasePrompts questions, each answer tested.
Status testPair(CertKeyPair& pair, const std::string& keyShown) {
  Status err = ErrorOf(X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase));
  // Only a wrong pass phrase is worth a question; any other error ends the loop, as does success.
  // A failed read of the answer uses up a question and tests the old pass phrase again, while an
  // interrupt returns at once.
  for (int asked = 0; err && err->text == kWrongPassphrase && asked < kPassphrasePrompts; ++asked) {
    // In the journal the question counts as a warning: under a service
    // manager nobody is there to answer it.
    std::string prompt = console::WithPriority(console::Level::Warning,
                                               console::Format("Enter %s pass phrase: ", {keyShown}),
                                               console::StderrIsJournal());
    Result<std::string> answer = sys::GetPassword(prompt, STDERR_FILENO);
    if (!answer && answer.error().text == sys::kInterrupted) return answer.error();
    // The answer stays in the pair, so the stored key text can be decrypted again later.
    if (answer) pair.Passphrase = std::move(*answer);
    err = ErrorOf(X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase));
  }
  return err;
}

void loadPairs(TunnelRun& run, List<CertKeyPair>& pairs, const SideTexts& texts) {
  if (!pairs) return;
  for (size_t j = 0; j < pairs->size(); ++j) {
    CertKeyPair& pair = (*pairs)[j];
    // Copied first because loadPairFile overwrites the paths; the prompt and the pair's failure
    // message show them as configured.
    const std::string certShown = pair.CertFile;
    const std::string keyShown = pair.KeyFile;
    int pairIndex = static_cast<int>(j);
    loadPairFile(run, pair.CertFile, pair.CertPem, pairIndex, texts.certRequired, texts.certUnreadable);
    loadPairFile(run, pair.KeyFile, pair.KeyPem, pairIndex, texts.keyRequired, texts.keyUnreadable);
    if (CheckError(testPair(pair, keyShown), false, kWarning, texts.pairFails, {certShown})) {
      run.failed = true;
    }
  }
}

// An entry that fails is reported and left out, and the loop goes on. `out` is replaced in any
// case, by an empty list when `cas` is unset.
void loadCAs(TunnelRun& run, List<std::string>& cas, List<CertItem>& out) {
  std::vector<CertItem> items;
  if (cas) {
    for (std::string& entry : *cas) {
      entry = ResolvePath(entry, configPath);
      Result<std::string> text = sys::ReadRegularFile(entry);
      if (!text) {
        CheckError(text.error(), false, kWarning, kCaUnreadable, {entry});
        run.failed = true;
        continue;
      }
      if (!CaCertificates(*text).empty()) {
        items.push_back(CertItem{entry, std::move(*text)});
      } else {
        OutputError(false, kWarning, kCaEmpty, {entry});
        run.failed = true;
      }
    }
  }
  out = std::move(items);
}

}  // namespace

// With the file /etc/fw/main.json, "certs/a.pem" gives /etc/fw/certs/a.pem; an absolute path is
// kept, and blanks alone give an empty string.
std::string ResolvePath(std::string_view configured, std::string_view configFile) {
  std::string_view path = TrimSpace(configured);
  if (path.empty()) return {};
  if (path.front() == '/') return std::string(path);
  return sys::JoinPath(sys::DirName(configFile), path);
}

// Records the current directory only if some file path is relative; otherwise, or when getcwd
// fails, WorkDir ends up empty. The connect side counts only with TLS on, the same condition under
// which loadFiles reads its files.
void NoteWorkDir(Config& cfg) {
  bool relative = false;
  auto check = [&](const std::string& path) { relative |= !path.empty() && path.front() != '/'; };
  auto checkSide = [&](const auto& side) {
    if (side.Certs) {
      for (const auto& pair : *side.Certs) {
        check(pair.CertFile);
        check(pair.KeyFile);
      }
    }
    if (side.CACerts) {
      for (const auto& ca : *side.CACerts) check(ca);
    }
  };
  if (cfg.Tunnels) {
    for (const Tunnel& t : *cfg.Tunnels) {
      checkSide(t.Listen);
      if (t.Connect.ConnectTLS) checkSide(t.Connect);
    }
  }
  cfg.WorkDir.clear();
  if (!relative) return;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) != nullptr) cfg.WorkDir = buf;
}

console::FatalStatus loadFiles() {
  const size_t count = globalConfig.Tunnels ? globalConfig.Tunnels->size() : 0;
  for (size_t i = 0; i < count; ++i) {
    Tunnel& tunnel = (*globalConfig.Tunnels)[i];
    TunnelRun run{static_cast<int>(i), tunnel.Name()};

    // The listener picks its mode from the lower-cased text, blanks
    // included; anything it does not know asks for no certificate, which a
    // typo must not do silently.
    std::string mode = ToLowerUnicode(tunnel.Listen.ClientAuth);
    if (!mode.empty() && mode != "no" && mode != "request" && mode != "any" && mode != "optional" &&
        mode != "required") {
      OutputError(false, kWarning, kUnknownClientAuth, {tunnel.Listen.ClientAuth, run.index, run.name});
    }

    // The CA rule goes by the trimmed text: "required " draws the warning above, which is no
    // failure, and still needs a CA here.
    std::string auth(TrimSpace(mode));
    bool hasCerts = tunnel.Listen.Certs && !tunnel.Listen.Certs->empty();
    bool hasCAs = tunnel.Listen.CACerts && !tunnel.Listen.CACerts->empty();
    if (hasCerts && !hasCAs && (auth == "any" || auth == "optional" || auth == "required")) {
      OutputError(false, kWarning, kCaRequired, {run.index, run.name});
      run.failed = true;
    }

    loadPairs(run, tunnel.Listen.Certs, kServerTexts);
    loadCAs(run, tunnel.Listen.CACerts, tunnel.Listen.CADatas);
    if (tunnel.Connect.ConnectTLS) {
      loadPairs(run, tunnel.Connect.Certs, kClientTexts);
      loadCAs(run, tunnel.Connect.CACerts, tunnel.Connect.CADatas);
    }

    // Stops at the first failed tunnel; the files of later ones are not read.
    if (run.failed) return console::Fatal{console::kExitConfig, std::string(kFilesFailed), {}, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace ferrowire::config
