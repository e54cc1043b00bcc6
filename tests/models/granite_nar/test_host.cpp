// The host-side pieces of Granite Speech NAR: frame stacking, the distance
// table and the last block's mask, the block and window geometry of the
// graphs, the first hypothesis, the insertion slots and the final collapse.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/backends.h"
#include "granite_nar_rig.h"
#include "models/granite_nar/decoder.h"
#include "models/granite_nar/encoder.h"
#include "models/granite_nar/projector.h"
#include "models/granite_nar/run.h"

namespace {

using namespace granite_nar_test;
using orvel::test::LogCapture;
using orvel::test::make_granite_nar_fixture;

// Computes the mel on its own and holds compute_mel_encoder_input to it. One output row joins two
// consecutive mel frames, so T is half the frame count rounded down: 48160 samples at hop 160 give
// 301 frames and T = 150. With 250 samples there is one frame, no pair, and the input is refused.
TEST(GraniteNarHost, StackingPairsMelFrames) {
    Loaded l;
    ASSERT_EQ(open_spec(l, make_granite_nar_fixture(GraniteNarGeometry{})), ORVEL_STATUS_OK);
    const orvel::MelFrontend& fe = *l.gm().frontend;
    struct Case {
        int32_t n_samples;
        orvel_status want;
        int32_t frames, T;
    };
    const Case cases[] = {
        {48160, ORVEL_STATUS_OK, 301, 150}, // the odd last frame is dropped
        {48320, ORVEL_STATUS_OK, 302, 151},
        {250, ORVEL_STATUS_INVALID_ARGUMENT, 1, 0},
        {0, ORVEL_STATUS_INVALID_ARGUMENT, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n_samples);
        // At least one sample is made, so the case of zero samples still passes a pointer to a
        // real buffer and only the count is zero.
        const auto audio = speechlike(std::max(c.n_samples, 1), 3);
        std::vector<float> mel;
        int32_t n_mels = 0, frames = 0;
        if (c.n_samples > 0) {
            ASSERT_EQ(fe.compute(audio.data(), static_cast<uint64_t>(c.n_samples), mel, n_mels, frames, 1), 0);
            EXPECT_EQ(frames, c.frames);
        }
        std::vector<float> out;
        // Starting from -1 shows that T is written as 0 on the refusals too, rather than left as
        // it was.
        int32_t T = -1;
        EXPECT_EQ(orvel::granite_nar::compute_mel_encoder_input(fe, audio.data(), c.n_samples, 2, out, T), c.want);
        EXPECT_EQ(T, c.T);
        if (c.want != ORVEL_STATUS_OK) continue;
        ASSERT_EQ(out.size(), static_cast<size_t>(c.T) * 2 * n_mels);
        // The mel is stored band by band; the row length comes from the buffer's size, so the
        // check doesn't assume rows of exactly `frames` values.
        const size_t stride = mel.size() / static_cast<size_t>(n_mels);
        for (int32_t i : {0, c.T / 2, c.T - 1})
            for (int32_t m = 0; m < n_mels; ++m) {
                // Row i holds the bands of frame 2i, then those of frame 2i + 1. For T = 150 the
                // last row reads frames 298 and 299, leaving frame 300 out.
                const size_t row = static_cast<size_t>(i) * 2 * n_mels;
                EXPECT_EQ(out[row + m], mel[m * stride + 2 * i]);
                EXPECT_EQ(out[row + n_mels + m], mel[m * stride + 2 * i + 1]);
            }
    }
}

TEST(GraniteNarHost, DistancesAndLastBlockMask) {
    // Entry (i, j) is i - j plus the table's offset, 8 here: row 0 reads 8, 7, 6. With 200 for
    // both, the differences run from -199 to 199 and the entries from 1 to 399, all of them valid
    // non-negative indices.
    EXPECT_EQ(orvel::granite_nar::precompute_attention_dists(3, 8), (std::vector<int32_t>{8, 7, 6, 9, 8, 7, 10, 9, 8}));
    const auto d = orvel::granite_nar::precompute_attention_dists(200, 200);
    EXPECT_EQ(*std::min_element(d.begin(), d.end()), 1);
    EXPECT_EQ(*std::max_element(d.begin(), d.end()), 399);
    EXPECT_TRUE(orvel::granite_nar::precompute_attention_dists(0, 8).empty());

    struct Case {
        int32_t C, valid, first_masked; // first_masked C: nothing masked
    };
    // A valid count of 0 masks nothing: a row of nothing but -inf would turn into NaN in a
    // softmax.
    const Case cases[] = {{200, 150, 150}, {5, 1, 1}, {5, 5, 5}, {5, 0, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.valid);
        const auto m = orvel::granite_nar::precompute_last_block_mask(c.C, c.valid);
        ASSERT_EQ(m.size(), static_cast<size_t>(c.C) * c.C);
        for (int32_t i = 0; i < c.C; ++i)
            for (int32_t j = 0; j < c.C; ++j) {
                const float v = m[static_cast<size_t>(i) * c.C + j];
                // The mask depends on the column alone. Rows past the valid count get the same
                // pattern, so padding frames are hidden as keys yet still have something to attend
                // to.
                if (j >= c.first_masked) {
                    EXPECT_TRUE(std::isinf(v) && v < 0) << i << "," << j;
                } else {
                    EXPECT_EQ(v, 0.0f) << i << "," << j;
                }
            }
    }
}

// Builds the graphs without computing them and reads the sizes off their tensors. The context of
// 200 needs a distance table at least as large, hence max_pos_emb is raised with it.
TEST(GraniteNarHost, GraphGeometry) {
    GraniteNarGeometry g;
    g.context = 200;
    g.max_pos_emb = 200;
    g.block_size = 15;
    g.downsample = 5;
    Loaded l;
    ASSERT_EQ(open_spec(l, make_granite_nar_fixture(g)), ORVEL_STATUS_OK);
    const auto& hp = l.gm().hparams;
    struct Case {
        int32_t T, n_blocks, valid, pad;
    };
    // Blocks are T / 200 rounded up, and the last one keeps what the others leave: 201 frames make
    // 2 blocks, the second with 1 valid frame and 199 of padding.
    const Case enc[] = {{150, 1, 150, 50}, {400, 2, 200, 0}, {201, 2, 1, 199}};
    for (const Case& c : enc) {
        SCOPED_TRACE(c.T);
        ggml_context* ctx = orvel::new_graph_ctx(32u << 20);
        const auto eg = orvel::granite_nar::build_encoder_graph(ctx, l.gm().weights, hp, c.T);
        ASSERT_NE(eg.graph, nullptr);
        EXPECT_EQ(eg.n_blocks, c.n_blocks);
        EXPECT_EQ(eg.last_valid, c.valid);
        // Zero frames pad the attention's input only when the last block is
        // short, and then not on the host form (as the layer's tests check).
        if (c.pad == 0) {
            EXPECT_EQ(eg.zero_pad, nullptr);
        }
        if (eg.zero_pad != nullptr) {
            EXPECT_EQ(eg.zero_pad->ne[1], c.pad);
        }
        EXPECT_EQ(eg.last_block_mask->ne[2], c.n_blocks);
        ggml_free(ctx);
    }
    // The same struct serves the projector, where n_blocks counts windows of 15 frames and valid
    // counts query rows, 15 / 5 = 3 per window. 100 frames need 7 windows, so 21 rows and 105 -
    // 100 = 5 frames of padding.
    const Case prj[] = {{100, 7, 21, 5}, {105, 7, 21, 0}, {1, 1, 3, 14}};
    for (const Case& c : prj) {
        SCOPED_TRACE(c.T);
        ggml_context* ctx = orvel::new_graph_ctx(16u << 20);
        const auto pg = orvel::granite_nar::build_projector_graph(ctx, l.gm().weights, hp, c.T);
        ASSERT_NE(pg.graph, nullptr);
        EXPECT_EQ(pg.n_windows, c.n_blocks);
        EXPECT_EQ(pg.n_rows, c.valid);
        EXPECT_EQ(pg.pad, c.pad);
        // Unlike the encoder's zero_pad, this tensor must exist exactly when there is padding.
        EXPECT_EQ(pg.t_pad_zero == nullptr, c.pad == 0);
        EXPECT_EQ(pg.out->ne[1], c.valid);
        ggml_free(ctx);
    }
}

// Logits of V classes, frame t peaking at labels[t].
std::vector<float> peaks(const std::vector<int32_t>& labels, int32_t V, float height = 5.0f) {
    std::vector<float> l(labels.size() * static_cast<size_t>(V), 0.0f);
    // Labels must lie in [0, V); the index isn't checked.
    for (size_t t = 0; t < labels.size(); ++t) l[t * static_cast<size_t>(V) + static_cast<size_t>(labels[t])] = height;
    return l;
}

// Runs the whole path: pool each window's logits by importance, take the argmax, merge repeats,
// drop blanks. With blank 0 the emitted id is the label minus one, so 5 comes out as 4; with
// another blank the label is the id.
TEST(GraniteNarHost, FirstHypothesis) {
    struct Case {
        const char* what;
        std::vector<float> importance, logits;
        int32_t V, T, window, blank;
        std::vector<int32_t> want;
    };
    // Two frames per window: the first frame's weight 0.9 against 0.1 makes
    // its label win although the second frame's peak is four times higher.
    std::vector<float> weighted = peaks({3, 6}, 8);
    // Weighted, label 3 scores 0.9 * 5 = 4.5 against 0.1 * 20 = 2 for label 6, and id 2 comes out.
    // A plain mean would pick label 6.
    weighted[1 * 8 + 6] = 20.0f;
    const Case cases[] = {
        {"zero importance", {0, 0, 0, 0, 0, 0, 0, 0}, peaks({5, 5, 5, 5, 5, 5, 5, 5}, 8), 8, 8, 4, 0, {}},
        {"blank 0 separates repeats", {1, 1, 1, 1, 1}, peaks({0, 5, 5, 0, 5}, 8), 8, 5, 1, 0, {4, 4}},
        {"blank 3 keeps labels", {1, 1, 1, 1, 1, 1}, peaks({3, 5, 5, 2, 3, 2}, 8), 8, 6, 1, 3, {5, 2, 2}},
        {"an empty window reads as blank", {1, 0, 1}, peaks({5, 5, 5}, 8), 8, 3, 1, 0, {4, 4}},
        {"importance weights the pool", {0.9f, 0.1f}, weighted, 8, 2, 2, 0, {2}},
        {"partial last window", {1, 1, 1, 1, 1}, peaks({2, 2, 0, 0, 7}, 8), 8, 5, 2, 0, {1, 6}},
        {"equal maxima take the last", {1}, std::vector<float>(8, 1.0f), 8, 1, 1, 0, {6}},
        {"short importance", {1, 1}, peaks({5, 5, 5}, 8), 8, 3, 1, 0, {}},
        {"one class", {1, 1}, std::vector<float>(2, 1.0f), 1, 2, 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stale 99 must vanish in every case, including those that yield no ids.
        std::vector<int32_t> out = {99};
        orvel::granite_nar::compute_bpe_ctc_initial_hypothesis(c.importance, c.logits, c.V, c.T, c.window, c.blank,
                                                               out);
        EXPECT_EQ(out, c.want);
    }
}

TEST(GraniteNarHost, SlotsAndCollapse) {
    std::vector<int32_t> slots;
    const int32_t e = 256;
    // An eos goes before, between and after the tokens, which makes 2n + 1 entries, filled up with
    // eos to at least 8. Two tokens give 5 and are padded; five give 11 and are not. The vector is
    // reused to show that each call replaces its contents.
    orvel::granite_nar::add_insertion_slots({7, 9}, e, slots);
    EXPECT_EQ(slots, (std::vector<int32_t>{e, 7, e, 9, e, e, e, e}));
    orvel::granite_nar::add_insertion_slots({1, 2, 3, 4, 5}, e, slots);
    EXPECT_EQ(slots, (std::vector<int32_t>{e, 1, e, 2, e, 3, e, 4, e, 5, e}));
    orvel::granite_nar::add_insertion_slots({}, e, slots);
    EXPECT_EQ(slots, std::vector<int32_t>(8, e));

    const int32_t V = 12, eos = 10;
    // Repeats merge before eos is dropped, so the eos between the 7s keeps them apart: 7, 7, 9.
    // Dropping eos first would join all three 7s into one.
    const std::vector<int32_t> argmaxes = {eos, 7, 7, eos, 7, 9, eos, eos};
    std::vector<float> logits(argmaxes.size() * V, 0.0f);
    for (size_t i = 0; i < argmaxes.size(); ++i) logits[i * V + static_cast<size_t>(argmaxes[i])] = 1.0f;
    std::vector<int32_t> ids;
    orvel::granite_nar::argmax_collapse_drop_eos(logits, V, 8, eos, ids);
    EXPECT_EQ(ids, (std::vector<int32_t>{7, 7, 9}));
    // Equal maxima: the last wins.
    orvel::granite_nar::argmax_collapse_drop_eos(std::vector<float>(V, 0.5f), V, 1, eos, ids);
    EXPECT_EQ(ids, (std::vector<int32_t>{11}));
}

} // namespace

namespace {

// The deepest stacks the reader admits fit their graphs' node budgets
// (ggml aborts past them).
TEST(GraniteNarHost, DeepestModelsFitTheirGraphs) {
    GraniteNarGeometry g;
    g.enc_layers = static_cast<int32_t>(orvel::granite_nar::kMaxEncoderLayers);
    g.prj_layers = static_cast<int32_t>(orvel::granite_nar::kMaxProjectorLayers);
    g.dec_layers = static_cast<int32_t>(orvel::granite_nar::kMaxTextLayers);
    // Four captures rather than the default one, since the graphs must also hold the nodes that
    // further captures add.
    g.layer_indices = {1, 2, 64, -1};
    g.weight_scale = 0.01f;
    Loaded l;
    LogCapture log;
    ASSERT_EQ(open_spec(l, make_granite_nar_fixture(g)), ORVEL_STATUS_OK) << log.joined();
    const auto& w = l.gm().weights;
    const auto& hp = l.gm().hparams;
    ggml_context* ctx = orvel::new_graph_ctx(32u << 20);
    // 23 frames fill neither a context of 5 nor a window of 4, so both graphs are sized for a
    // short last block.
    const auto eg = orvel::granite_nar::build_encoder_graph(ctx, w, hp, 23);
    ASSERT_NE(eg.graph, nullptr);
    EXPECT_LT(ggml_graph_n_nodes(eg.graph), orvel::granite_nar::kEncoderGraphNodes);
    ggml_free(ctx);
    ctx = orvel::new_graph_ctx(16u << 20);
    const auto pg = orvel::granite_nar::build_projector_graph(ctx, w, hp, 23);
    ASSERT_NE(pg.graph, nullptr);
    EXPECT_LT(ggml_graph_n_nodes(pg.graph), orvel::granite_nar::kProjectorGraphNodes);
    ggml_free(ctx);
    ctx = orvel::new_graph_ctx(128u << 20);
    // These sizes follow from the 23 frames: 6 windows of 2 queries make 12, and 8 is the shortest
    // slot list.
    const auto fg = orvel::granite_nar::build_forward_graph(ctx, w, hp, 12, 8);
    ASSERT_NE(fg.graph, nullptr);
    EXPECT_LT(ggml_graph_n_nodes(fg.graph), orvel::granite_nar::kForwardGraphNodes);
    ggml_free(ctx);
    // And a run through all three computes.
    EXPECT_EQ(run_once(l.session, speechlike(7360, 1)), ORVEL_STATUS_OK) << log.joined();
}

} // namespace
