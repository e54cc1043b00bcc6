// A whole short-form run, greedy with timestamps off, against the float64
// reference decoder: the reference decodes the same window from the
// encoder output the engine dumped, and the run's text must be the text of
// the reference's tokens; the logits dumped at the prompt pass and after the
// 20th generated token are the reference's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ggml.h"

#include "core/debug.h"
#include "run_harness.h"

namespace {

using namespace orvel::test;

std::string joined(const std::vector<int32_t>& v) {
    std::string s;
    for (int32_t x : v) s += std::to_string(x) + ",";
    return s;
}

// F32 weights, and F16 ones, which a step's products read through the
// few-column kernel (the reference reads the same rounded values); F32
// caches for both, so that the products alone part from the reference.
void greedy_short_form_matches_reference(ggml_type matrix_type) {
    WhisperGeometry geo;
    geo.matrix_type = matrix_type;
    RunHarness h(geo, {}, true);
    ASSERT_TRUE(h.error.empty()) << h.error;
    orvel_session_free(h.session);
    h.session = nullptr;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 2;
    sp.precision = ORVEL_PRECISION_F32;
    ASSERT_EQ(orvel_session_init(h.model, &sp, &h.session), ORVEL_STATUS_OK);
    const WhisperIds ids = whisper_ids(true);
    const orvel_whisper_run_ext ext = greedy_ext();
    const orvel_run_params p = params_with(&ext, "en");
    // The step-20 dump, when there is one, must be this run's.
    const std::filesystem::path dumps(orvel::debug::dump_dir());
    std::filesystem::remove(dumps / "dec.logits_raw.gen20.f32");
    std::filesystem::remove(dumps / "dec.out_before_head.f32");
    LogCapture log;
    ASSERT_EQ(h.run(noise_audio(200000), &p), ORVEL_STATUS_OK) << log.joined();
    ASSERT_EQ(orvel_get_whisper_chunk_count(h.session), 1);
    // The four-token prompt's final norm feeds a product that may fold the
    // norm in: the tap must still reach the dumps.
    EXPECT_TRUE(std::filesystem::exists(dumps / "dec.out_before_head.f32")) << log.joined();

    const std::vector<int32_t> prefix = {ids.sot, ids.first_language, ids.transcribe, ids.no_timestamps};
    std::string out;
    const int rc = run_python("models/whisper/run_ref.py",
                              {h.dir.path().string(), orvel::debug::dump_dir(), h.dir.path().string(), "2",
                               std::to_string(geo.max_target_positions), std::to_string(ids.eot), joined(prefix),
                               joined(h.m().hparams.suppress_tokens), joined(h.m().hparams.begin_suppress_tokens)},
                              &out);
    ASSERT_EQ(rc, 0) << out;
    std::vector<float> rf;
    std::vector<int64_t> shape;
    ASSERT_TRUE(read_npy(h.dir / "ref_tokens.npy", rf, shape));
    std::vector<int32_t> text_ids;
    for (float f : rf)
        if (f <= 50256.0f && !(f >= ids.ts_begin)) text_ids.push_back(static_cast<int32_t>(f));
    ASSERT_FALSE(text_ids.empty()) << out;
    std::string want = h.m().tok.decode(text_ids.data(), static_cast<int32_t>(text_ids.size()));
    while (!want.empty() && (want.front() == ' ' || want.front() == '\n')) want.erase(want.begin());
    while (!want.empty() && (want.back() == ' ' || want.back() == '\n')) want.pop_back();
    EXPECT_EQ(h.s().text, want) << out;
    ASSERT_EQ(h.s().segments.size(), 1u);
    EXPECT_EQ(h.s().segments[0].text, want);
    EXPECT_EQ(h.s().timestamp_kind, 0);
}

TEST(WhisperRunRef, GreedyShortFormMatchesReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(t));
        greedy_short_form_matches_reference(t);
    }
}

} // namespace
