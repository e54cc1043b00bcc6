// The Voxtral Realtime encoder graphs: the whole clip against an independent
// PyTorch float64 forward pass over the same weights (through the tensor
// dumps), its attention's row blocks against the clip in one block and its
// compute buffer over two lengths, the batched graph against single clips,
// the streaming embedder chunks and ring chunks against the whole clip, and
// the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/debug.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "models/voxtral_realtime/encoder.h"
#include "models/voxtral_realtime/stream.h"
#include "voxtral_realtime_rig.h"

namespace {

using namespace vrt_test;
namespace vr = orvel::voxtral_realtime;

// Builds, fills and computes the whole-clip graph on mel [n][M]; with a
// prefix, dumps every named tap under it.
// Attention rows in blocks of `rows` (0: the whole clip in one).
std::vector<float> run_whole(Loaded& l, const std::vector<float>& mel, int32_t n, bool flash,
                             const std::string& prefix = "", std::vector<float>* embedder_out = nullptr,
                             int32_t rows = vr::kAttnBlockRows, std::vector<float>* blocks_out = nullptr) {
    const HParams& hp = l.hp();
    // The context size depends on the row count as well as on the clip, since more attention
    // blocks mean more tensors in the graph.
    EXPECT_EQ(vr::reset_compute_ctx(l.s(), vr::encoder_ctx_mib(hp, n, rows)), ORVEL_STATUS_OK);
    LogCapture log;
    const vr::EncoderGraph g = vr::build_encoder_graph(l.s().compute_ctx, l.m().weights, hp, n, flash, rows);
    EXPECT_NE(g.graph, nullptr) << log.joined();
    if (g.graph == nullptr) return {};
    EXPECT_EQ(g.block_outs.size(), static_cast<size_t>(hp.enc_n_layers));
    // Kept to the end of the computation, dumps or not.
    if (blocks_out != nullptr)
        for (ggml_tensor* t : g.block_outs) ggml_set_output(t);
    ggml_backend_sched_t sched = alloc(l, g.graph);
    set(g.mel_in, mel);
    set(g.positions, iota(g.T_emb));
    // When the head block spans the whole clip there is a single T x T mask to fill. Otherwise
    // every block kind has its own smaller mask, and upload_attn_masks writes them. For example,
    // 61 mel frames give 30 embedder frames, which fit in one block of 64 rows.
    if (g.masks.blocks.head == g.T_emb) {
        set_f16(g.attn_mask, vr::sliding_window_mask(g.T_emb, hp.enc_sliding_window));
    } else {
        vr::upload_attn_masks(g.masks, hp.enc_sliding_window);
    }
    compute(sched, g.graph);
    // The outputs of all layers are joined in layer order into one vector, so that two runs can be
    // compared in a single call. This needs the set_output marks made before allocation; without
    // them the allocator could reuse the memory.
    if (blocks_out != nullptr) {
        blocks_out->clear();
        for (ggml_tensor* t : g.block_outs) {
            const auto v = read_back(t);
            blocks_out->insert(blocks_out->end(), v.begin(), v.end());
        }
    }
    // These taps are dumped under names given here, one per layer counted from 0, so
    // enc.block.1.out is the second layer whatever its tensor is called in the graph.
    if (!prefix.empty()) {
        orvel::debug::push_name_prefix(prefix.c_str());
        orvel::debug::dump_tensor("enc.embedder.out", g.embedder_out);
        char name[64];
        for (size_t i = 0; i < g.block_outs.size(); ++i) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            orvel::debug::dump_tensor(name, g.block_outs[i]);
        }
        orvel::debug::dump_tensor("enc.out", g.enc_out);
        orvel::debug::dump_tensor("proj.out", g.proj_out);
        orvel::debug::pop_name_prefix();
    }
    if (embedder_out != nullptr) *embedder_out = read_back(g.embedder_out);
    return read_back(g.out);
}

// Q8_0 packs values in blocks of 32, so a quantised row must be a multiple of 32 long. Every
// matrix width is set to 32 for that reason, and the head counts are chosen to go with it.
VoxtralRtGeometry q8_geometry() {
    VoxtralRtGeometry g;
    g.d_model = g.hidden = g.intermediate = g.ffn_dim = g.ada_hidden = 32;
    g.enc_heads = 4;
    g.dec_heads = 8;
    g.dec_kv_heads = 4;
    g.matrix_type = GGML_TYPE_Q8_0;
    return g;
}

