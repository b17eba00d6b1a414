// What backend dials keep of a tunnel's connect side: one setup per tunnel
// record and thread, never handed on to a record that replaced it, and
// never kept while a part of it warns.
#include <gtest/gtest.h>

#include <memory>

#include "config/model.h"
#include "tls/tls_client.h"

namespace ferrowire::tls {
namespace {

// A tunnel record at a fixed address whose owner the test controls, the way
// a reload frees one record and may make the next at the same place.
std::shared_ptr<const config::Tunnel> owned(const config::Tunnel& rec, std::shared_ptr<void> owner) {
  return std::shared_ptr<const config::Tunnel>(std::move(owner), &rec);
}

TEST(ClientSetupTest, KeptPerRecordAndNeverHandedToTheRecordThatReplacesIt) {
  static config::Tunnel rec;
  rec.Connect.Custom = "minVersion: tls1.2";
  auto owner = std::make_shared<int>(1);
  auto first = ClientSetupFor(owned(rec, owner), true);
  EXPECT_EQ(first->settings.minVersion, 0x0303);
  EXPECT_EQ(ClientSetupFor(owned(rec, owner), true), first);  // built once

  // The record is gone; another one lives at its address.
  owner.reset();
  rec.Connect.Custom = "minVersion: tls1.3";
  auto next = std::make_shared<int>(2);
  auto second = ClientSetupFor(owned(rec, next), true);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->settings.minVersion, 0x0304);
  EXPECT_EQ(ClientSetupFor(owned(rec, next), true), second);
}

TEST(ClientSetupTest, ARecordWithoutOwnerIsKeptByItsAddress) {
  static config::Tunnel rec;
  rec.Connect.Custom = "maxVersion: tls1.2";
  std::shared_ptr<const config::Tunnel> shared(std::shared_ptr<void>{}, &rec);
  auto first = ClientSetupFor(shared, true);
  EXPECT_EQ(first->settings.maxVersion, 0x0303);
  EXPECT_EQ(ClientSetupFor(shared, true), first);
}

TEST(ClientSetupTest, ASetupThatWarnsIsBuiltForEveryDial) {
  static config::Tunnel rec;
  rec.Connect.Custom = "bogus: 1";
  std::shared_ptr<const config::Tunnel> shared(std::shared_ptr<void>{}, &rec);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto first = ClientSetupFor(shared, true);
  auto second = ClientSetupFor(shared, true);
  std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_NE(first, second);
  size_t warnings = 0;
  for (size_t at = said.find("connect settings is invalid"); at != std::string::npos;
       at = said.find("connect settings is invalid", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << said;
}

}  // namespace
}  // namespace ferrowire::tls
