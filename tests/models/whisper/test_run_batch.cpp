// Whisper batches: the serial path and the lock-step batched path (run on the
// CPU under a GPU-class backend kind) against single runs of the same
// utterances, the temperature tiers against the single run's ladder, a mix
// the batched path must hand on, an abort during the encoders, an abort the
// callback answers once inside a single run (serial path or hand-on), a
// decode long enough to grow the kv window past 64, and the timing line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "core/backends.h"
#include "run_harness.h"
#include "support/abort_once.h"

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

TEST(WhisperRunBatch, AbortSeenOnceEndsTheBatch) {
    WhisperGeometry geo;
    RunHarness h(geo);
    ASSERT_TRUE(h.error.empty()) << h.error;
    const orvel_whisper_run_ext ext = greedy_ext();
    const orvel_run_params p = params_with(&ext);
    {
        KindOverride k(orvel::BackendKind::Cpu);
        // Every decoding step polls: a spread of the polls is enough.
        expect_one_shot_aborts_end_batch(h.session, {noise_audio(16000, 1), noise_audio(30000, 2),
                                                     noise_audio(20000, 3)}, &p, 12);
    }
    // Batched, the two long utterances handed on to single runs: an abort
    // inside the first of them ends the call, and no result is kept.
    const std::vector<std::vector<float>> audio = {noise_audio(16000, 4), noise_audio(490000, 5),
                                                   noise_audio(484000, 6)};
    OneShotAbort last;
    orvel_set_abort_callback(h.session, &OneShotAbort::poll, &last);
    ASSERT_EQ(h.run(audio[2], &p), ORVEL_STATUS_OK);
    const int polls_last = last.polls;
    KindOverride k(orvel::BackendKind::Vulkan);
    OneShotAbort all;
    orvel_set_abort_callback(h.session, &OneShotAbort::poll, &all);
    std::vector<BatchEntry> got;
    ASSERT_EQ(run_batch_entries(h.session, audio, &p, got), ORVEL_STATUS_OK);
    ASSERT_GT(all.polls, polls_last + 2);
    // The last poll of the first hand-on run, and the poll before the second.
    for (int at : {all.polls - polls_last - 1, all.polls - polls_last}) {
        SCOPED_TRACE(at);
        OneShotAbort once;
        once.stop_at = at;
        orvel_set_abort_callback(h.session, &OneShotAbort::poll, &once);
        EXPECT_EQ(run_batch_entries(h.session, audio, &p, got), ORVEL_STATUS_ABORTED);
        EXPECT_TRUE(orvel_was_aborted(h.session));
        ASSERT_EQ(got.size(), audio.size());
        for (const BatchEntry& e : got) EXPECT_EQ(e.status, ORVEL_STATUS_ABORTED) << e;
    }
    orvel_set_abort_callback(h.session, nullptr, nullptr);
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

// The batched path judges each utterance after every tier and decodes again
// only those still undecided. Utterance k draws from seed + k, so a single
// run seeded seed + k walks the same ladder with the same draws: its text
// and its kept attempt are what the batch must give, whichever tier that is.
TEST(WhisperRunBatch, TiersFollowTheSingleRunsLadder) {
    WhisperGeometry geo;
    geo.max_target_positions = 24; // short attempts: up to six per utterance
    RunHarness h(geo);
    ASSERT_TRUE(h.error.empty()) << h.error;
    const std::vector<std::vector<float>> audio = {noise_audio(50000, 1), noise_audio(70000, 2)};
    // A log-probability threshold between the two greedy averages: one
    // utterance is accepted at 0, the other falls to sampled tiers.
    std::vector<float> greedy_avg;
    {
        const orvel_whisper_run_ext g = greedy_ext();
        const orvel_run_params p = params_with(&g);
        for (const auto& a : audio) {
            ASSERT_EQ(h.run(a, &p), ORVEL_STATUS_OK);
            orvel_whisper_chunk_trace t;
            orvel_whisper_chunk_trace_init(&t);
            ASSERT_EQ(orvel_get_whisper_chunk_trace(h.session, 0, &t), ORVEL_STATUS_OK);
            greedy_avg.push_back(t.avg_logprob);
        }
    }
    ASSERT_NE(greedy_avg[0], greedy_avg[1]);
    struct Case {
        const char* name;
        float logprob_threshold, no_speech_threshold;
        bool mixed; // some kept at 0, some later
    } cases[] = {
        {"split between the greedy averages", 0.5f * (greedy_avg[0] + greedy_avg[1]), 0.6f, true},
        // Nothing is ever accepted (nor silent): every utterance keeps its attempt at 1.0.
        {"never accepted", 1.0f, 2.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvel_whisper_run_ext ext;
        orvel_whisper_run_ext_init(&ext); // six temperatures
        ext.logprob_threshold = c.logprob_threshold;
        ext.no_speech_threshold = c.no_speech_threshold;
        std::vector<std::string> want;
        std::vector<int32_t> kept;
        for (size_t k = 0; k < audio.size(); ++k) {
            ext.seed = 11 + static_cast<uint32_t>(k);
            const orvel_run_params p = params_with(&ext);
            ASSERT_EQ(h.run(audio[k], &p), ORVEL_STATUS_OK);
            want.push_back(h.s().text);
            orvel_whisper_chunk_trace t;
            orvel_whisper_chunk_trace_init(&t);
            ASSERT_EQ(orvel_get_whisper_chunk_trace(h.session, 0, &t), ORVEL_STATUS_OK);
            kept.push_back(t.fallback_index);
        }
        if (c.mixed) {
            EXPECT_NE(std::count(kept.begin(), kept.end(), 0), 0);
            EXPECT_NE(std::count_if(kept.begin(), kept.end(), [](int32_t i) { return i > 0; }), 0);
        } else {
            EXPECT_EQ(std::count(kept.begin(), kept.end(), 5), static_cast<long>(kept.size()));
        }
        ext.seed = 11;
        const orvel_run_params p = params_with(&ext);
        KindOverride kind(orvel::BackendKind::Vulkan);
        LogCapture log;
        ASSERT_EQ(run_batch(h, audio, p), ORVEL_STATUS_OK) << log.joined();
        ASSERT_EQ(h.s().kv.n_batch, static_cast<int>(audio.size())); // decoded in lock-step
        ASSERT_EQ(h.s().batch_results.size(), audio.size());
        for (size_t k = 0; k < audio.size(); ++k)
            EXPECT_EQ(h.s().batch_results[k].text, want[k]) << "utterance " << k << ", kept tier " << kept[k];
    }
}

// The batched path's one timing line under ORVEL_PERF_DEBUG, at debug level.
TEST(WhisperRunBatch, PerfLine) {
    WhisperGeometry geo;
    RunHarness h(geo);
    ASSERT_TRUE(h.error.empty()) << h.error;
    // Three temperatures, every attempt accepted: one tier runs, the line
    // names the ladder.
    orvel_whisper_run_ext ext = greedy_ext();
    ext.temperature_increment = 0.5f;
    ext.logprob_threshold = -1e9f;
    ext.compression_ratio_threshold = 1e9f;
    const orvel_run_params p = params_with(&ext);
    const std::vector<std::vector<float>> audio = {noise_audio(16000, 1), noise_audio(640000, 2)};
    KindOverride k(orvel::BackendKind::Vulkan);
    const std::string num = "[0-9]+\\.[0-9]";
    const std::regex shape("whisper run_batch: n=2 batched=1 serial=1 tiers=3 want_ts=0 T_enc_max=1500 "
                           "kv_window=64 \\(cap 64\\) prompt=4\n  mel=" + num + "ms \\(parallel\\)  enc=" + num +
                           "ms \\(serial x1\\)  decode=" + num + "ms \\(batched\\)\n?");
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "set" : "unset");
        if (on) setenv("ORVEL_PERF_DEBUG", "1", 1);
        LogCapture log;
        const orvel_status st = run_batch(h, audio, p);
        unsetenv("ORVEL_PERF_DEBUG");
        ASSERT_EQ(st, ORVEL_STATUS_OK) << log.joined();
        std::vector<std::string> lines;
        for (const auto& m : log.messages())
            if (m.second.find("whisper run_batch:") != std::string::npos) {
                EXPECT_EQ(m.first, ORVEL_LOG_LEVEL_DEBUG);
                lines.push_back(m.second);
            }
        ASSERT_EQ(lines.size(), on ? 1u : 0u) << log.joined();
        if (on) {
            EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
        }
    }
}

} // namespace
