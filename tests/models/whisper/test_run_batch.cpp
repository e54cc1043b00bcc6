// Whisper batches: the serial path and the lock-step batched path (run on the
// CPU under a GPU-class backend kind) against single runs of the same
// utterances, a mix the batched path must hand on, an abort during the
// encoders, and a decode long enough to grow the kv window past 64.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/backends.h"
#include "run_harness.h"

namespace {

using namespace orvel::test;

struct KindOverride {
    explicit KindOverride(orvel::BackendKind k) { orvel::testing::set_backend_kind_override(k); }
    ~KindOverride() { orvel::testing::clear_backend_kind_override(); }
};

std::vector<std::string> single_texts(RunHarness& h, const std::vector<std::vector<float>>& audio,
                                      const orvel_run_params& p) {
    std::vector<std::string> out;
    for (const auto& a : audio) {
        EXPECT_EQ(h.run(a, &p), ORVEL_STATUS_OK);
        out.push_back(h.s().text);
    }
    return out;
}

orvel_status run_batch(RunHarness& h, const std::vector<std::vector<float>>& audio, const orvel_run_params& p) {
    std::vector<const float*> ptr;
    std::vector<int32_t> len;
    for (const auto& a : audio) {
        ptr.push_back(a.empty() ? nullptr : a.data());
        len.push_back(static_cast<int32_t>(a.size()));
    }
    return orvel_run_batch(h.session, ptr.data(), len.data(), static_cast<int32_t>(audio.size()), &p);
}

TEST(WhisperRunBatch, BothPathsDecodeAsSingleRuns) {
    WhisperGeometry geo;
    RunHarness h(geo);
    ASSERT_TRUE(h.error.empty()) << h.error;
    const orvel_whisper_run_ext ext = greedy_ext();
    const orvel_run_params p = params_with(&ext);
    const std::vector<std::vector<float>> audio = {noise_audio(160000, 1), noise_audio(90000, 2)};
    const std::vector<std::string> want = single_texts(h, audio, p);
    ASSERT_NE(want[0], want[1]);
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "serial");
        KindOverride k(batched ? orvel::BackendKind::Vulkan : orvel::BackendKind::Cpu);
        LogCapture log;
        ASSERT_EQ(run_batch(h, audio, p), ORVEL_STATUS_OK) << log.joined();
        ASSERT_EQ(h.s().batch_results.size(), 2u);
        EXPECT_EQ(h.s().kv.n_batch, batched ? 2 : 1); // the batched cache, or the single runs' one
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(h.s().batch_results[i].status, ORVEL_STATUS_OK);
            EXPECT_EQ(h.s().batch_results[i].text, want[i]) << i;
            EXPECT_EQ(h.s().batch_results[i].segments.size(), 1u);
        }
    }
}

TEST(WhisperRunBatch, MixOfShortLongAndEmpty) {
    WhisperGeometry geo;
    RunHarness h(geo);
    ASSERT_TRUE(h.error.empty()) << h.error;
    const orvel_whisper_run_ext ext = greedy_ext();
    const orvel_run_params p = params_with(&ext);
    const std::vector<std::vector<float>> audio = {noise_audio(160000, 4), noise_audio(640000, 5), {}};
    const std::vector<std::string> want = single_texts(h, {audio[0], audio[1]}, p);
    KindOverride k(orvel::BackendKind::Vulkan);
    LogCapture log;
    ASSERT_EQ(run_batch(h, audio, p), ORVEL_STATUS_OK) << log.joined();
    const auto& r = h.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].text, want[0]);
    EXPECT_EQ(r[1].text, want[1]);
    EXPECT_EQ(r[1].status, ORVEL_STATUS_OK);
    EXPECT_EQ(r[2].status, ORVEL_STATUS_INVALID_ARGUMENT);
}

TEST(WhisperRunBatch, PerUtteranceSeeds) {
    WhisperGeometry geo;
    RunHarness h(geo);
    ASSERT_TRUE(h.error.empty()) << h.error;
    orvel_whisper_run_ext ext = greedy_ext();
    ext.temperature = 1.0f;
    ext.seed = 0;
    const orvel_run_params p = params_with(&ext);
    const std::vector<float> a = noise_audio(50000, 1), b = noise_audio(60000, 2), c = noise_audio(70000, 3);
    KindOverride k(orvel::BackendKind::Vulkan);
    auto texts = [&](const std::vector<std::vector<float>>& audio) {
        EXPECT_EQ(run_batch(h, audio, p), ORVEL_STATUS_OK);
        std::vector<std::string> t;
        for (const auto& r : h.s().batch_results) t.push_back(r.text);
        return t;
    };
    // Seed 0 is a fixed default on this path: the same batch twice samples the same.
    const auto first = texts({a, b});
    EXPECT_EQ(texts({a, b}), first);
    EXPECT_FALSE(first[0].empty());
    // Seed 7: utterance 2 draws from seed 9, as utterance 0 of a batch seeded 9.
    ext.seed = 7;
    const auto seven = texts({a, b, c});
    ext.seed = 9;
    const auto nine = texts({c, a, b});
    EXPECT_EQ(seven[2], nine[0]);
    EXPECT_NE(seven[0], nine[1]);
}

TEST(WhisperRunBatch, AbortDuringEncoders) {
    WhisperGeometry geo;
    RunHarness h(geo);
    ASSERT_TRUE(h.error.empty()) << h.error;
    const orvel_whisper_run_ext ext = greedy_ext();
    const orvel_run_params p = params_with(&ext);
    h.s().abort_callback = [](void*) { return true; };
    KindOverride k(orvel::BackendKind::Vulkan);
    EXPECT_EQ(run_batch(h, {noise_audio(16000, 1), noise_audio(16000, 2)}, p), ORVEL_STATUS_ABORTED);
    EXPECT_TRUE(h.s().aborted);
    for (const auto& r : h.s().batch_results) EXPECT_EQ(r.status, ORVEL_STATUS_ABORTED);
}

TEST(WhisperRunBatch, LongDecodeGrowsTheKvWindow) {
    WhisperGeometry geo;
    geo.max_target_positions = 448;
    RunHarness h(geo, [&](FixtureSpec& f) {
        force_token(f, geo, 300);
        f.set_arr_i32("stt.whisper.begin_suppress_tokens", {220});
    });
    ASSERT_TRUE(h.error.empty()) << h.error;
    const orvel_whisper_run_ext ext = greedy_ext();
    const orvel_run_params p = params_with(&ext);
    const std::vector<std::vector<float>> audio = {noise_audio(16000, 1), noise_audio(32000, 2)};
    KindOverride k(orvel::BackendKind::Vulkan);
    LogCapture log;
    ASSERT_EQ(run_batch(h, audio, p), ORVEL_STATUS_OK) << log.joined();
    std::string want;
    for (int i = 0; i < 256; ++i) want += "w300";
    for (const auto& r : h.s().batch_results) EXPECT_EQ(r.text, want);
    EXPECT_EQ(h.s().kv.n_batch, 2);
    EXPECT_EQ(h.s().kv.n_ctx, 448);
}

} // namespace
