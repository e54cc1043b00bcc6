// Fun-ASR-Nano runs with tensor dumps on (the dump directory is read once
// per process): the audio rows spliced into the prompt pass, a whole run
// against the PyTorch reference from its features on, and the batch run's
// utterance-by-utterance path.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/debug.h"
#include "funasr_nano_rig.h"
#include "models/funasr_nano/encoder.h"
#include "models/funasr_nano/prompt.h"
#include "models/funasr_nano/run.h"

namespace {

using namespace funasr_nano_test;
namespace fn = orvel::funasr_nano;
using orvel::test::LogCapture;

// The shortest clip whose features have T stacked frames.
std::vector<float> clip_of(Loaded& l, int32_t T, uint32_t seed) {
    std::vector<float> feats;
    for (int32_t n = 400; n < 16000 * 60; n += 160) {
        const auto a = speechlike(n, seed);
        if (l.fm().frontend->compute(a.data(), a.size(), feats) == T) return a;
    }
    // A non-fatal failure: the caller goes on with an empty clip, but the test is already marked
    // as failed.
    ADD_FAILURE() << "no clip gives " << T << " frames";
    return {};
}

// Builds the prompt for token_len audio tokens apart from the engine's run and returns the index
// where its audio rows start. Pass ids to keep the prompt's tokens too; without it they land in a
// local vector and are dropped.
int audio_start_of(Loaded& l, int32_t token_len, std::vector<int32_t>* ids = nullptr) {
    std::vector<int32_t> own;
    int start = 0;
    // EXPECT and not ASSERT, since gtest's fatal assertions only compile in functions that return
    // void.
    EXPECT_EQ(fn::build_funasr_nano_prompt(l.fm().tok, l.fm().chat, nullptr, false, token_len, ids ? *ids : own, start),
              ORVEL_STATUS_OK);
    return start;
}

TEST(FunAsrNanoRunDump, AudioRowsAndWholeRunMatchTheReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    std::string manifest;
    char line[1024];

    FunAsrNanoGeometry g = run_geometry();
    g.weight_scale = 0.5f;
    Loaded l;
    ASSERT_EQ(open_spec(l, orvel::test::make_funasr_nano_fixture(g), ORVEL_PRECISION_F32), ORVEL_STATUS_OK);
    // The script gets this directory in the manifest, so it computes with the same tensors the
    // engine loaded.
    ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
    const fn::FunAsrNanoHParams& hp = l.fm().hparams;

    // Full and partial last groups of eight rows.
    for (int32_t T : {1, 8, 9, 17}) {
        // In groups of eight, 1 is a lone partial group, 8 one full group, 9 is 8 + 1 and 17 is 8
        // + 8 + 1.
        SCOPED_TRACE(T);
        const auto a = clip_of(l, T, 3);
        const std::string prefix = "rows" + std::to_string(T) + ".";
        // The prefix keeps the runs' dumps apart in the shared directory, and the manifest line
        // repeats it so the script can find them. It is popped straight after the run, or the next
        // case would stack its own prefix on top.
        orvel::debug::push_name_prefix(prefix.c_str());
        const orvel_status st = run_once(l.session, a);
        orvel::debug::pop_name_prefix();
        // A truncated run counts too: the comparison is about the dumped rows, not a finished
        // transcript.
        EXPECT_TRUE(st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED) << st;
        std::snprintf(line, sizeof line, "rows %s %s %s width=%d audio_start=%d lfr=1 tol=1e-5\n", l.dir.path().c_str(),
                      dump_dir.c_str(), prefix.c_str(), hp.llm_dim,
                      audio_start_of(l, fn::compute_fake_token_len(T, true)));
        manifest += line;
    }

    // One whole run: its features are the reference's input.
    const auto a = speechlike(24000, 9);
    std::vector<float> feats;
    const int32_t T = l.fm().frontend->compute(a.data(), a.size(), feats);
    std::vector<int32_t> ids;
    const int start = audio_start_of(l, fn::compute_fake_token_len(T, true), &ids);
    const std::string prefix = "e2e.";
    // Token ids go out as floats, which hold whole numbers exactly up to 16777216.
    std::vector<float> fids(ids.begin(), ids.end());
    ASSERT_TRUE(orvel::test::write_npy(l.dir / (prefix + "ids.npy"), fids.data(), {static_cast<int64_t>(fids.size())}));
    orvel::debug::push_name_prefix(prefix.c_str());
    const orvel_status st = run_once(l.session, a);
    orvel::debug::pop_name_prefix();
    EXPECT_TRUE(st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED) << st;
    const std::string engine_text = orvel_full_text(l.session);
    // Carries the geometry the script needs to rebuild the whole network, at a tolerance ten times
    // looser than for the rows alone.
    std::snprintf(line, sizeof line,
                  "e2e %s %s %s n_blocks=%d tp_blocks=%d d_model=%d enc_heads=%d kernel=%d ad_blocks=%d ad_heads=%d "
                  "ad_d_head=%d ad_eps=%g n_layers=%d n_heads=%d n_kv_heads=%d head_dim=%d eps=%g theta=%g "
                  "audio_start=%d lfr=1 eos=%d max_new=%d tol=1e-4\n",
                  l.dir.path().c_str(), dump_dir.c_str(), prefix.c_str(), hp.n_blocks, hp.tp_blocks, hp.d_model,
                  hp.n_heads, hp.kernel_size, hp.adaptor_n_blocks, hp.adaptor_n_heads, hp.d_head, hp.layer_norm_eps,
                  hp.n_layers, hp.dec_n_heads, hp.n_kv_heads, hp.head_dim, hp.rms_norm_eps, hp.rope_theta, start,
                  hp.eos_id, 24);
    manifest += line;

    orvel::test::TempDir mdir;
    ASSERT_TRUE(orvel::test::write_file(mdir / "cases.txt", manifest));
    std::string out;
    // One Python process handles all five cases; its output is kept to explain a non-zero exit.
    const int rc = orvel::test::run_python("models/funasr_nano/funasr_nano_ref.py", {(mdir / "cases.txt").string()}, &out);
    EXPECT_EQ(rc, 0) << out;

    // The engine wrote the reference's greedy tokens (as far as they are
    // compared) first.
    std::vector<float> ref;
    std::vector<int64_t> shape;
    ASSERT_TRUE(orvel::test::read_npy(l.dir / (prefix + "ref_tokens.npy"), ref, shape)) << out;
    std::vector<int32_t> ref_ids(ref.begin(), ref.end());
    // The end token yields no transcript text, so it is taken off before decoding; the empty check
    // guards back().
    if (!ref_ids.empty() && ref_ids.back() == hp.eos_id) ref_ids.pop_back();
    const std::string ref_text = l.fm().tok.decode(ref_ids.data(), static_cast<int32_t>(ref_ids.size()));
    // An empty reference would match any engine text in the prefix comparison below.
    ASSERT_FALSE(ref_text.empty());
    // Only a prefix has to match: with reference "ab", engine text "abc" passes and "a" fails.
    EXPECT_EQ(engine_text.compare(0, ref_text.size(), ref_text), 0) << engine_text << " vs " << ref_text;
}

// With dumping on, a batch goes utterance by utterance.
TEST(FunAsrNanoRunDump, BatchRunsUtteranceByUtterance) {
    ASSERT_TRUE(orvel::debug::init());
    FunAsrNanoGeometry g = run_geometry();
    FixtureSpec f = orvel::test::make_funasr_nano_fixture(g);
    // The chain ends in 'x' and the end token, which is why both utterances are expected to read
    // "x" although their clips differ.
    chain_decoder(f, g, {kNewline, 'x', eos_of(g)});
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    const auto a = speechlike(16000, 1), b = speechlike(12000, 2);
    const float* ptrs[] = {a.data(), b.data()};
    const int32_t ns[] = {16000, 12000};
    orvel::debug::push_name_prefix("batch.");
    EXPECT_EQ(orvel_run_batch(l.session, ptrs, ns, 2, nullptr), ORVEL_STATUS_OK);
    orvel::debug::pop_name_prefix();
    // The batched cache was never set up, the sign that the utterances did not share one batched
    // decode.
    EXPECT_EQ(l.fs().kv_batched.k, nullptr);
    // Checked first, because the loop below would pass without testing anything on an empty result
    // list.
    ASSERT_EQ(l.fs().batch_results.size(), 2u);
    for (const auto& r : l.fs().batch_results) {
        EXPECT_EQ(r.status, ORVEL_STATUS_OK);
        EXPECT_EQ(r.text, "x");
    }
}

} // namespace
