#include "tunnel/reload.h"

#include "config/reload_files.h"
#include "console/messages.h"

namespace ferrowire::tunnel {


Result<Reloaded> ReloadTunnel(const config::Tunnel& current, const std::string& workDir, bool mono) {
  auto next = config::ReloadTunnelFiles(current, workDir);
  if (!next) return std::unexpected(next.error());
  Reloaded out;
  out.tunnel = std::make_shared<const config::Tunnel>(std::move(*next));
  if (out.tunnel->Listen.Certs && !out.tunnel->Listen.Certs->empty()) {
    // The "custom" text is the one the tunnel started with, which passed
    // then; were it refused now, the running daemon keeps the old material
    // rather than ending.
    auto wrap = tls::MakeTlsListener(*out.tunnel, mono);
    if (!wrap) return std::unexpected(console::AsError(wrap.error()));
    out.wrap = std::move(*wrap);
  }
  return out;
}

}  // namespace ferrowire::tunnel
