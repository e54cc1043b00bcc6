// Granite Speech NAR's three graphs against an independent PyTorch float64
// forward pass over the same weights, through the tensor dumps of whole
// runs: encoder stages and heads, the first hypothesis, the projector and
// the text model's logits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/debug.h"
#include "granite_nar_rig.h"
#include "models/granite_nar/encoder.h"
#include "models/granite_nar/run.h"

namespace {

using namespace granite_nar_test;
using orvel::test::LogCapture;
using orvel::test::TempDir;

// Runs each case's fixture model once through the engine with tensor dumps on, writes the weights
// and the recomputed slots as npy files, and adds one manifest line with the paths and
// hyperparameters. After the loop one Python call reads the whole manifest, and its exit code
// decides the test. The cases share one dump directory, so each run gets a name prefix that also
// goes into its manifest line. The slots come from the session's last head outputs, so
// engine_slots has to follow the run it describes.
std::string join(const std::vector<int32_t>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

// The slots the run built, recomputed from the session's head outputs.
std::vector<int32_t> engine_slots(GraniteNarSession& s, const orvel::granite_nar::GraniteNarHParams& hp) {
    // T frames of O classes lie one after the other in ctc_logits, so frame t starts at t * O. V
    // is the class count of the separate subword head.
    const int32_t T = s.T, O = hp.enc_output_dim, V = hp.enc_bpe_output_dim;
    std::vector<float> importance(static_cast<size_t>(T));
    for (int32_t t = 0; t < T; ++t) {
        const float* row = s.ctc_logits.data() + static_cast<size_t>(t) * O;
        // A frame's importance is one minus the softmax probability of class 0. Subtracting the
        // largest logit first keeps each exponential at or below 1, so large logits can't
        // overflow. For a row {0, 1.0986} the sum is 1/3 + 1, class 0 gets 0.25 and the importance
        // is 0.75.
        double mx = row[0], sum = 0.0;
        for (int32_t c = 1; c < O; ++c) mx = std::max(mx, static_cast<double>(row[c]));
        for (int32_t c = 0; c < O; ++c) sum += std::exp(row[c] - mx);
        importance[static_cast<size_t>(t)] = static_cast<float>(1.0 - std::exp(row[0] - mx) / sum);
    }
    std::vector<int32_t> hyp, slots;
    // Both steps call the engine's own functions, so these slots repeat the engine's rule from its
    // outputs and aren't an independent answer.
    orvel::granite_nar::compute_bpe_ctc_initial_hypothesis(importance, s.bpe_logits, V, T, hp.enc_bpe_pool_window,
                                                           hp.enc_bpe_blank_id, hyp);
    orvel::granite_nar::add_insertion_slots(hyp, hp.eos_id, slots);
    return slots;
}

TEST(GraniteNarReference, RunMatchesTorch) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*geom)(GraniteNarGeometry&);
        int32_t n_samples;
        bool whole_last_block;
        bool check_hyp;
        double tol;
        bool plain_graph = false; // the encoder as the graph other backends run, not the host kernels
    };
    const Case cases[] = {
        {"partial_last_block", [](GraniteNarGeometry&) {}, 7360, false, true, 1e-4},
        {"whole_last_block", [](GraniteNarGeometry&) {}, 8000, true, true, 1e-4},
        {"plain_graph_partial_last_block", [](GraniteNarGeometry&) {}, 7360, false, true, 1e-4, true},
        {"four_blocks_indices_2_-1_gqa2",
         [](GraniteNarGeometry& g) {
             // Four query heads over two key/value heads make two queries share each key/value
             // head, and the indices mix a positive one with one counted from the end.
             g.enc_layers = 4;
             g.layer_indices = {2, -1};
             g.dec_heads = 4;
             g.dec_kv_heads = 2;
             g.dec_head_dim = 4;
             g.prj_layers = 2;
             g.dec_layers = 2;
         },
         7360, false, true, 1e-4},
        {"gqa1_blank3",
         [](GraniteNarGeometry& g) {
             g.dec_kv_heads = 2;
             g.blank_id = 3;
         },
         7360, false, true, 1e-4},
        {"f16_conv_q8_linears",
         [](GraniteNarGeometry& g) {
             // Q8_0 packs values in blocks of 32, so the rows of a Q8_0 matrix must be a multiple
             // of 32 long. The widths 32 and 64 chosen here meet that.
             g.enc_hidden = 32;
             g.enc_head_dim = 16;
             g.num_mels = 16;
             g.prj_hidden = 32;
             g.dec_hidden = 32;
             g.intermediate = 64;
             g.dec_head_dim = 16;
             g.matrix_type = GGML_TYPE_Q8_0;
             g.conv_type = GGML_TYPE_F16;
         },
         7360, false, false, 5e-2},
    };
    std::string manifest;
    // The weight folders live until the reference has read them.
    std::vector<std::unique_ptr<Loaded>> keep;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GraniteNarGeometry g;
        c.geom(g);
        keep.push_back(std::make_unique<Loaded>());
        Loaded& l = *keep.back();
        LogCapture log;
        ASSERT_EQ(open_spec(l, orvel::test::make_granite_nar_fixture(g)), ORVEL_STATUS_OK) << log.joined();
        // Changed after opening and before this model's one run, so that run sees it.
        if (c.plain_graph) l.gm().weights.host_kernels = false;
        const std::string prefix = std::string(c.name) + ".";
        // The prefix is popped straight after the run, ahead of the assertion: a failing ASSERT
        // returns from the test and would leave the prefix on later dumps.
        orvel::debug::push_name_prefix(prefix.c_str());
        const orvel_status st = run_once(l.session, speechlike(c.n_samples, 11));
        orvel::debug::pop_name_prefix();
        ASSERT_EQ(st, ORVEL_STATUS_OK) << log.joined();
        const auto& hp = l.gm().hparams;
        // Guards the case itself: a remainder of 0 means the last attention block is full, and a
        // changed sample count or geometry could silently turn one kind of case into the other.
        EXPECT_EQ(l.gs().T % hp.enc_context_size == 0, c.whole_last_block) << l.gs().T;
        const std::vector<int32_t> slots = engine_slots(l.gs(), hp);
        ASSERT_GT(slots.size(), 0u);
        EXPECT_NE(slots[1], hp.eos_id) << "the hypothesis is empty: nothing past the encoder is checked";
        // The npy writer is given floats. Token ids survive this unchanged up to 2^24, which is
        // 16777216.
        std::vector<float> fs(slots.begin(), slots.end());
        ASSERT_TRUE(orvel::test::write_npy(l.dir / "slots.npy", fs.data(), {static_cast<int64_t>(fs.size())}));
        ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
        // snprintf keeps at most 1023 characters here, so a new field has to fit beside two paths.
        // The fields are separated by spaces, which is why join puts bare commas between the layer
        // indices: {2, -1} becomes "2,-1".
        char line[1024];
        std::snprintf(line, sizeof line,
                      "%s %s %s T=%d L=%d heads=%d head_dim=%d C=%d M=%d K=%d indices=%s window=%d blank=%d eos=%d "
                      "prj_layers=%d prj_hidden=%d prj_heads=%d block=%d ds=%d prj_eps=%g dec_layers=%d dec_heads=%d "
                      "dec_kv=%d dec_hd=%d theta=%g em=%g ls=%g am=%g rm=%g rms_eps=%g check_hyp=%d tol=%g\n",
                      l.dir.path().c_str(), dump_dir.c_str(), prefix.c_str(), l.gs().T, hp.enc_n_layers,
                      hp.enc_n_heads, hp.enc_head_dim, hp.enc_context_size, hp.enc_max_pos_emb,
                      hp.enc_conv_kernel_size, join(hp.enc_layer_indices).c_str(), hp.enc_bpe_pool_window,
                      hp.enc_bpe_blank_id, hp.eos_id, hp.prj_n_layers, hp.prj_hidden, hp.prj_n_heads,
                      hp.prj_block_size, hp.prj_downsample_rate, static_cast<double>(hp.prj_layernorm_eps),
                      hp.dec_n_layers, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                      static_cast<double>(hp.dec_rope_theta), static_cast<double>(hp.dec_embedding_multiplier),
                      static_cast<double>(hp.dec_logits_scaling), static_cast<double>(hp.dec_attention_multiplier),
                      static_cast<double>(hp.dec_residual_multiplier), static_cast<double>(hp.dec_rms_norm_eps),
                      c.check_hyp ? 1 : 0, c.tol);
        manifest += line;
    }
    TempDir mdir;
    ASSERT_TRUE(orvel::test::write_file(mdir / "cases.txt", manifest));
    std::string out;
    const int rc = orvel::test::run_python("models/granite_nar/nar_ref.py", {(mdir / "cases.txt").string()}, &out);
    EXPECT_EQ(rc, 0) << out;
}

} // namespace
