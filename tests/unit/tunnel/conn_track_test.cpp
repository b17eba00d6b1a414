/*
 * Checks the connection summary from ConnectionLine twice over the same track: as plain text for a
 * timed-out connection, then with colour escapes for a failed dial that carries a detail text. The
 * plain console mode ends with its inner block, before the coloured one is set.
 */
#include "tunnel/conn_track.h"

#include <gtest/gtest.h>

#include "console/messages.h"
#include "console/scoped_mono.h"

namespace ferrowire::tunnel {
namespace {

TEST(ConnectionLine, MonoAndColour) {
  ConnTrack t;
  auto tunnel = std::make_shared<config::Tunnel>();
  tunnel->Listen.Addr = "127.0.0.1";
  tunnel->Listen.Port = 8443;
  tunnel->Connect.Addr = "127.0.0.1";
  tunnel->Connect.Port = 80;
  t.tunnel = tunnel;
  // Backdated by 1500 ms, so the printed duration begins with "1."; the expected prefix stops
  // there because the later digits depend on how long the test takes.
  t.start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  t.client = "192.0.2.1:5000";
  t.backend = "127.0.0.1:80";
  t.up = 12;
  t.down = 345;
  {
    console::ScopedMono plain(true);
    std::string line = ConnectionLine(t, nullptr, nullptr, ConnEnd::TimedOut, {});
    ASSERT_EQ(line.rfind("CONNECTION: Tunnel <127.0.0.1:8443 -> 127.0.0.1:80>: client 192.0.2.1:5000, backend "
                         "127.0.0.1:80, 12 bytes up, 345 bytes down, 1.",
                         0),
              0u)
        << line;
    EXPECT_TRUE(line.ends_with(" s, timed out.\n")) << line;
  }
  console::ScopedMono colour(false);
  std::string line = ConnectionLine(t, nullptr, nullptr, ConnEnd::DialFailed, "dial tcp 127.0.0.1:80: i/o timeout");
  EXPECT_TRUE(line.starts_with("\033[38;5;25;1mCONNECTION: \033[0;38;5;31mTunnel \033[38;5;32m<127.0.0.1:8443"))
      << line;
  EXPECT_TRUE(line.ends_with("dial failed: dial tcp 127.0.0.1:80: i/o timeout\033[38;5;31m.\033[0m\n")) << line;
}

}  // namespace
}  // namespace ferrowire::tunnel
