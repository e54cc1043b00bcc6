// The Granite Speech encoder and projector: the host-side inputs (frame
// stacking, the distance and mask tables), both graphs' values against an
// independent PyTorch float64 forward pass over the same weights (through the
// tensor dumps), and the windows of the projector kept apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "frontend/mel.h"
#include "granite_rig.h"
#include "layers/shaw_attention.h"

namespace {

using namespace granite_test;

// No model is loaded here: the stacking is checked by index arithmetic and the two attention
// tables against values worked out by hand.
TEST(GraniteEncoderInput, FramePairsAndTables) {
    // Mel-major frames with a stride past the frame count.
    const int32_t M = 3, frames = 101;
    // Each bin's row starts 104 cells after the last, though only 101 cells hold frames. Code that
    // stepped by the frame count would read bin 1 from cell 101 instead of 104.
    const int64_t stride = 104;
    std::vector<float> mel(static_cast<size_t>(M * stride));
    // Each cell holds its own index, so a value taken from the wrong place cannot match by chance.
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i);
    int32_t rows = -1;
    const auto st = orvel::granite_conformer::stack_frame_pairs(mel.data(), M, stride, frames, &rows);
    // 101 frames make 50 pairs; the odd last frame is dropped, not padded.
    ASSERT_EQ(rows, 50);
    ASSERT_EQ(st.size(), static_cast<size_t>(50 * 2 * M));
    // Row i holds all bins of frame 2i, then all bins of frame 2i + 1. For i = 1, h = 1, m = 2 the
    // output cell is 3 * 3 + 2 = 11 and its source is 2 * 104 + 3 = 211.
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t h = 0; h < 2; ++h)
            for (int32_t m = 0; m < M; ++m)
                ASSERT_EQ(st[static_cast<size_t>((i * 2 + h) * M + m)], mel[static_cast<size_t>(m * stride + 2 * i + h)]);
    // A single frame makes no pair, so the result is empty and the count left from the call above
    // must be overwritten with 0.
    EXPECT_TRUE(orvel::granite_conformer::stack_frame_pairs(mel.data(), M, stride, 1, &rows).empty());
    EXPECT_EQ(rows, 0);

    const auto d = orvel::granite::precompute_attention_dists(200, 200);
    ASSERT_EQ(d.size(), 200u * 200u);
    EXPECT_EQ(*std::min_element(d.begin(), d.end()), 1);
    EXPECT_EQ(*std::max_element(d.begin(), d.end()), 399);
    // An entry is row - column + 200: 200 on the diagonal, 3 - 5 + 200 = 198 at row 3, column 5.
    // The extremes are 0 - 199 + 200 = 1 and 199 - 0 + 200 = 399, so the indices never go
    // negative.
    EXPECT_EQ(d[0], 200);
    EXPECT_EQ(d[3 * 200 + 5], 198);
    EXPECT_TRUE(orvel::granite::precompute_attention_dists(0, 200).empty());

    // T = C + 1: two blocks, one real frame in the last.
    const int32_t C = 4;
    const auto mask = orvel::granite::encoder_block_mask(C, 2, 1);
    ASSERT_EQ(mask.size(), static_cast<size_t>(2 * C * C));
    for (int32_t b = 0; b < 2; ++b)
        for (int32_t i = 0; i < C; ++i)
            for (int32_t j = 0; j < C; ++j) {
                // The mask is laid out as block, query, key. In the last block the padded keys are
                // shut off for all queries, padded ones included, and key 0 stays open, so no row
                // is wholly minus infinity, which softmax would turn into NaN.
                const float v = mask[static_cast<size_t>((b * C + i) * C + j)];
                if (b == 1 && j >= 1)
                    EXPECT_TRUE(std::isinf(v) && v < 0) << b << " " << i << " " << j;
                else
                    EXPECT_EQ(v, 0.0f) << b << " " << i << " " << j;
            }
    // A remainder of 0 means the last block is whole, not empty, so nothing is masked; the same
    // goes for a count equal to or above the block size.
    for (int32_t r : {0, C, C + 3}) {
        const auto m = orvel::granite::precompute_last_block_mask(C, r);
        EXPECT_TRUE(std::all_of(m.begin(), m.end(), [](float v) { return v == 0.0f; })) << r;
    }
}