TEST(VoxtralRtEncoder, MatchesTorchReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    // rows comes last with a default, so only the row-block cases spell it out. tol is handed on
    // to the Python script and not used in this function.
    struct Case {
        const char* name;
        VoxtralRtGeometry (*geom)();
        int32_t frames;
        bool flash;
        double tol;
        int32_t rows = vr::kAttnBlockRows;
    };
    const Case cases[] = {
        // 61 frames: 30 embedder frames, 15 tokens, a window of 8 frames.
        {"f32_flash", [] { return VoxtralRtGeometry{}; }, 61, true, 1e-5},
        {"f32_softmax", [] { return VoxtralRtGeometry{}; }, 61, false, 1e-5},
        {"f32_ds3_partial_group_one_block",
         [] {
             VoxtralRtGeometry g;
             g.downsample = 3;
             g.enc_layers = 1;
             g.enc_window = 5;
             return g;
         },
         48, true, 1e-5},
        {"f16_softmax",
         [] {
             VoxtralRtGeometry g;
             g.matrix_type = GGML_TYPE_F16;
             g.conv_type = GGML_TYPE_F16;
             return g;
         },
         61, false, 3e-3},
        {"q8_0_flash", q8_geometry, 40, true, 3e-2},
        // 433 frames: 216 embedder frames in attention blocks of 64 rows
        // (a head of 64, a block, a last block of 88).
        {"f32_flash_row_blocks", [] { return VoxtralRtGeometry{}; }, 433, true, 1e-5, 64},
        {"f32_softmax_row_blocks", [] { return VoxtralRtGeometry{}; }, 433, false, 1e-5, 64},
        // F16 weights through the flash plan's blocks, which the CPU backend
        // runs in the packed product and the host attention.
        {"f16_flash_row_blocks",
         [] {
             VoxtralRtGeometry g;
             g.matrix_type = GGML_TYPE_F16;
             g.conv_type = GGML_TYPE_F16;
             return g;
         },
         433, true, 3e-3, 64},
    };
    std::string manifest;
    // The models outlive the loop because the script, started once at the end, reads weights and
    // mel from each one's directory.
    std::vector<std::unique_ptr<Loaded>> keep;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VoxtralRtGeometry g = c.geom();
        keep.push_back(std::make_unique<Loaded>());
        Loaded& l = *keep.back();
        open_geometry(l, g);
        ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
        const auto mel = random_values(static_cast<size_t>(c.frames) * g.num_mels, 1234);
        ASSERT_TRUE(orvel::test::write_npy(l.dir / "mel.npy", mel.data(), {c.frames, g.num_mels}));
        const std::string prefix = std::string("enc.") + c.name + ".";
        // The dumps are what gets compared; the returned vector only shows that the graph was
        // built and run.
        ASSERT_FALSE(run_whole(l, mel, c.frames, c.flash, prefix, nullptr, c.rows).empty());
        char line[640];
        // Neither the attention form nor the row count is passed on: both are ways of computing
        // the same values, so the reference is the same for each. The window and the downsampling
        // do change the result and are listed.
        std::snprintf(line, sizeof line,
                      "%s %s %s n_layers=%d n_heads=%d head_dim=%d window=%d ds=%d eps=1e-5 theta=10000 tol=%g\n",
                      l.dir.path().c_str(), dump_dir.c_str(), prefix.c_str(), g.enc_layers, g.enc_heads,
                      g.enc_head_dim, g.enc_window, g.downsample, c.tol);
        manifest += line;
    }
    TempDir mdir;
    ASSERT_TRUE(orvel::test::write_file(mdir / "cases.txt", manifest));
    std::string out;
    const int rc =
        orvel::test::run_python("models/voxtral_realtime/encoder_ref.py", {(mdir / "cases.txt").string()}, &out);
    EXPECT_EQ(rc, 0) << out;
}

// A clip zero-padded at its end keeps the values of its own frames: the
// batched rows equal each clip's own graph.
// The mask written a row at a time is the whole-clip mask's bits, in F16
// (ggml's flash attention) and F32 (the host attention): windows shorter
// than, equal to and longer than the clip, one frame.
TEST(VoxtralRtEncoder, RowWiseMaskEqualsTheWholeMask) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32})
        for (const auto& tw : {std::pair<int32_t, int32_t>{1, 1}, {7, 3}, {40, 40}, {33, 50}, {64, 1}}) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + ", " + std::to_string(tw.first) + " frames, window " +
                         std::to_string(tw.second));
            // The context holds tensor headers only (no_alloc is true); the data goes into a
            // backend buffer, as the upload writes through the backend.
            ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
            ggml_context* ctx = ggml_init(ip);
            ggml_tensor* t = ggml_new_tensor_2d(ctx, type, tw.first, tw.first);
            ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
            ASSERT_NE(buf, nullptr);
            vr::upload_sliding_window_mask(t, tw.first, tw.second);
            const std::vector<float> whole = vr::sliding_window_mask(tw.first, tw.second);
            if (type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> want(whole.size()), got(whole.size());
                // The expected bits come from ggml's own F32 to F16 conversion of the whole mask.
                // memcmp is stricter than comparing values, as it would tell -0 from 0.
                ggml_fp32_to_fp16_row(whole.data(), want.data(), static_cast<int64_t>(whole.size()));
                ggml_backend_tensor_get(t, got.data(), 0, got.size() * sizeof(ggml_fp16_t));
                EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(ggml_fp16_t)), 0);
            } else {
                std::vector<float> got(whole.size());
                ggml_backend_tensor_get(t, got.data(), 0, got.size() * sizeof(float));
                EXPECT_EQ(std::memcmp(got.data(), whole.data(), got.size() * sizeof(float)), 0);
            }
            // Buffer and context are made anew for every shape, so both are released at the end of
            // each pass.
            ggml_backend_buffer_free(buf);
            ggml_free(ctx);
        }
    ggml_backend_free(cpu);
}

