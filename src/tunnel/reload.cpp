#include "tunnel/reload.h"

#include "config/reload_files.h"
#include "console/messages.h"

namespace ferrowire::tunnel {

Result<Reloaded> ReloadTunnel(const TunnelSettings& current, const std::string& workDir,
                              const std::vector<net::Worker*>& workers) {
  auto next = config::ReloadTunnelFiles(*current.tunnel, workDir);
  if (!next) return Fail(next.error());
  auto record = std::make_shared<const config::Tunnel>(std::move(*next));
  Reloaded out;
  out.settings = WithReloadedFiles(current, record, workers);
  if (record->Listen.Certs && !record->Listen.Certs->empty()) {
    // The "custom" text is the one the tunnel started with, which passed
    // then; were it refused now, the running daemon keeps the old material
    // rather than ending.
    auto wrap = tls::MakeTlsListener(*record, current.listenCustom);
    if (!wrap) return Fail(console::AsError(wrap.error()));
    out.wrap = std::move(*wrap);
  }
  return out;
}

}  // namespace ferrowire::tunnel
