// The Canary batch run: which path a batch takes, the serial path's
// per-utterance statuses, and the lock-step path (run on the CPU through the
// backend-kind override) against offline runs of each utterance; an abort
// the callback answers once inside a serial run ends the batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "models/canary/run.h"
#include "run_rig.h"
#include "support/abort_once.h"

namespace {

using namespace canary_run_test;

// Owned copies of what a batch left in the session, so later runs cannot change them. Entry b of
// statuses and entry b of texts belong to the same utterance, while status is the answer of the
// call as a whole.
struct BatchOut {
    orvel_status status = ORVEL_STATUS_OK;
    std::vector<orvel_status> statuses;
    std::vector<std::string> texts;
};

// Sends pcm through the public batch call and collects the results. null_samples may be shorter
// than pcm: utterances past its end keep their samples, so most callers leave it out.
BatchOut run_batch(Model& m, const std::vector<std::vector<float>>& pcm, const orvel_run_params* p = nullptr,
                   const std::vector<bool>& null_samples = {}) {
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (size_t i = 0; i < pcm.size(); ++i) {
        const bool null = i < null_samples.size() && null_samples[i];
        ptrs.push_back(null ? nullptr : pcm[i].data());
        // The count stays the true length even when the pointer is null, so the missing samples
        // are the only thing wrong with that utterance.
        counts.push_back(static_cast<int32_t>(pcm[i].size()));
    }
    BatchOut o;
    o.status = orvel_run_batch(m.session, ptrs.data(), counts.data(), static_cast<int32_t>(pcm.size()), p);
    // The bound comes from the session and not from pcm.size(), so a wrong number of results shows
    // up when a test compares the vectors.
    for (int32_t b = 0; b < orvel_batch_n_results(m.session); ++b) {
        o.statuses.push_back(orvel_batch_status(m.session, b));
        o.texts.push_back(orvel_batch_full_text(m.session, b));
    }
    return o;
}

TEST(CanaryRunBatch, PathChoice) {
    // An unknown language refuses a lock-step batch as a whole, while the
    // serial path reports it per utterance.
    struct Case {
        const char* name;
        size_t B;
        bool gpu;
        bool no_flash;
        bool serial;
    };
    // Lock-step needs all three at once: at least two utterances, a GPU-class kind and
    // ORVEL_NO_FLASH unset. Each serial row breaks one of these.
    const Case cases[] = {
        {"one utterance", 1, true, false, true},
        {"the CPU", 2, false, false, true},
        {"GPU-class", 2, true, false, false},
        {"ORVEL_NO_FLASH", 2, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable is set only while Model is built and cleared straight after, so the next
        // case starts without it.
        if (c.no_flash) setenv("ORVEL_NO_FLASH", "1", 1);
        Model m;
        unsetenv("ORVEL_NO_FLASH");
        GpuPaths paths(c.gpu);
        orvel_run_params p;
        orvel_run_params_init(&p);
        p.language = "fr";
        const BatchOut o = run_batch(m, std::vector<std::vector<float>>(c.B, audio(4000)), &p);
        if (c.serial) {
            // The serial path accepts the call and puts the refusal on each utterance: with B = 2
            // the call gives OK and the statuses are two UNSUPPORTED_LANGUAGE entries.
            EXPECT_EQ(o.status, ORVEL_STATUS_OK);
            EXPECT_EQ(o.statuses, std::vector<orvel_status>(c.B, ORVEL_STATUS_UNSUPPORTED_LANGUAGE));
        } else {
            EXPECT_EQ(o.status, ORVEL_STATUS_UNSUPPORTED_LANGUAGE);
        }
    }
}

TEST(CanaryRunBatch, SerialTruncationKeepsTheText) {
    // The script is empty and falls back to token 12, so kEos never comes and only a full context
    // stops the decode. Of kP + 2 positions the prompt takes kP, which leaves two tokens: "t12
    // t12".
    Model m([](FixtureSpec& f, const CanaryGeometry& g) { force_tokens(f, g, {}, 12); }, kP + 2);
    const BatchOut o = run_batch(m, {audio(4000), audio(5000)});
    EXPECT_EQ(o.status, ORVEL_STATUS_OK);
    EXPECT_EQ(o.statuses, std::vector<orvel_status>(2, ORVEL_STATUS_OUTPUT_TRUNCATED));
    EXPECT_EQ(o.texts, std::vector<std::string>(2, "t12 t12"));
}

TEST(CanaryRunBatch, SerialUtteranceJudgedOnItsOwnDecode) {
    // A truncated flag left from an earlier utterance does not mark the next.
    Model m([](FixtureSpec& f, const CanaryGeometry& g) { force_tokens(f, g, {12, kEos}, kEos); });
    const std::vector<float> a = audio(4000);
    const float* ptrs[1] = {a.data()};
    const int counts[1] = {static_cast<int>(a.size())};
    // The flag is planted by hand to stand for an earlier truncated decode. If the run did not
    // reset it, the short "t12" result below would come back as OUTPUT_TRUNCATED.
    m.cs().truncated = true;
    // This calls the family's own function, so the results are read from the session's
    // batch_results and not through the public getters.
    ASSERT_EQ(orvel::canary::run_batch(m.session, ptrs, counts, 1, nullptr), ORVEL_STATUS_OK);
    ASSERT_EQ(m.cs().batch_results.size(), 1u);
    EXPECT_EQ(m.cs().batch_results[0].status, ORVEL_STATUS_OK);
    EXPECT_EQ(m.cs().batch_results[0].text, "t12");
}

// Each utterance first runs alone and its status, ids and cross keys are saved; then the same
// session takes them all as one batch, and every result is held against the saved one.
TEST(CanaryRunBatch, LockStepEqualsOfflineRuns) {
    auto limit = [](FixtureSpec& f, const CanaryGeometry&) {
        f.set_u32("stt.canary.encoder.pos_emb_max_len", 12);
        lean_on_audio(f);
    };
    CanaryGeometry geo;
    Model m(limit, 0, geo);
    // unequal lengths, one too short for a feature frame, one without
    // samples, one too long (100 ms is 10 mel frames; 12 encoder frames are
    // about 96 mel frames)
    const std::vector<std::vector<float>> pcm = {audio(6400, 1), audio(40, 2),    audio(11200, 3),
                                                 audio(20000, 4), audio(8800, 5), audio(5000, 6)};
    // These four vectors run parallel to pcm: each pass of the loop below adds exactly one entry
    // to each, also for utterances that do not decode.
    std::vector<orvel_status> want_status;
    std::vector<std::vector<int32_t>> want_ids;
    std::vector<std::vector<float>> want_cross; // offline cross keys [layer][frame][D]
    std::vector<int32_t> want_T;
    orvel_run_params p;
    orvel_run_params_init(&p);
    // Special tokens stay in the text, so the comparison of ids covers them too.
    p.keep_special_tokens = true;
    for (size_t i = 0; i < pcm.size(); ++i) {
        // Utterance 5 has samples here, but the batch gets a null pointer for it. Its expected
        // result is therefore written down, as an offline run would decode it.
        if (i == 5) {
            want_status.push_back(ORVEL_STATUS_INVALID_ARGUMENT);
            want_ids.emplace_back();
            want_cross.emplace_back();
            want_T.push_back(0);
            continue;
        }
        want_status.push_back(orvel_run(m.session, pcm[i].data(), static_cast<int32_t>(pcm[i].size()), &p));
        want_ids.push_back(ids_of(orvel_full_text(m.session)));
        const orvel::canary::CanaryKvCache& kv = m.cs().kv;
        const bool decoded =
            want_status.back() == ORVEL_STATUS_OK || want_status.back() == ORVEL_STATUS_OUTPUT_TRUNCATED;
        // After a refused run the cache may still describe an earlier utterance, so its frame
        // count is taken only when this one decoded; 0 marks the rest as inactive.
        want_T.push_back(decoded ? kv.T_enc : 0);
        want_cross.emplace_back();
        if (want_T.back() > 0) {
            // The keys must be copied out now, because the next run in this session reuses the
            // cache.
            want_cross.back().resize(static_cast<size_t>(ggml_nelements(kv.cross_k)));
            ggml_backend_tensor_get(kv.cross_k, want_cross.back().data(), 0, ggml_nbytes(kv.cross_k));
        }
    }
    // These two make sure the refused utterances really are refused offline; otherwise the batch
    // would be compared without any inactive row.
    ASSERT_EQ(want_status[1], ORVEL_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(want_status[3], ORVEL_STATUS_AUDIO_TOO_LONG);

    // The override starts only here, after the offline runs, and holds for the rest of the test.
    GpuPaths paths;
    orvel::test::LogCapture log;
    const BatchOut o = run_batch(m, pcm, &p, {false, false, false, false, false, true});
    ASSERT_EQ(o.status, ORVEL_STATUS_OK) << log.joined();
    ASSERT_EQ(o.statuses.size(), pcm.size());
    EXPECT_TRUE(log.contains("canary run_batch: utterance 3 too long")) << log.joined();
    for (size_t i = 0; i < pcm.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(o.statuses[i], want_status[i]);
        const std::vector<int32_t> got = ids_of(o.texts[i]);
        if (want_status[i] == ORVEL_STATUS_OUTPUT_TRUNCATED) {
            // The lock-step loop also feeds the context's last position: at
            // most one token more, the rest the same.
            ASSERT_GE(got.size(), want_ids[i].size());
            EXPECT_LE(got.size(), want_ids[i].size() + 1);
            // The range is as long as the offline ids. The size assertion above ends the test
            // before this could reach past the end of got.
            EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + static_cast<ptrdiff_t>(want_ids[i].size())),
                      want_ids[i]);
        } else {
            EXPECT_EQ(got, want_ids[i]);
        }
    }

    // The core hands the family the five utterances with samples. Each active
    // one's cross keys sit in its own rows of the batched cache, and its
    // cross mask row admits exactly its frames (an inactive row one).
    const std::vector<size_t> seen = {0, 1, 2, 3, 4};
    const orvel::canary::CanaryKvCache& kv = m.cs().kv;
    ASSERT_EQ(kv.n_batch, 5);
    // The tensor's bytes are copied straight into a float vector, which is right only for F32
    // storage.
    ASSERT_EQ(kv.cross_k->type, GGML_TYPE_F32);
    const int64_t T_max = kv.T_enc, D = m.g.dec_d, L = m.g.dec_layers, B = 5;
    std::vector<float> cross(static_cast<size_t>(ggml_nelements(kv.cross_k)));
    ggml_backend_tensor_get(kv.cross_k, cross.data(), 0, ggml_nbytes(kv.cross_k));
    ggml_tensor* mask_t = ggml_get_tensor(m.cs().compute_ctx, "step.cross_mask");
    ASSERT_NE(mask_t, nullptr);
    // The mask is read as half floats, one row of T_max values for each utterance.
    std::vector<ggml_fp16_t> mask16(static_cast<size_t>(ggml_nelements(mask_t)));
    ggml_backend_tensor_get(mask_t, mask16.data(), 0, ggml_nbytes(mask_t));
    ASSERT_EQ(static_cast<int64_t>(mask16.size()), B * T_max);
    int32_t longest = 0;
    for (int32_t t : want_T) longest = std::max(longest, t);
    // The batch is padded to the longest utterance that decoded. Refused ones count as 0, so the
    // overlong one does not widen it.
    EXPECT_EQ(T_max, longest);
    for (int64_t b = 0; b < B; ++b) {
        SCOPED_TRACE(b);
        const size_t i = seen[static_cast<size_t>(b)];
        const int64_t T = want_T[i];
        for (int64_t t = 0; t < T_max; ++t) {
            const float v = ggml_fp16_to_fp32(mask16[static_cast<size_t>(b * T_max + t)]);
            // With T = 3 frames 0 to 2 are open and the rest closed. With T = 0 frame 0 stays
            // open, since a softmax over nothing but -INFINITY gives NaN.
            EXPECT_EQ(v, t < std::max<int64_t>(T, 1) ? 0.0f : -INFINITY) << t;
        }
        // Batched rows step by T_max and offline rows by the utterance's own T. For l = 1, b = 2,
        // t = 3 with B = 5, T_max = 8 and T = 6, batched row (1 * 5 + 2) * 8 + 3 = 59 must match
        // offline row 1 * 6 + 3 = 9.
        for (int64_t l = 0; l < L && T > 0; ++l)
            for (int64_t t = 0; t < T; ++t)
                for (int64_t d = 0; d < D; ++d)
                    ASSERT_NEAR(cross[static_cast<size_t>(((l * B + b) * T_max + t) * D + d)],
                                want_cross[i][static_cast<size_t>((l * T + t) * D + d)], 1e-4)
                        << l << " " << t << " " << d;
    }
}

// With room for two encoder frames no utterance is left to decode. The call must still succeed and
// report the length error on each one.
TEST(CanaryRunBatch, EveryUtteranceTooLong) {
    Model m([](FixtureSpec& f, const CanaryGeometry&) { f.set_u32("stt.canary.encoder.pos_emb_max_len", 2); });
    GpuPaths paths;
    const BatchOut o = run_batch(m, {audio(8000), audio(9000), audio(7000)});
    EXPECT_EQ(o.status, ORVEL_STATUS_OK);
    EXPECT_EQ(o.statuses, std::vector<orvel_status>(3, ORVEL_STATUS_AUDIO_TOO_LONG));
}

TEST(CanaryRunBatch, PerfDebugLine) {
    // The middle utterance is too short for a feature frame: the line counts
    // the whole batch, while each result carries the totals shared by the two
    // that decoded.
    struct Case {
        const char* name;
        bool perf;
        bool gpu;
        bool line;
    };
    const Case cases[] = {
        {"set, lock-step", true, true, true},
        {"unset, lock-step", false, true, false},
        {"set, serial", true, false, false},
    };
    constexpr int32_t kCtx = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m([](FixtureSpec& f, const CanaryGeometry& g) { force_tokens(f, g, {12, 13, kEos}, kEos); }, kCtx);
        GpuPaths paths(c.gpu);
        // The switch is set after the session exists, so it has to take effect at the run itself.
        if (c.perf) setenv("ORVEL_PERF_DEBUG", "1", 1);
        orvel::test::LogCapture log;
        const BatchOut o = run_batch(m, {audio(4000), audio(40), audio(7000)});
        unsetenv("ORVEL_PERF_DEBUG");
        ASSERT_EQ(o.status, ORVEL_STATUS_OK) << log.joined();
        ASSERT_EQ(o.statuses, (std::vector<orvel_status>{ORVEL_STATUS_OK, ORVEL_STATUS_INVALID_ARGUMENT,
                                                         ORVEL_STATUS_OK}));
        std::vector<std::pair<orvel_log_level, std::string>> lines;
        // rfind with position 0 matches only at the start of the message, so other lines that
        // merely contain the text are not counted.
        for (const auto& msg : log.messages())
            if (msg.second.rfind("canary run_batch: n=", 0) == 0) lines.push_back(msg);
        if (!c.line) {
            EXPECT_TRUE(lines.empty()) << log.joined();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << log.joined();
        EXPECT_EQ(lines[0].first, ORVEL_LOG_LEVEL_DEBUG);
        int n = 0, t_max = 0, kv_cap = 0, prompt = 0, serial_n = 0;
        double mel = -1, enc = -1, dec = -1;
        ASSERT_EQ(std::sscanf(lines[0].second.c_str(),
                              "canary run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%lfms (parallel)  "
                              "enc=%lfms (serial x%d)  decode=%lfms (batched)",
                              &n, &t_max, &kv_cap, &prompt, &mel, &enc, &serial_n, &dec),
                  8)
            << lines[0].second;
        // sscanf's count of 8 is reached at the last number and says nothing about the text behind
        // it, so the ending is compared separately.
        const std::string tail = "ms (batched)";
        ASSERT_GE(lines[0].second.size(), tail.size());
        EXPECT_EQ(lines[0].second.substr(lines[0].second.size() - tail.size()), tail) << lines[0].second;
        EXPECT_EQ(n, 3);
        EXPECT_EQ(serial_n, 3);
        EXPECT_EQ(prompt, kP);
        EXPECT_EQ(kv_cap, kCtx); // the session's context, below the model's 40 positions
        for (int32_t b : {0, 2}) {
            SCOPED_TRACE(b);
            orvel_timings t;
            orvel_timings_init(&t);
            ASSERT_EQ(orvel_batch_get_timings(m.session, b, &t), ORVEL_STATUS_OK);
            // the line's totals are the per-utterance shares times two (to
            // the line's 0.1 ms and the shares' microseconds)
            EXPECT_NEAR(mel, 2.0 * t.mel_ms, 0.06);
            // Rounding to 0.1 ms moves a total by up to 0.05, as when 12.34 prints as 12.3; the
            // remaining 0.01 covers the rounding of the doubled shares.
            EXPECT_NEAR(enc, 2.0 * t.encode_ms, 0.06);
            EXPECT_NEAR(dec, 2.0 * t.decode_ms, 0.06);
        }
        // Without these two, totals and shares that were all zero would pass the comparisons
        // above.
        EXPECT_GT(enc, 0.0);
        EXPECT_GT(dec, 0.0);
        // the longer utterance's own encoder length, from an offline run
        const std::vector<float> longer = audio(7000);
        // This run comes last because it replaces the cache that T_enc is read from.
        ASSERT_EQ(orvel_run(m.session, longer.data(), static_cast<int32_t>(longer.size()), nullptr), ORVEL_STATUS_OK);
        EXPECT_EQ(t_max, m.cs().kv.T_enc);
        EXPECT_GT(t_max, 0);
    }
}

// Answers no until poll number at, then yes to that and every later poll. With at = 4, polls 1 to
// 3 go on and the fourth aborts. One object serves one run, as calls is not reset.
struct AbortAfter {
    int calls = 0;
    int at = 0;
    static bool cb(void* self) {
        auto* a = static_cast<AbortAfter*>(self);
        return ++a->calls >= a->at;
    }
};

TEST(CanaryRunBatch, AbortWhileEncodingAndWhileDecoding) {
    Model m([](FixtureSpec& f, const CanaryGeometry& g) { force_tokens(f, g, {12, 13, 14, kEos}, kEos); });
    GpuPaths paths;
    const std::vector<std::vector<float>> pcm = {audio(4000), audio(5000), audio(6000)};
    // polls: one before each encoder pass, then one before every step
    for (int at : {1, 2, 3 + 1, 3 + kP + 2}) {
        SCOPED_TRACE(at);
        // Of the values tried, 1 and 2 stop before the first and second encoder pass, 4 before the
        // first decoder step, and 3 + kP + 2 before step kP + 2, past the prompt's length.
        AbortAfter a;
        a.at = at;
        orvel_set_abort_callback(m.session, &AbortAfter::cb, &a);
        const BatchOut o = run_batch(m, pcm);
        EXPECT_EQ(o.status, ORVEL_STATUS_ABORTED);
        // The abort covers the whole batch: even utterances already encoded keep no status of
        // their own.
        EXPECT_EQ(o.statuses, std::vector<orvel_status>(3, ORVEL_STATUS_ABORTED));
    }
    // The session still points at the last AbortAfter, which went out of scope with the loop, so
    // the callback must be removed before the next run.
    orvel_set_abort_callback(m.session, nullptr, nullptr);
    // The same session must decode in full after four aborted batches, which shows that they left
    // nothing behind that disturbs the next one.
    const BatchOut o = run_batch(m, pcm);
    EXPECT_EQ(o.status, ORVEL_STATUS_OK);
    EXPECT_EQ(o.texts, std::vector<std::string>(3, "t12 t13 t14"));
    EXPECT_EQ(o.statuses, std::vector<orvel_status>(3, ORVEL_STATUS_OK));
}

// No GpuPaths here, so the batch takes the serial path. The callback says yes a single time, so
// the loop over utterances has to remember the abort and cannot rely on asking again.
TEST(CanaryRunBatch, SerialAbortSeenOnceEndsTheBatch) {
    Model m([](FixtureSpec& f, const CanaryGeometry& g) { force_tokens(f, g, {12, 13, 14, kEos}, kEos); });
    orvel::test::expect_one_shot_aborts_end_batch(m.session, {audio(4000), audio(5000), audio(6000)});
}

} // namespace