// The attention's row blocks: they cover the clip once, every block after
// the head has a flash tile's rows at least and keys from a tile edge, its
// keys hold every key the window opens to its rows, and its mask is the
// whole mask's rows over those keys.
TEST(VoxtralRtEncoder, AttentionBlocksCoverTheWindow) {
    // T is the number of embedder frames, W the window and rows the requested block size. The
    // other three are the expected split: a head, n_blocks full blocks and a tail of the leftover
    // rows, where 0 means no tail.
    struct Case {
        int32_t T, W, rows;
        int32_t head, n_blocks, tail; // want
    };
    // The head is as long as a block or as W - 1, whichever is larger: with W = 100 and rows = 64
    // it is 99, and 163 frames split into 99 + 64. Leftovers shorter than a block join the last
    // one: 129 frames give 64 + 65, and not 64 + 64 + 1. Rows of 0 or 100 leave the clip in one
    // block.
    const Case cases[] = {
        {1, 1, 64, 1, 0, 0},        {127, 8, 64, 127, 0, 0},     {128, 8, 64, 64, 1, 0},
        {129, 8, 64, 64, 0, 65},     {191, 8, 64, 64, 0, 127},    {192, 8, 64, 64, 2, 0},
        {321, 8, 64, 64, 3, 65},     {300, 8, 128, 128, 0, 172}, {700, 8, 128, 128, 3, 188},
        {163, 100, 64, 99, 1, 0},    {400, 100, 64, 99, 3, 109}, {600, 750, 256, 600, 0, 0},
        {6000, 750, 256, 749, 20, 131}, {5000, 64, 256, 256, 18, 136}, {500, 8, 0, 500, 0, 0},
        {500, 8, 100, 500, 0, 0},
        // Past kMaxAttnBlocks blocks of 256 rows: blocks of 1024.
        {1000000, 750, 256, 1024, 975, 576},
    };
    ggml_backend_t cpu = ggml_backend_cpu_init();
    for (const Case& c : cases) {
        SCOPED_TRACE("T " + std::to_string(c.T) + ", window " + std::to_string(c.W) + ", rows " +
                     std::to_string(c.rows));
        const vr::AttnBlocks b = vr::attn_blocks(c.T, c.W, c.rows);
        EXPECT_EQ(b.head, c.head);
        EXPECT_EQ(b.n_blocks, c.n_blocks);
        EXPECT_EQ(b.tail, c.tail);
        // The sum is taken in 64 bits, so blocks times rows cannot overflow. For 6000 frames it is
        // 749 + 20 * 256 + 131.
        ASSERT_EQ(int64_t{b.head} + int64_t{b.n_blocks} * b.rows + b.tail, c.T);
        EXPECT_LE(b.n_blocks, vr::kMaxAttnBlocks);
        // A clip in one block has no band or tail to check.
        if (b.head == c.T) continue;
        EXPECT_EQ(b.rows % vr::kAttnKeyAlign, 0);
        // The mask of each block against the whole mask's rows, for the
        // shorter clips (the whole mask is T x T).
        const bool masks = c.T <= 1000;
        // The comparison needs a T x T mask of floats, which for the clip of a million frames
        // would be 10^12 values. Above 1000 frames only the split and the key ranges are checked.
        const std::vector<float> whole = masks ? vr::sliding_window_mask(c.T, c.W) : std::vector<float>{};
        ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
        ggml_context* ctx = ggml_init(ip);
        // One mask serves all full blocks: each starts its keys the same lag before its first row,
        // so the pattern of open keys relative to the block never changes.
        ggml_tensor* band = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, b.lag + b.rows, b.rows);
        // With no tail the tensor still gets one row so that it has a valid shape; the loop below
        // stops before it would read it.
        ggml_tensor* tail = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, b.lag + std::max(b.tail, 1), std::max(b.tail, 1));
        ggml_backend_buffer_t buf = masks ? ggml_backend_alloc_ctx_tensors(ctx, cpu) : nullptr;
        if (masks) {
            ASSERT_NE(buf, nullptr);
            vr::upload_window_block_mask(band, b.lag, c.W);
            vr::upload_window_block_mask(tail, b.lag, c.W);
        }
        // The head is not compared; the walk starts at the first row after it.
        int64_t r0 = b.head;
        // The pass with i equal to n_blocks is the tail, which explains the <= here and the stop
        // when the tail is empty.
        for (int32_t i = 0; i <= b.n_blocks; ++i) {
            const int64_t n = i < b.n_blocks ? b.rows : b.tail;
            if (n == 0) break;
            // The block's keys run from k0 up to its own last row. With 163 frames and a window of
            // 100 the first row after the head is 99, which may look back to key 0, so k0 has to
            // be 0 and the lag 99.
            const int64_t k0 = r0 - b.lag;
            EXPECT_GE(n, vr::kAttnKeyAlign);
            EXPECT_GE(k0, 0);
            EXPECT_EQ(k0 % vr::kAttnKeyAlign, 0);
            EXPECT_LE(k0, r0 - c.W + 1); // the first query row's first open key
            if (masks) {
                ggml_tensor* m = i < b.n_blocks ? band : tail;
                std::vector<ggml_fp16_t> got(static_cast<size_t>(ggml_nelements(m)));
                ggml_backend_tensor_get(m, got.data(), 0, ggml_nbytes(m));
                const int64_t nk = b.lag + n;
                // open adds every key that the whole mask opens for a row and subtracts those the
                // block opens. Once the masks agree over the block's keys, a remainder can only be
                // an open key outside them, which the block would miss. With a window of 8, row 64
                // adds 8 for keys 57 to 64 and must subtract 8 again.
                int mismatches = 0, open = 0;
                for (int64_t q = 0; q < n; ++q) {
                    const size_t row = static_cast<size_t>(r0 + q) * static_cast<size_t>(c.T);
                    for (int64_t key = 0; key < c.T; ++key) open += whole[row + static_cast<size_t>(key)] == 0.0f;
                    for (int64_t j = 0; j < nk; ++j) {
                        const float want = whole[row + static_cast<size_t>(k0 + j)];
                        const float have = ggml_fp16_to_fp32(got[static_cast<size_t>(q * nk + j)]);
                        mismatches += want != have;
                        open -= have == 0.0f;
                    }
                }
                EXPECT_EQ(mismatches, 0) << "block at " << r0;
                EXPECT_EQ(open, 0) << "open keys outside the block at " << r0;
            }
            r0 += n;
        }
        // buf is null for the long clips, whose mask tensors were never given memory.
        if (buf != nullptr) ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
    ggml_backend_free(cpu);
}

