// Before any orvel_log_set, library messages go to standard error with one
// newline each. This file runs as its own process so nothing set a callback.
#include <gtest/gtest.h>

#include "core/log.h"

namespace {

TEST(LogDefault, NeverSetWritesToStderr) {
    testing::internal::CaptureStderr();
    orvel::log_msg(ORVEL_LOG_LEVEL_ERROR, "orvel_model_load_file: short read on file magic for %s", "x.gguf");
    orvel::log_dispatch(ORVEL_LOG_LEVEL_INFO, "timings: load=0.00 ms");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "orvel_model_load_file: short read on file magic for x.gguf\ntimings: load=0.00 ms\n");
}

} // namespace
