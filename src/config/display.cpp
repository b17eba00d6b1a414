/*
 * Loads the configuration file from disk and prints it as indented JSON for a person to read. The
 * text passes through preprocessing and decoding into a local record, whose lists are filled in
 * and pass phrases masked before it is encoded again. Reading, preprocessing and decoding all
 * finish before the first write, which is why a failure in them leaves no half-written display.
 */
#include "config/display.h"

#include "base/strings.h"
#include "config/model.h"
#include "config/preprocess.h"
#include "console/json_display.h"
#include "console/messages.h"
#include "sys/files.h"

namespace ferrowire::config {
namespace {

constexpr int kDisplayWidth = 120;

template <class T>
void setEmptyWhenUnset(List<T>& list) {
  if (!list) list.emplace();
}

// Dereferences `certs` without a check, so setEmptyWhenUnset has to run on the list first. A pass
// phrase of blanks alone is left as it is; "abc" becomes "***".
void maskPassphrases(List<CertKeyPair>& certs) {
  for (CertKeyPair& pair : *certs) {
    if (!TrimSpace(pair.Passphrase).empty()) pair.Passphrase.assign(pair.Passphrase.size(), '*');
  }
}

}  // namespace

console::FatalStatus showConfig(bool showPassphrase) {
  auto fatal = [](std::string_view tmpl, Error cause) {
    return console::Fatal{console::kExitUnreadable, std::string(tmpl), {configPath}, std::move(cause)};
  };
  auto text = sys::ReadWholeFile(configPath);
  if (!text) return fatal("Failed to read configuration file: %s.", text.error());
  auto json = PreprocessJson(*text, configPath);
  if (!json) return fatal("Failed to preprocess configuration file: %s.", json.error());
  _Config cfg;
  if (Status err = DecodeJson(*json, cfg)) return fatal("Failed to parse configuration file: %s.", *err);

  // With no tunnels list there is nothing to fill in or mask.
  if (cfg.Tunnels) {
    for (Tunnel& t : *cfg.Tunnels) {
      setEmptyWhenUnset(t.Listen.Certs);
      setEmptyWhenUnset(t.Listen.CACerts);
      setEmptyWhenUnset(t.Connect.Certs);
      setEmptyWhenUnset(t.Connect.CACerts);
    }
    if (!showPassphrase) {
      for (Tunnel& t : *cfg.Tunnels) {
        maskPassphrases(t.Listen.Certs);
        maskPassphrases(t.Connect.Certs);
      }
    }
  }

  if (console::Mono()) {
    console::WriteOut("Configuration file: " + configPath + "\n");
  } else {
    console::WriteOut("\033[1;1mConfiguration file: \033[0m\033[38;5;19m" + configPath + "\033[0m\n");
  }
  // Our JSON writer takes any text (bytes that are not UTF-8 are escaped),
  // so encoding cannot fail.
  std::string body = EncodeJson(cfg, 4);
  console::WriteOut(console::Mono() ? console::PlainJSON(body, kDisplayWidth)
                                    : console::ColorJSON(body, "", kDisplayWidth));
  return std::nullopt;
}

}  // namespace ferrowire::config
