// Moonshine batch runs: the serial path and the batched lock-step path each
// give every utterance the result of its own single run (a truncated one
// keeping its text), a clip shorter than the stem gets status 1 without
// disturbing the others, and an abort while encoding ends the batch, as does
// one the callback answers once inside a serial run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/backends.h"
#include "models/moonshine/model.h"
#include "moonshine_fixture.h"
#include "support/abort_once.h"

namespace {

using orvel::test::LogCapture;
using orvel::test::MoonshineCase;

// Runs the same four clips one at a time on a fresh session and then as one batch, and requires
// the same status and text for each index under both backend kinds. The clips, the single runs and
// the batch run are helpers that return plain results, so the comparison is one equality per clip.
// The abort tests drive the session directly instead, counting callback polls to show where a
// batch stops. A backend override picks the path and stays in force until it is cleared, so each
// test clears it after use.
struct Result {
    orvel_status status;
    std::string text;
    bool operator==(const Result& o) const { return status == o.status && text == o.text; }
};

// GoogleTest prints a mismatch through this operator; the quotes keep an empty text visible.
std::ostream& operator<<(std::ostream& os, const Result& r) { return os << r.status << " \"" << r.text << "\""; }

// With kernels 8, 4, 3 and strides 4, 2, 2 the clips give 248, 186, 0 and 155 encoder frames. The
// 7-sample clip stays at index 2, which the test checks by number, with good clips on both sides
// of it.
std::vector<std::vector<float>> utterances() {
    return {orvel::test::moonshine_audio(4000, 7), orvel::test::moonshine_audio(3000, 11),
            std::vector<float>(7, 0.1f), orvel::test::moonshine_audio(2500, 5)};
}

// Single runs of each utterance on a fresh session of the model.
std::vector<Result> single_runs(orvel_model* model, const std::vector<std::vector<float>>& u) {
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 2;
    orvel_session* s = nullptr;
    EXPECT_EQ(orvel_session_init(model, &sp, &s), ORVEL_STATUS_OK);
    std::vector<Result> out;
    for (const auto& a : u) {
        const orvel_status st = orvel_run(s, a.data(), static_cast<int32_t>(a.size()), nullptr);
        // A failed run is paired with an empty text, so the batch must also report an empty text
        // for that utterance.
        out.push_back({st, st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED ? orvel_full_text(s) : ""});
    }
    orvel_session_free(s);
    return out;
}

std::vector<Result> batch(orvel_session* s, const std::vector<std::vector<float>>& u) {
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const auto& a : u) {
        // These pointers borrow from u, which has to outlive the batch call.
        ptrs.push_back(a.data());
        counts.push_back(static_cast<int32_t>(a.size()));
    }
    // The call as a whole succeeds even with a too-short clip among the inputs; that failure shows
    // only in the clip's own status.
    EXPECT_EQ(orvel_run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(u.size()), nullptr),
              ORVEL_STATUS_OK);
    std::vector<Result> out;
    for (int32_t b = 0; b < orvel_batch_n_results(s); ++b)
        out.push_back({orvel_batch_status(s, b), orvel_batch_full_text(s, b)});
    return out;
}

TEST(MoonshineBatch, EveryUtteranceGetsItsSingleRunResult) {
    const auto u = utterances();
    // eos 2 lets the fixture run to the cap on some clips; eos 9 ends others.
    for (const int32_t eos : {2, 9}) {
        MoonshineCase mc;
        mc.g.eos = eos;
        mc.spec = orvel::test::make_moonshine_fixture(mc.g);
        ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
        for (const orvel::BackendKind kind : {orvel::BackendKind::Cpu, orvel::BackendKind::Vulkan}) {
            SCOPED_TRACE(std::to_string(eos) + (kind == orvel::BackendKind::Cpu ? " serial" : " batched"));
            // Set before the single runs, so that their new session is created under the same
            // backend kind as the batch it is compared with.
            orvel::testing::set_backend_kind_override(kind);
            const std::vector<Result> want = single_runs(mc.model, u);
            // Makes sure the short clip really fails alone; otherwise the batch would not be
            // tested with a bad input.
            ASSERT_EQ(want[2].status, ORVEL_STATUS_INVALID_ARGUMENT);
            LogCapture log;
            const std::vector<Result> got = batch(mc.session, u);
            ASSERT_EQ(got.size(), u.size());
            for (size_t i = 0; i < u.size(); ++i) {
                EXPECT_EQ(got[i], want[i]) << i;
                // Equality alone would also hold if both sides had lost their text.
                if (got[i].status == ORVEL_STATUS_OUTPUT_TRUNCATED) {
                    EXPECT_FALSE(got[i].text.empty()) << i;
                }
            }
            bool any_truncated = false;
            for (const Result& r : want) any_truncated |= r.status == ORVEL_STATUS_OUTPUT_TRUNCATED;
            // Whether a clip truncates depends on the fixture's weights, so the message is
            // expected only when a single run did; 24 is the fixture's default max_pos.
            if (any_truncated && kind == orvel::BackendKind::Vulkan) {
                EXPECT_TRUE(log.contains("utterances truncated — decode reached the position cap (24)"))
                    << log.joined();
            }
        }
        orvel::testing::clear_backend_kind_override();
    }
}

TEST(MoonshineBatch, AbortWhileEncodingEndsTheBatch) {
    const auto u = utterances();
    MoonshineCase mc;
    mc.spec = orvel::test::make_moonshine_fixture(mc.g);
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (const auto& a : u) {
        ptrs.push_back(a.data());
        counts.push_back(static_cast<int>(a.size()));
    }
    int polls = 0;
    // Answers true from the second poll on. A lambda without captures converts to the callback
    // pointer, so the counter travels through the user data.
    mc.session->abort_callback = [](void* p) { return ++*static_cast<int*>(p) >= 2; };
    mc.session->abort_user_data = &polls;
    orvel::testing::set_backend_kind_override(orvel::BackendKind::Vulkan);
    // The next call goes straight to the model's run_batch, so the results are emptied here and
    // must still be empty after the abort.
    mc.session->batch_results.clear();
    EXPECT_EQ(orvel::moonshine::run_batch(mc.session, ptrs.data(), counts.data(), 4, nullptr), ORVEL_STATUS_ABORTED);
    EXPECT_TRUE(mc.session->aborted);
    EXPECT_TRUE(mc.session->batch_results.empty());
    // Exactly two polls: nothing asks again once the callback has said stop.
    EXPECT_EQ(polls, 2);
    orvel::testing::clear_backend_kind_override();
    // Through the public call every utterance reports the abort.
    polls = 0;
    mc.session->abort_callback = [](void* p) { return ++*static_cast<int*>(p) >= 1; };
    EXPECT_EQ(orvel_run_batch(mc.session, ptrs.data(), counts.data(), 4, nullptr), ORVEL_STATUS_ABORTED);
    ASSERT_EQ(orvel_batch_n_results(mc.session), 4);
    for (int b = 0; b < 4; ++b) EXPECT_EQ(orvel_batch_status(mc.session, b), ORVEL_STATUS_ABORTED);
}

TEST(MoonshineBatch, AbortSeenOnceEndsTheSerialBatch) {
    MoonshineCase mc;
    mc.g.eos = 9;
    mc.spec = orvel::test::make_moonshine_fixture(mc.g);
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    orvel::testing::set_backend_kind_override(orvel::BackendKind::Cpu);
    // The helper's count must exceed 4, the number of clips passed in.
    EXPECT_GT(orvel::test::expect_one_shot_aborts_end_batch(mc.session, utterances()), 4);
    orvel::testing::clear_backend_kind_override();
}

} // namespace