TEST(GraniteEncoderInput, FromSamples) {
    Loaded l;
    load_spec(l, orvel::test::make_granite_fixture(GraniteGeometry{}));
    const orvel::MelFrontend& fe = *l.gm().frontend;
    std::vector<float> out;
    int32_t T = -1;
    // 1 s of samples, one frame per 160: an odd frame count is cut to pairs.
    std::vector<float> a = random_rows(16000, 5);
    for (float& v : a) v *= 0.1f;
    ASSERT_EQ(orvel::granite::compute_mel_encoder_input(fe, a.data(), 16000, 2, out, T), ORVEL_STATUS_OK);
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    // The reference is the front end's own output for the same samples and the same last argument,
    // so only the pairing of frames can make a difference.
    ASSERT_EQ(fe.compute(a.data(), 16000, mel, n_mels, frames, 2), 0);
    EXPECT_EQ(T, frames / 2);
    ASSERT_EQ(out.size(), static_cast<size_t>(T) * 2 * n_mels);
    // The stride is taken from the buffer's size because a bin's row may be longer than the frame
    // count.
    const int64_t stride = static_cast<int64_t>(mel.size()) / n_mels;
    // Output row 1, second half, bin 1 is frame 2 * 1 + 1 = 3 of bin 1.
    EXPECT_EQ(out[static_cast<size_t>(2 * n_mels + n_mels + 1)], mel[static_cast<size_t>(1 * stride + 3)]);

    struct Refusal {
        const float* samples;
        int32_t n;
    };
    // A null pointer, an empty and a negative count are refused, and so is a single hop of 160
    // samples, which is too short to give a pair of frames.
    for (const Refusal& r : {Refusal{nullptr, 100}, Refusal{a.data(), 0}, Refusal{a.data(), -5}, Refusal{a.data(), 160}}) {
        SCOPED_TRACE(r.n);
        EXPECT_EQ(orvel::granite::compute_mel_encoder_input(fe, r.samples, r.n, 2, out, T),
                  ORVEL_STATUS_INVALID_ARGUMENT);
    }
}

// One geometry to compare with the reference. The tolerance is not used on this side: it goes into
// the manifest for the Python script to apply.
struct RefCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*geom)(GraniteGeometry&);
    int32_t T;
    double tol;
    bool plain_graph = false; // the encoder as the graph other backends run, not the host kernels
};

void base(GraniteGeometry&) {}

// Widths that are multiples of 32, so every linear can be Q8_0.
void wide(GraniteGeometry& g) {
    // Heads times head size must still equal the hidden size: 1 * 32 here, and 4 * 8 = 32 for the
    // decoder. Two stacked frames of 16 bins give an input row of 32 as well.
    g.enc_hidden = 32;
    g.enc_heads = 1;
    g.enc_head_dim = 32;
    g.num_mels = 16;
    g.ctc_vocab = 32;
    g.prj_hidden = 32;
    g.prj_intermediate = 32;
    g.dec_hidden = 32;
    g.dec_head_dim = 8;
    g.dec_intermediate = 32;
}