// The whole-clip graphs with the attention in row blocks give the one-block
// graph's block outputs and tokens: bit for bit with flash attention (the
// blocks' keys keep the whole clip's flash tiles), within rounding with the
// soft-max form. Clips across the window and block edges, one and several
// windows per block, odd lengths, and a batch of unequal clips.
TEST(VoxtralRtEncoder, RowBlocksEqualTheWholeClip) {
    struct Case {
        const char* what;
        int32_t window;
        int32_t frames; // mel frames; T is about half
        int32_t rows;
    };
    // T is half the mel frames, rounded down, and the splits follow from it. 256 frames give T =
    // 128, or 64 + 64. 643 give 321, or 64 + 3 * 64 + 65. 801 with a window of 100 give 400, or 99
    // + 3 * 64 + 109.
    const Case cases[] = {
        {"shorter than one block", 8, 101, 64},
        {"the shortest clip in two blocks", 8, 256, 64},
        {"T exactly the window, one block", 64, 129, 64},
        {"the window a block's rows", 64, 643, 64},
        {"several windows per block, odd length", 8, 643, 64},
        {"odd window", 37, 777, 64},
        {"window longer than a block", 100, 801, 64},
        {"window a block's rows, keys off the tile edge", 8, 1001, 128},
    };
    for (const Case& c : cases) {
        for (bool flash : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (flash ? ", flash" : ", softmax"));
            VoxtralRtGeometry geo;
            geo.enc_window = c.window;
            Loaded l;
            open_geometry(l, geo);
            const HParams& hp = l.hp();
            const auto mel = random_values(static_cast<size_t>(c.frames) * hp.num_mels, 77);
            std::vector<float> want_blocks, got_blocks;
            // A row count of 0 forces the single-block form, which is the reference; the second
            // run differs in nothing but the row count.
            const auto want = run_whole(l, mel, c.frames, flash, "", nullptr, 0, &want_blocks);
            const auto got = run_whole(l, mel, c.frames, flash, "", nullptr, c.rows, &got_blocks);
            ASSERT_FALSE(want.empty());
            ASSERT_EQ(got.size(), want.size());
            ASSERT_EQ(got_blocks.size(), want_blocks.size());
            // Flash results are compared as bytes and the soft-max ones with a tolerance. Looking
            // at the layer outputs as well as the tokens shows a difference before the projector
            // could hide it.
            if (flash) {
                EXPECT_EQ(std::memcmp(got_blocks.data(), want_blocks.data(), got_blocks.size() * sizeof(float)), 0);
                EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
            } else {
                EXPECT_LT(max_abs_diff(got_blocks, want_blocks), 1e-5);
                EXPECT_LT(max_abs_diff(got, want), 1e-5);
            }
        }
    }
    // A batch of three unequal clips: each clip's rows as in its own graph.
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "batched, flash" : "batched, softmax");
        Loaded l;
        open_geometry(l, VoxtralRtGeometry{});
        const HParams& hp = l.hp();
        const int32_t M = hp.num_mels, B = 3, n = 643;
        // Only the first clip fills the batch's 643 frames. The others are copied to the start of
        // their own n * M stretch of the zeroed buffer, which leaves zeros after their last frame.
        const int32_t lengths[B] = {643, 300, 511};
        std::vector<float> packed(static_cast<size_t>(n) * M * B, 0.0f);
        std::vector<std::vector<float>> singles;
        for (int b = 0; b < B; ++b) {
            const auto mel = random_values(static_cast<size_t>(lengths[b]) * M, 90 + b);
            singles.push_back(run_whole(l, mel, lengths[b], flash, "", nullptr, 0));
            std::copy(mel.begin(), mel.end(), packed.begin() + static_cast<ptrdiff_t>(b) * n * M);
        }
        ASSERT_EQ(vr::reset_compute_ctx(l.s(), vr::encoder_ctx_mib(hp, n, 64)), ORVEL_STATUS_OK);
        LogCapture log;
        const auto g = vr::build_encoder_graph_batched(l.s().compute_ctx, l.m().weights, hp, n, B, flash, 64);
        ASSERT_NE(g.graph, nullptr) << log.joined();
        // If the clip fell into one block, the test would say nothing about batched row blocks, so
        // the split is asserted first.
        ASSERT_GT(g.masks.blocks.n_blocks, 0);
        ggml_backend_sched_t sched = alloc(l, g.graph);
        set(g.mel_in, packed);
        set(g.positions, iota(g.T_emb));
        vr::upload_attn_masks(g.masks, hp.enc_sliding_window);
        compute(sched, g.graph);
        const auto out = read_back(g.out);
        const size_t h = static_cast<size_t>(hp.dec_hidden);
        for (int b = 0; b < B; ++b) {
            // The number of tokens to compare comes from the clip's own run, but clips lie T_out
            // rows apart in the batch. The clip of 300 mel frames has 150 embedder frames and 75
            // tokens; the rows after those come from padding and are ignored.
            const size_t rows = singles[b].size() / h;
            const auto first = out.begin() + static_cast<ptrdiff_t>(b * g.T_out * h);
            EXPECT_LT(max_abs_diff(std::vector<float>(first, first + static_cast<ptrdiff_t>(rows * h)), singles[b]),
                      1e-5)
                << "clip " << b;
        }
    }
}

