#include "tunnel/reload.h"

#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "config/keypair_fixture.h"
#include "console/messages.h"
#include "console/scoped_mono.h"
#include "tls/tls_server.h"

namespace ferrowire::tunnel {
namespace {

using ferrowire::testing::OpensslDir;

// A TLS listen side whose "custom" text the settings parser refuses: at
// start the refusal is the fatal report for the top; during a reload it
// must be an error the running daemon only warns about.
TEST(ReloadTunnel, RefusedListenSettingsAreAnErrorNotAnEnd) {
  OpensslDir dir;
  ASSERT_TRUE(dir.MakeSelfSigned("a", "EC"));
  config::Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 8443;
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = 80;
  t.Listen.Certs.emplace({config::CertKeyPair{dir.Path("a.crt"), dir.Path("a.key"), dir.Read("a.crt"),
                                              dir.Read("a.key"), ""}});
  t.Listen.Custom = "foo: 1";

  console::ScopedMono plain(true);
  auto prepared = PrepareTunnel(std::make_shared<const config::Tunnel>(t), {});
  ASSERT_TRUE(prepared) << "only a TLS listen side reports its custom text";
  const TunnelSettings& s = **prepared;
  auto made = tls::MakeTlsListener(t, s.listenCustom);
  ASSERT_FALSE(made);
  const auto* fatal = std::get_if<console::Fatal>(&made.error());
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->code, console::kExitConfig);
  EXPECT_EQ(console::RenderFatal(*fatal),
            "ABORTED: Tunnel <127.0.0.1:8443 -> 127.0.0.1:80> listen settings is invalid.\n"
            "         Error: Unknown custom setting: \"foo\".\n");

  auto reloaded = ReloadTunnel(s, "", {});
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().text, "Unknown custom setting: \"foo\"");

  t.Listen.Custom.clear();
  EXPECT_TRUE(ReloadTunnel(**PrepareTunnel(std::make_shared<const config::Tunnel>(t), {}), "", {}));
}

}  // namespace
}  // namespace ferrowire::tunnel