TEST(GraniteEncoder, MatchesTorchReference) {
    // Dumping has to be on before a graph runs, because the dumped tensors are what the script
    // compares.
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    const RefCase cases[] = {
        {"two_whole_blocks", base, 8, 1e-5},
        {"one_frame_in_the_last_block", base, 5, 1e-5},
        {"captures_before_the_bypass",
         [](GraniteGeometry& g) {
             g.enc_layers = 4;
             g.cat_layers = {1, 2};
         },
         11, 1e-5},
        {"a_repeated_capture",
         [](GraniteGeometry& g) {
             // Out of order and with a repeat. The repeat counts once, so the projector's input is
             // 16 * (1 + 2) = 48 wide.
             g.enc_layers = 4;
             g.cat_layers = {3, 1, 3};
         },
         9, 1e-5},
        {"f16_convolutions", [](GraniteGeometry& g) { g.conv_type = GGML_TYPE_F16; }, 9, 5e-4},
        {"plain_graph_one_frame_in_the_last_block", base, 5, 1e-5, true},
        {"plain_graph_f16_convolutions", [](GraniteGeometry& g) { g.conv_type = GGML_TYPE_F16; }, 9, 5e-4, true},
        {"q8_0_linears",
         [](GraniteGeometry& g) {
             wide(g);
             g.matrix_type = GGML_TYPE_Q8_0;
         },
         9, 4e-2},
        {"windows_of_15_in_threes",
         [](GraniteGeometry& g) {
             // 15 / 5 gives 3 queries a window. 100 rows need 7 windows, the last filled up with 5
             // rows of padding, and yield 21 audio rows.
             g.window_size = 15;
             g.downsample_rate = 5;
             g.prj_layers = 2;
             g.enc_layers = 3;
         },
         100, 1e-5},
        {"whole_windows_three_heads",
         [](GraniteGeometry& g) {
             g.prj_heads = 3;
             g.downsample_rate = 1;
         },
         12, 1e-5},
    };
    std::string manifest;
    // The models and their directories must outlive the loop, since the script that reads the
    // weights and rows from them runs only after it.
    std::vector<std::unique_ptr<Loaded>> keep;
    for (const RefCase& c : cases) {
        SCOPED_TRACE(c.name);
        GraniteGeometry g;
        c.geom(g);
        keep.push_back(std::make_unique<Loaded>());
        Loaded& l = *keep.back();
        load_spec(l, orvel::test::make_granite_fixture(g));
        ASSERT_NE(l.model, nullptr);
        // Has to be cleared before run_encoder, which builds its graph from these weights.
        if (c.plain_graph) l.gm().weights.host_kernels = false;
        ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
        const auto& hp = l.gm().hparams;
        const auto rows = random_rows(static_cast<int64_t>(c.T) * hp.enc_input_dim, 1234);
        ASSERT_TRUE(orvel::test::write_npy(l.dir / "rows.npy", rows.data(), {c.T, hp.enc_input_dim}));
        // All cases dump into one directory; the prefix keeps their tensors apart.
        const std::string prefix = std::string(c.name) + ".";
        orvel::granite::EncoderGraph eg;
        const auto enc = run_encoder(l, rows, c.T, prefix, &eg);
        ASSERT_FALSE(enc.empty());
        const int32_t C = hp.enc_context_size;
        EXPECT_EQ(eg.n_blocks, (c.T + C - 1) / C);
        // Zero frames pad the attention's input only when the last block is
        // short, and then not on the host form (as the layer's tests check).
        if (c.T % C == 0) {
            EXPECT_EQ(eg.zero_pad, nullptr);
        }
        if (eg.zero_pad != nullptr) {
            EXPECT_EQ(eg.zero_pad->ne[1], eg.n_blocks * C - c.T);
        }
        EXPECT_EQ(enc.size(), static_cast<size_t>(c.T) * hp.prj_encoder_hidden_size);
        orvel::granite::ProjectorGraph pg;
        const auto proj = run_projector(l, enc, c.T, prefix, &pg);
        ASSERT_FALSE(proj.empty());
        const int32_t W = hp.window_size, nq = W / hp.downsample_rate;
        // Both counts round up: 5 rows over windows of 6 make one window with one row of padding.
        EXPECT_EQ(pg.n_windows, (c.T + W - 1) / W);
        EXPECT_EQ(pg.n_audio, pg.n_windows * nq);
        EXPECT_EQ(pg.padding, pg.n_windows * W - c.T);
        EXPECT_EQ(pg.enc_pad == nullptr, c.T % W == 0);
        EXPECT_EQ(proj.size(), static_cast<size_t>(pg.n_audio) * hp.dec_hidden);
        if (std::string(c.name) == "windows_of_15_in_threes") {
            EXPECT_EQ(pg.n_audio, 21);
        }
        std::string cats;
        // The list must stay one field of a line split at blanks, so it is joined with commas, and
        // an empty list is written below as "-".
        for (int32_t v : hp.cat_hidden_layers) cats += (cats.empty() ? "" : ",") + std::to_string(v);
        char line[1024];
        std::snprintf(line, sizeof line,
                      "%s %s %s n_layers=%d heads=%d context=%d max_pos=%d cats=%s prj_heads=%d window=%d nq=%d "
                      "eps=%g tol=%g\n",
                      l.dir.path().c_str(), dump_dir.c_str(), prefix.c_str(), hp.enc_n_layers, hp.enc_n_heads, C,
                      hp.enc_max_pos_emb, cats.empty() ? "-" : cats.c_str(), hp.prj_n_heads, W, nq,
                      static_cast<double>(hp.prj_layer_norm_eps), c.tol);
        manifest += line;
    }
    TempDir mdir;
    ASSERT_TRUE(orvel::test::write_file(mdir / "cases.txt", manifest));
    std::string out;
    const int rc = orvel::test::run_python("models/granite/encoder_ref.py", {(mdir / "cases.txt").string()}, &out);
    EXPECT_EQ(rc, 0) << out;
}