// The whole-clip graph's compute buffer grows with the clip, not with its
// square: twice the frames, at most about twice the bytes (one [T, T] mask
// alone would be 8 MB and 32 MB at these lengths, the soft-max form's
// scores [T, T, heads] 32 MB and 128 MB).
TEST(VoxtralRtEncoder, ComputeBufferGrowsLinearly) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    const HParams& hp = l.hp();
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "softmax");
        // Measures without computing: the graph is built, and ggml's allocator plans its buffer on
        // the primary backend's buffer type. The default block size applies, since no row count is
        // passed.
        auto buffer_bytes = [&](int32_t frames, bool batched) {
            EXPECT_EQ(vr::reset_compute_ctx(l.s(), vr::encoder_ctx_mib(hp, frames)), ORVEL_STATUS_OK);
            ggml_cgraph* gf =
                batched ? vr::build_encoder_graph_batched(l.s().compute_ctx, l.m().weights, hp, frames, 2, flash).graph
                        : vr::build_encoder_graph(l.s().compute_ctx, l.m().weights, hp, frames, flash).graph;
            EXPECT_NE(gf, nullptr);
            ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(l.m().backends.primary));
            // The null test comes first in the condition, so a failed build is reported without
            // being handed to the allocator.
            EXPECT_TRUE(gf != nullptr && ggml_gallocr_reserve(ga, gf));
            const size_t bytes = ggml_gallocr_get_buffer_size(ga, 0);
            ggml_gallocr_free(ga);
            return bytes;
        };
        for (bool batched : {false, true}) {
            SCOPED_TRACE(batched ? "two clips" : "one clip");
            // 4000 and 8000 mel frames are 2000 and 4000 embedder frames. Storage that grew with
            // the square would be four times as large, so a limit of 2.1 tells the two apart and
            // leaves a little room for parts that do not scale exactly.
            const size_t one = buffer_bytes(4000, batched), two = buffer_bytes(8000, batched);
            // Without this a measurement of 0 bytes for both lengths would pass the ratio check.
            ASSERT_GT(one, 0u);
            EXPECT_LE(static_cast<double>(two), 2.1 * static_cast<double>(one)) << one << " -> " << two << " bytes";
        }
    }
}

TEST(VoxtralRtEncoder, BatchedRowsEqualSingleClips) {
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "softmax");
        Loaded l;
        open_geometry(l, VoxtralRtGeometry{});
        const HParams& hp = l.hp();
        const int32_t M = hp.num_mels;
        const int32_t lengths[3] = {61, 34, 48};
        // n is the longest clip's length, to which the other two are padded with zeros.
        const int32_t n = 61, B = 3;
        std::vector<std::vector<float>> mels, singles;
        std::vector<float> packed(static_cast<size_t>(n) * M * B, 0.0f);
        for (int b = 0; b < B; ++b) {
            mels.push_back(random_values(static_cast<size_t>(lengths[b]) * M, 50 + b));
            singles.push_back(run_whole(l, mels[b], lengths[b], flash));
            std::copy(mels[b].begin(), mels[b].end(), packed.begin() + static_cast<ptrdiff_t>(b) * n * M);
        }
        ASSERT_EQ(vr::reset_compute_ctx(l.s(), 32), ORVEL_STATUS_OK);
        LogCapture log;
        const auto g = vr::build_encoder_graph_batched(l.s().compute_ctx, l.m().weights, hp, n, B, flash);
        ASSERT_NE(g.graph, nullptr) << log.joined();
        ggml_backend_sched_t sched = alloc(l, g.graph);
        set(g.mel_in, packed);
        set(g.positions, iota(g.T_emb));
        // 61 mel frames are 30 embedder frames, short enough for a single attention block, so the
        // one attn_mask is filled directly and shared by the three clips.
        set_f16(g.attn_mask, vr::sliding_window_mask(g.T_emb, hp.enc_sliding_window));
        compute(sched, g.graph);
        const auto out = read_back(g.out);
        const size_t h = static_cast<size_t>(hp.dec_hidden);
        for (int b = 0; b < B; ++b) {
            const size_t rows = singles[b].size() / h;
            // The token count from the hyper-parameters must match the rows the graph returned.
            // For 48 mel frames that is 24 embedder frames and 12 tokens. In the batch, where each
            // clip takes 15 rows, they start at row 30.
            ASSERT_EQ(static_cast<int32_t>(rows), hp.audio_tokens(lengths[b]));
            const auto first = out.begin() + static_cast<ptrdiff_t>(b * g.T_out * h);
            EXPECT_LT(max_abs_diff(std::vector<float>(first, first + static_cast<ptrdiff_t>(rows * h)), singles[b]),
                      1e-5)
                << "clip " << b;
        }
    }
}

