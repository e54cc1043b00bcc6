// With ORVEL_DUMP_DIR set but empty, dumping stays off and says nothing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/debug.h"

TEST(DumpsOff, EmptyDirectoryVariable) {
    setenv("ORVEL_DUMP_DIR", "", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(orvel::debug::init());
    const float v[] = {1.0f};
    const int64_t shape[] = {1};
    orvel::debug::dump_host_f32("x", v, 1, shape, 1);
    // A null tensor draws a warning while dumping is on. Here it must stay silent, which shows
    // that the switch is tested before the arguments.
    orvel::debug::dump_tensor("x", nullptr);
    orvel::debug::push_name_prefix("p.");
    // Covers init and all the calls after it.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(orvel::debug::enabled());
    EXPECT_EQ(orvel::debug::dump_dir(), nullptr);
}
