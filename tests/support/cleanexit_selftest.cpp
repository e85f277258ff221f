// Programs that end with something still running. The end-of-program check
// of the test main must fail the first two and pass the last one.
#include <gtest/gtest.h>

#include <thread>

#include "platform/platform.hpp"

namespace {

TEST(LeavesBehind, AThreadRunning) {
  std::thread([] {
    for (;;) Sleep(1000);
  }).detach();
}

TEST(LeavesBehind, MediaFoundationStarted) {
  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
}

TEST(LeavesBehind, NothingOnceJoinedAndShutDown) {
  std::thread([] { Sleep(10); }).join();
  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
  EXPECT_EQ(MFShutdown(), S_OK);
}

}  // namespace