// The embedder over successive chunks, its two caches carried from one to
// the next (zero at the start), gives the whole clip's embedder frames.
TEST(VoxtralRtEncoder, EmbedderChunksEqualTheWholeClip) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    const HParams& hp = l.hp();
    const int32_t M = hp.num_mels, d = hp.enc_d_model, n = 60;
    const auto mel = random_values(static_cast<size_t>(n) * M, 9);
    std::vector<float> whole;
    // The extra argument takes the embedder's output out of the whole-clip run; the projector
    // output is checked only for being there.
    ASSERT_FALSE(run_whole(l, mel, n, true, "", &whole).empty());
    ASSERT_EQ(whole.size(), static_cast<size_t>(HParams::embed_frames(n)) * d);

    // Each list adds up to the 60 frames of the clip. All chunk sizes are even, because two mel
    // frames make one embedder frame and the builder refuses an odd count. The list with chunks of
    // 2 has the least new input per call and leans on the caches most.
    const std::vector<std::vector<int32_t>> slicings = {{60}, {2, 2, 2, 54}, {8, 8, 8, 8, 8, 8, 8, 4}, {14, 30, 16}};
    for (const auto& sl : slicings) {
        SCOPED_TRACE(::testing::PrintToString(sl));
        // The first cache holds the last two mel frames and the second one frame of width d. Both
        // start at zero for every slicing, so no slicing sees what another left behind.
        std::vector<float> c0(static_cast<size_t>(2) * M, 0.0f), c1(static_cast<size_t>(d), 0.0f), got;
        int32_t at = 0;
        for (int32_t k : sl) {
            ASSERT_EQ(vr::reset_compute_ctx(l.s(), 8), ORVEL_STATUS_OK);
            const auto g = vr::build_embedder_chunk_graph(l.s().compute_ctx, l.m().weights, hp, k);
            ASSERT_NE(g.graph, nullptr);
            EXPECT_EQ(g.n_out, k / 2);
            ggml_backend_sched_t sched = alloc(l, g.graph);
            const auto first = mel.begin() + static_cast<ptrdiff_t>(at) * M;
            const std::vector<float> chunk(first, first + static_cast<ptrdiff_t>(k) * M);
            set(g.mel_in, chunk);
            set(g.conv0_cache, c0);
            set(g.conv1_cache, c1);
            compute(sched, g.graph);
            const auto out = read_back(g.out);
            got.insert(got.end(), out.begin(), out.end());
            // The next conv1 cache is an output of the graph, so it is read back before the next
            // pass resets the context.
            c1 = read_back(g.conv1_cache_next);
            // The first cache is not a graph output but simply the end of the input: the chunk's
            // last two mel frames. A chunk therefore needs at least two frames, and one of exactly
            // two is kept whole.
            c0.assign(chunk.end() - 2 * M, chunk.end());
            at += k;
        }
        EXPECT_LT(max_abs_diff(got, whole), 1e-5);
    }
}

// Embedded frames fed through the ring in chunks (the window reaching back
// into earlier chunks, the reads starting past row 0) give the whole clip's
// projector output.
TEST(VoxtralRtEncoder, RingChunksEqualTheWholeClip) {
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "softmax");
        Loaded l;
        open_geometry(l, VoxtralRtGeometry{});
        const HParams& hp = l.hp();
        const int32_t n = 64, d = hp.enc_d_model, W = hp.enc_sliding_window;
        const auto mel = random_values(static_cast<size_t>(n) * hp.num_mels, 21);
        std::vector<float> emb;
        const auto whole = run_whole(l, mel, n, flash, "", &emb);
        const int32_t T = HParams::embed_frames(n);
        ASSERT_EQ(T, 32);
        // The ring has 40 rows for a clip of 32 frames, so positions and rows stay the same number
        // and nothing wraps around.
        orvel::causal_lm::KvCache ring;
        ASSERT_TRUE(orvel::causal_lm::kv_init(ring, l.m().backends.primary, 40, hp.enc_n_heads, hp.enc_head_dim,
                                              hp.enc_n_layers, GGML_TYPE_F32));
        // The ring is not cleared between slicings. Each starts at row 0 again and reads only rows
        // below at + k, which it has written itself by then.
        for (const std::vector<int32_t>& sl : {std::vector<int32_t>{32}, {2, 10, 4, 16}, {6, 6, 6, 6, 6, 2}}) {
            SCOPED_TRACE(::testing::PrintToString(sl));
            std::vector<float> got;
            int32_t at = 0;
            for (int32_t k : sl) {
                // The read range begins W - 1 frames before the chunk, or at row 0, and ends with
                // the chunk's own last row. With a window of 8, the chunk of 4 at row 12 reads
                // from row 5, 11 rows in all: seven old ones and the four it writes.
                const int32_t start = std::max(0, at - (W - 1)), len = at + k - start;
                ASSERT_EQ(vr::reset_compute_ctx(l.s(), 16), ORVEL_STATUS_OK);
                LogCapture log;
                const auto g = vr::build_encoder_chunk_graph(l.s().compute_ctx, l.m().weights, hp, ring, k, at,
                                                             start, len, flash);
                ASSERT_NE(g.graph, nullptr) << log.joined();
                ggml_backend_sched_t sched = alloc(l, g.graph);
                const auto first = emb.begin() + static_cast<ptrdiff_t>(at) * d;
                set(g.embed_in, std::vector<float>(first, first + static_cast<ptrdiff_t>(k) * d));
                set(g.positions, iota(k, at));
                std::vector<float> mask(static_cast<size_t>(len) * k, -INFINITY);
                for (int32_t i = 0; i < k; ++i)
                    for (int32_t j = 0; j < len; ++j) {
                        // Distance in frames from the query to the key, both as positions in the
                        // clip. It must not be negative (a later frame) nor reach W. In the
                        // example of 4 frames at row 12, the first query is 7 away from key row 5
                        // and sees it; the second is 8 away and does not.
                        const int32_t dist = at + i - (start + j);
                        if (dist >= 0 && dist < W) mask[static_cast<size_t>(i) * len + j] = 0.0f;
                    }
                set_f16(g.mask, mask);
                compute(sched, g.graph);
                const auto out = read_back(g.proj_out);
                got.insert(got.end(), out.begin(), out.end());
                // Moves the write row past this chunk. The next chunk's positions go on from here,
                // so frames keep the position they have in the whole clip.
                at += k;
            }
            EXPECT_LT(max_abs_diff(got, whole), 1e-5);
        }
        // A ring is made for each attention form, so it is freed inside the loop.
        ring.free();
    }
}

