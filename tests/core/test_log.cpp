/*
 * Checks the way of a log message from its source to the registered callback. Library messages
 * enter through log_msg or log_dispatch and ggml's through orvel_ggml_log_bridge, and LogCapture
 * collects what arrives as pairs of level and text. The last test registers a null callback
 * instead and watches standard error.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "gguf.h"
#include "support/test_util.h"

namespace {

TEST(Log, CallbackReceivesLevelAndText) {
    orvel::test::LogCapture log;
    orvel::log_msg(ORVEL_LOG_LEVEL_WARN, "%s: %d frames", "parakeet run", 12);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].first, ORVEL_LOG_LEVEL_WARN);
    EXPECT_EQ(log.messages()[0].second, "parakeet run: 12 frames");
}

// Both entries get the same 2000 bytes because each route has to cut by itself; 977 bytes are
// dropped from each message.
TEST(Log, LongMessagesAreCutTo1023Bytes) {
    orvel::test::LogCapture log;
    const std::string big(2000, 'x');
    orvel::log_msg(ORVEL_LOG_LEVEL_INFO, "%s", big.c_str());
    orvel_ggml_log_bridge(GGML_LOG_LEVEL_INFO, big.c_str(), nullptr);
    ASSERT_EQ(log.messages().size(), 2u);
    EXPECT_EQ(log.messages()[0].second, std::string(1023, 'x'));
    EXPECT_EQ(log.messages()[1].second, std::string(1023, 'x'));
}

TEST(Log, BridgeStripsOneNewlineAndMapsLevels) {
    orvel::test::LogCapture log;
    orvel_ggml_log_bridge(GGML_LOG_LEVEL_INFO, "one\n", nullptr);
    orvel_ggml_log_bridge(GGML_LOG_LEVEL_INFO, "two\n\n", nullptr);
    orvel_ggml_log_bridge(GGML_LOG_LEVEL_INFO, "none", nullptr);
    // Null text must produce no message at all: four calls, three messages expected.
    orvel_ggml_log_bridge(GGML_LOG_LEVEL_INFO, nullptr, nullptr);
    ASSERT_EQ(log.messages().size(), 3u);
    EXPECT_EQ(log.messages()[0].second, "one");
    EXPECT_EQ(log.messages()[1].second, "two\n");
    EXPECT_EQ(log.messages()[2].second, "none");

    const struct {
        int ggml;
        orvel_log_level want;
    } levels[] = {{0, ORVEL_LOG_LEVEL_NONE}, {1, ORVEL_LOG_LEVEL_DEBUG}, {2, ORVEL_LOG_LEVEL_INFO},
                  {3, ORVEL_LOG_LEVEL_WARN}, {4, ORVEL_LOG_LEVEL_ERROR}, {5, ORVEL_LOG_LEVEL_CONT},
                  {6, ORVEL_LOG_LEVEL_INFO}, {99, ORVEL_LOG_LEVEL_INFO}};
    for (const auto& l : levels) {
        // Emptied for each level, so the message under test is at index 0.
        log.clear();
        orvel_ggml_log_bridge(static_cast<ggml_log_level>(l.ggml), "m", nullptr);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].first, l.want) << l.ggml;
    }
}

TEST(Log, GgmlMessagesAreBridged) {
    orvel::test::TempDir dir;
    ASSERT_TRUE(orvel::test::write_file(dir / "bad.gguf", "not a gguf file at all"));
    orvel::test::LogCapture log;
    EXPECT_EQ(gguf_init_from_file((dir / "bad.gguf").c_str(), {true, nullptr}), nullptr);
    ASSERT_FALSE(log.messages().empty()) << "gguf reports the bad magic through ggml's log";
    for (const auto& m : log.messages()) {
        // Emptiness is tested first because back() on an empty string is undefined.
        EXPECT_TRUE(m.second.empty() || m.second.back() != '\n') << m.second;
    }
}

TEST(Log, NullCallbackSilencesEverything) {
    orvel::test::TempDir dir;
    ASSERT_TRUE(orvel::test::write_file(dir / "bad.gguf", "not a gguf file at all"));
    orvel_log_set(nullptr, nullptr);
    // Capture starts once the callback is null and spans both library entries and a ggml failure,
    // so a single comparison covers the three.
    testing::internal::CaptureStderr();
    orvel::log_msg(ORVEL_LOG_LEVEL_ERROR, "should not appear");
    orvel::log_dispatch(ORVEL_LOG_LEVEL_INFO, "nor this");
    EXPECT_EQ(gguf_init_from_file((dir / "bad.gguf").c_str(), {true, nullptr}), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
