// The bounded readability wait of framehub's main module.
#include <gtest/gtest.h>

#include <chrono>

#include "support/net.h"
#include "support/scripted_peer.h"

int wait_readable(int socket);

namespace {

TEST(WaitReadable, SocketWithDataGivesTheSocketAtOnce) {
  qxtest::ScriptedPeer peer(qxtest::Script().send("x"));
  qxtest::UniqueFd fd(qxtest::connect_to(peer.port()));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(wait_readable(fd.get()), fd.get());
}

// A failed select never reads as readiness.
TEST(WaitReadable, FailedSelectGivesZero) {
  for (int handle : {-1, 1 << 20}) {  // never open descriptors
    EXPECT_EQ(wait_readable(handle), 0) << handle;
  }
}

TEST(WaitReadable, SilentSocketGivesZeroAfterFiveSeconds) {
  qxtest::ScriptedPeer peer;
  qxtest::UniqueFd fd(qxtest::connect_to(peer.port()));
  ASSERT_TRUE(fd.valid());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_readable(fd.get()), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