TEST(VoxtralRtEncoder, RefusedBuilds) {
    VoxtralRtGeometry g;
    // Four embedder frames per token make the lower limits easy to reach: a clip needs eight mel
    // frames for its first token, and chunks must be multiples of 4.
    g.downsample = 4;
    Loaded l;
    open_geometry(l, g);
    const HParams& hp = l.hp();
    orvel::causal_lm::KvCache ring;
    ASSERT_TRUE(orvel::causal_lm::kv_init(ring, l.m().backends.primary, 1536, hp.enc_n_heads, hp.enc_head_dim,
                                          hp.enc_n_layers, GGML_TYPE_F32));
    // The builds are plain function pointers, so their lambdas cannot capture and get everything
    // as arguments. msg need only be a part of the log, which is why some entries stop before the
    // argument values.
    struct Case {
        const char* what;
        bool (*build)(ggml_context*, const vr::Weights&, const HParams&, const orvel::causal_lm::KvCache&);
        const char* msg;
    };
    // The chunk entries are worked out against 1536 ring rows. Writing 64 rows at 1500 would end
    // at 1564, although reading 1000 to 1500 is fine. Reading 8 rows from 1530 would end at 1538.
    // Six new frames fit easily but are not a multiple of 4.
    const Case cases[] = {
        {"4 mel frames",
         [](ggml_context* c, const vr::Weights& w, const HParams& h, const orvel::causal_lm::KvCache&) {
             return vr::build_encoder_graph(c, w, h, 4, true).graph != nullptr;
         },
         "voxtral_realtime encoder: invalid n_mel_frames=4"},
        {"5 mel frames: 2 embedder frames, no token",
         [](ggml_context* c, const vr::Weights& w, const HParams& h, const orvel::causal_lm::KvCache&) {
             return vr::build_encoder_graph(c, w, h, 5, true).graph != nullptr;
         },
         "voxtral_realtime encoder: T_enc=2 too small"},
        {"batched, 5 mel frames",
         [](ggml_context* c, const vr::Weights& w, const HParams& h, const orvel::causal_lm::KvCache&) {
             return vr::build_encoder_graph_batched(c, w, h, 5, 2, true).graph != nullptr;
         },
         "voxtral_realtime encoder(batched): T_enc=2 too small"},
        {"batched, no clips",
         [](ggml_context* c, const vr::Weights& w, const HParams& h, const orvel::causal_lm::KvCache&) {
             return vr::build_encoder_graph_batched(c, w, h, 40, 0, true).graph != nullptr;
         },
         "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=40, n_batch=0)"},
        {"embedder chunk of 7",
         [](ggml_context* c, const vr::Weights& w, const HParams& h, const orvel::causal_lm::KvCache&) {
             return vr::build_embedder_chunk_graph(c, w, h, 7).graph != nullptr;
         },
         "voxtral_realtime embedder chunk: invalid n_new_mel=7"},
        {"encoder chunk past the ring",
         [](ggml_context* c, const vr::Weights& w, const HParams& h, const orvel::causal_lm::KvCache& r) {
             return vr::build_encoder_chunk_graph(c, w, h, r, 64, 1500, 1000, 500, true).graph != nullptr;
         },
         "voxtral_realtime enc-chunk: invalid arg (n_new=64 write_slot=1500 read_start=1000 read_len=500 "
         "n_ctx=1536)"},
        {"encoder chunk not a multiple of ds",
         [](ggml_context* c, const vr::Weights& w, const HParams& h, const orvel::causal_lm::KvCache& r) {
             return vr::build_encoder_chunk_graph(c, w, h, r, 6, 0, 0, 6, true).graph != nullptr;
         },
         "voxtral_realtime enc-chunk: invalid arg (n_new=6"},
        {"encoder chunk reading past the ring",
         [](ggml_context* c, const vr::Weights& w, const HParams& h, const orvel::causal_lm::KvCache& r) {
             return vr::build_encoder_chunk_graph(c, w, h, r, 8, 0, 1530, 8, true).graph != nullptr;
         },
         "voxtral_realtime enc-chunk: invalid arg"},
        {"encoder chunk without a ring",
         [](ggml_context* c, const vr::Weights& w, const HParams& h, const orvel::causal_lm::KvCache&) {
             return vr::build_encoder_chunk_graph(c, w, h, orvel::causal_lm::KvCache{}, 8, 0, 0, 8, true).graph !=
                    nullptr;
         },
         "voxtral_realtime enc-chunk: invalid arg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every build starts from a reset context, so what one refused build may have left there
        // does not count against the next.
        ASSERT_EQ(vr::reset_compute_ctx(l.s(), 16), ORVEL_STATUS_OK);
        LogCapture log;
        EXPECT_FALSE(c.build(l.s().compute_ctx, l.m().weights, hp, ring));
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
    }
    // The smallest accepted shapes.
    ASSERT_EQ(vr::reset_compute_ctx(l.s(), 16), ORVEL_STATUS_OK);
    // Eight mel frames become four embedder frames and exactly one token, the counterpart of the
    // refusals at 4 and 5 frames.
    const auto g8 = vr::build_encoder_graph(l.s().compute_ctx, l.m().weights, hp, 8, true);
    ASSERT_NE(g8.graph, nullptr);
    EXPECT_EQ(g8.T_emb, 4);
    EXPECT_EQ(g8.T_out, 1);
    EXPECT_EQ(g8.out->ne[0], hp.dec_hidden);
    EXPECT_EQ(g8.out->ne[1], 1);
    ASSERT_EQ(vr::reset_compute_ctx(l.s(), 16), ORVEL_STATUS_OK);
    // The embedder halves the frames and does not group them into tokens, so the same eight mel
    // frames give four rows here.
    const auto e8 = vr::build_embedder_chunk_graph(l.s().compute_ctx, l.m().weights, hp, 8);
    ASSERT_NE(e8.graph, nullptr);
    EXPECT_EQ(e8.out->ne[1], 4);
    ring.free();
}

// The deepest encoder the hyper-parameters admit fits every graph's node
// budget (ggml aborts on a full graph).
TEST(VoxtralRtEncoder, DeepestEncoderFitsTheGraphs) {
    VoxtralRtGeometry g;
    // The layer count drives the number of nodes, so passing at the maximum depth covers the
    // shallower encoders too.
    g.enc_layers = static_cast<int32_t>(vr::kMaxEncoderLayers);
    Loaded l;
    open_geometry(l, g);
    const HParams& hp = l.hp();
    orvel::causal_lm::KvCache ring;
    ASSERT_TRUE(orvel::causal_lm::kv_init(ring, l.m().backends.primary, 64, hp.enc_n_heads, hp.enc_head_dim,
                                          hp.enc_n_layers, GGML_TYPE_F32));
    for (bool flash : {false, true}) {
        ASSERT_EQ(vr::reset_compute_ctx(l.s(), 64), ORVEL_STATUS_OK);
        // A clip of 40 mel frames is only 20 embedder frames, which is one attention block, so it
        // is held against the fixed kEncoderNodes budget.
        const auto w = vr::build_encoder_graph(l.s().compute_ctx, l.m().weights, hp, 40, flash);
        ASSERT_NE(w.graph, nullptr);
        EXPECT_LT(ggml_graph_n_nodes(w.graph), static_cast<int>(vr::kEncoderNodes));
        ASSERT_EQ(vr::reset_compute_ctx(l.s(), 64), ORVEL_STATUS_OK);
        const auto b = vr::build_encoder_graph_batched(l.s().compute_ctx, l.m().weights, hp, 40, 2, flash);
        ASSERT_NE(b.graph, nullptr);
        EXPECT_LT(ggml_graph_n_nodes(b.graph), static_cast<int>(vr::kEncoderNodes));
        // A clip in many attention blocks, in the context and graph its length is given.
        {
            // 4001 mel frames are 2000 embedder frames, which blocks of 64 rows cut into a head,
            // 29 blocks and a tail of 80. Every block adds nodes in every layer, so the budget
            // comes from encoder_graph_nodes for this length and not from the fixed constant.
            const int32_t frames = 4001, rows = 64;
            ASSERT_EQ(vr::reset_compute_ctx(l.s(), vr::encoder_ctx_mib(hp, frames, rows)), ORVEL_STATUS_OK);
            const auto lw = vr::build_encoder_graph(l.s().compute_ctx, l.m().weights, hp, frames, flash, rows);
            ASSERT_NE(lw.graph, nullptr);
            EXPECT_GT(lw.masks.blocks.n_blocks, 20);
            EXPECT_LT(ggml_graph_n_nodes(lw.graph), static_cast<int>(vr::encoder_graph_nodes(hp, frames, rows)));
            // The batched graph is given a context of the same size as the single one and is held
            // to the same node budget: the number of clips does not enter into either.
            ASSERT_EQ(vr::reset_compute_ctx(l.s(), vr::encoder_ctx_mib(hp, frames, rows)), ORVEL_STATUS_OK);
            const auto lb =
                vr::build_encoder_graph_batched(l.s().compute_ctx, l.m().weights, hp, frames, 3, flash, rows);
            ASSERT_NE(lb.graph, nullptr);
            EXPECT_LT(ggml_graph_n_nodes(lb.graph), static_cast<int>(vr::encoder_graph_nodes(hp, frames, rows)));
        }
        // In the context a stream pass gives it.
        ASSERT_EQ(vr::reset_compute_ctx(l.s(), vr::stream_ctx_mib(vr::kEncoderChunkNodes)), ORVEL_STATUS_OK);
        // Eight new frames go to rows 8 to 15 and the read covers rows 0 to 15, so the graph has
        // both earlier rows and its own to attend to. Nothing is computed, so the ring's contents
        // do not matter.
        const auto c = vr::build_encoder_chunk_graph(l.s().compute_ctx, l.m().weights, hp, ring, 8, 8, 0, 16, flash);
        ASSERT_NE(c.graph, nullptr);
        EXPECT_LT(ggml_graph_n_nodes(c.graph), static_cast<int>(vr::kEncoderChunkNodes));
    }
    ring.free();
}

} // namespace