// Changing one window's encoder rows moves that window's audio rows and no
// other's: windows attend only to their own rows.
TEST(GraniteProjector, WindowsStayApart) {
    Loaded l;
    load_spec(l, orvel::test::make_granite_fixture(GraniteGeometry{}));
    const auto& hp = l.gm().hparams;
    // 16 rows over windows of 6 make three windows, the last only partly filled, so the changed
    // window has a neighbour on each side.
    const int32_t T = 16, W = hp.window_size, nq = W / hp.downsample_rate, E = hp.dec_hidden;
    const int64_t Ein = hp.prj_encoder_hidden_size;
    auto enc = random_rows(T * Ein, 9);
    const auto before = run_projector(l, enc, T);
    for (int64_t i = W * Ein; i < 2 * W * Ein; ++i) enc[static_cast<size_t>(i)] += 0.5f; // window 1
    const auto after = run_projector(l, enc, T);
    ASSERT_EQ(before.size(), static_cast<size_t>(3 * nq * E));
    for (int32_t k = 0; k < 3 * nq; ++k) {
        double diff = 0.0;
        for (int32_t e = 0; e < E; ++e)
            diff = std::max(diff, std::fabs(static_cast<double>(after[static_cast<size_t>(k * E + e)]) -
                                            before[static_cast<size_t>(k * E + e)]));
        // k / nq is the window an audio row belongs to. The others must match to the last bit,
        // since their inputs did not change and even a faint leak would show.
        if (k / nq == 1)
            EXPECT_GT(diff, 1e-3) << "row " << k;
        else
            EXPECT_EQ(diff, 0.0) << "row " << k;
    }
}

// The deepest encoder and projector the hyper-parameters admit fit their
// graphs' node budgets (ggml aborts past them).
TEST(GraniteEncoder, DeepestStacksFitTheirGraphs) {
    GraniteGeometry g;
    g.enc_layers = static_cast<int32_t>(orvel::granite::kMaxEncoderLayers);
    g.prj_layers = static_cast<int32_t>(orvel::granite::kMaxProjectorLayers);
    // An entry must lie below the layer count, so 127 also requires at least 128 encoder layers to
    // be admitted.
    g.cat_layers = {1, 2, 3, 64, 127};
    Loaded l;
    load_spec(l, orvel::test::make_granite_fixture(g));
    ASSERT_NE(l.model, nullptr);
    const auto& hp = l.gm().hparams;
    ASSERT_EQ(orvel::granite::reset_ctx_g(l.gs(), 64), ORVEL_STATUS_OK);
    const auto eg = orvel::granite::build_encoder_graph(l.gs().compute_ctx, l.gm().weights, hp, 9, false);
    ASSERT_NE(eg.graph, nullptr);
    EXPECT_LT(ggml_graph_n_nodes(eg.graph), 16384);
    // The encoder's nodes are counted before this reset, because its graph was built in the
    // context that is now renewed for the projector.
    ASSERT_EQ(orvel::granite::reset_ctx_g(l.gs(), 16), ORVEL_STATUS_OK);
    const auto pg = orvel::granite::build_projector_graph(l.gs().compute_ctx, l.gm().weights, hp, 13);
    ASSERT_NE(pg.graph, nullptr);
    EXPECT_LT(ggml_graph_n_nodes(pg.graph), 4096);
}

} // namespace
