// What the Whisper graph builders create and refuse: encoder lengths, cache
// sizes and cross padding, which masks exist, the capacities at 64 layers,
// raw logits that stay readable beside the log-softmax, and the session's
// context and flash choices. No dumps in this binary: ggml's allocator then
// reuses buffers as it would in a run.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "core/debug.h"
#include "graph_harness.h"

namespace {

using namespace orvel::whisper;
using orvel::test::LogCapture;
using orvel::test::mask_rows;
using orvel::test::set_f32;
using orvel::test::set_i32;
using orvel::test::WhisperGeometry;
using orvel::test::WhisperHarness;

// Checks what the Whisper graph builders return for legal and illegal sizes, and computes a few
// graphs to compare values. Shape tests build into a MetaCtx, which holds tensor metadata but no
// data, so nothing runs there. Tests that compute use the harness's scheduler and the session's
// own compute context or encoder run. Most tests share the one harness from small(), including its
// session, whose cache and compute context keep what an earlier test left; a test sets up what it
// needs of them.
struct MetaCtx {
    ggml_context* ctx = nullptr;
    explicit MetaCtx(size_t bytes) {
        ggml_init_params ip{};
        ip.mem_size = bytes;
        ip.no_alloc = true;
        ctx = ggml_init(ip);
    }
    ~MetaCtx() { ggml_free(ctx); }
};

// Built on first use and kept until the process ends, so the model file is written and loaded once
// for all tests that call this. A failed setup shows up in error, which each of them checks first.
WhisperHarness& small() {
    static WhisperHarness h([] {
        WhisperGeometry g;
        g.enc_layers = g.dec_layers = 1;
        return g;
    }());
    return h;
}

TEST(WhisperGraphShapes, EncoderLengths) {
    WhisperHarness& h = small();
    ASSERT_TRUE(h.error.empty()) << h.error;
    // The second convolution halves the length: 3000 frames give 1500 positions, exactly the
    // limit, and 3002 give 1501, one too many. 3001 is odd and must be refused for that, since
    // integer halving would turn it into a legal 1500. Zero and negative counts fail the argument
    // check.
    const struct {
        int frames;
        const char* msg; // null: builds
    } cases[] = {
        {3000, nullptr},
        {2, nullptr},
        {3001, "whisper encoder: n_mel_frames=3001 must be even (stride-2 conv2 would produce fractional T_enc)"},
        {3002, "whisper encoder: T_enc=1501 exceeds max_source_positions=1500"},
        {0, "whisper encoder: invalid arg (ctx="},
        {-4, "n_mel_frames=-4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        MetaCtx mc(kEncoderCtxBytes);
        LogCapture log;
        const WhisperEncoderGraph g = build_encoder_graph(mc.ctx, h.m().weights, h.hp(), c.frames, true);
        if (c.msg == nullptr) {
            ASSERT_NE(g.graph, nullptr) << log.joined();
            // ne[0] is the dimension that varies fastest in ggml: the output holds 16 values per
            // position and the input 80 mel values per frame.
            EXPECT_EQ(g.output->ne[0], 16);
            EXPECT_EQ(g.output->ne[1], c.frames / 2);
            EXPECT_EQ(g.input->ne[0], 80);
            EXPECT_EQ(g.input->ne[1], c.frames);
            EXPECT_STREQ(ggml_get_name(g.output), "enc.final");
            // One entry per encoder layer, and this geometry has one.
            EXPECT_EQ(g.block_outs.size(), 1u);
        } else {
            EXPECT_EQ(g.graph, nullptr);
            EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        }
    }
    LogCapture log;
    // A legal length with a null context, so the context alone causes the refusal.
    EXPECT_EQ(build_encoder_graph(nullptr, h.m().weights, h.hp(), 3000, true).graph, nullptr);
    EXPECT_TRUE(log.contains("whisper encoder: invalid arg (ctx=")) << log.joined();
}

TEST(WhisperGraphShapes, CachesAndMasks) {
    WhisperHarness& h = small();
    ASSERT_TRUE(h.error.empty()) << h.error;
    const int d = h.hp().dec_d_model, L = h.hp().dec_n_layers;
    // The cache is created for n_cross frames and the graphs are built for n_enc, which may be
    // fewer. The prompt graph sees past + tokens positions, rounded up to a multiple of pad.
    struct Case {
        const char* what;
        int n_cross;     // cache created for
        int n_enc;       // graphs built for
        int tokens, past, pad;
        int64_t want_cross_alloc;
        int64_t want_causal_cols; // 0: no causal mask
        bool want_cross_mask;
    };
    // A causal mask is needed for several tokens at once or when rounding adds unused columns. 4 +
    // 1 = 5 positions round to 32, so the surplus must be masked; 31 + 1 = 32 fits exactly and
    // needs none; 32 + 1 = 33 rounds to 64. A cross mask is needed when the window is shorter than
    // the allocated rows, as with 1500 or 1400 frames against 1536.
    const Case cases[] = {
        {"1500 frames: 1536 cross rows, masked", 1500, 1500, 1, 0, 1, 1536, 0, true},
        {"1536 frames: no cross mask", 1536, 1536, 1, 0, 1, 1536, 0, false},
        {"prompt of 4: causal mask", 1536, 1536, 4, 0, 1, 1536, 4, false},
        {"pad 32, n_kv 5: 32 columns", 1536, 1536, 1, 4, 32, 1536, 32, false},
        {"pad 32 at n_kv 32: no mask", 1536, 1536, 1, 31, 32, 1536, 0, false},
        {"pad 32 past n_kv 32: 64 columns", 1536, 1536, 1, 32, 32, 1536, 64, false},
        {"a shorter window in a 1536-row cache", 1536, 1400, 1, 0, 1, 1536, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WhisperKvCache kv;
        ASSERT_TRUE(kv_cache_init(kv, h.backend(), 64, c.n_cross, d, L, GGML_TYPE_F16));
        EXPECT_EQ(kv.n_cross_alloc, c.want_cross_alloc);
        EXPECT_EQ(kv.n_cross, c.n_cross);
        EXPECT_EQ(kv.n_batch, 1);
        // One tensor holds all layers, and its size follows the padded row count, not the frames
        // asked for.
        EXPECT_EQ(ggml_nelements(kv.k_cross), L * d * c.want_cross_alloc);
        EXPECT_EQ(ggml_nelements(kv.k_self), L * d * 64);
        EXPECT_STREQ(ggml_get_name(kv.v_self), "kv_self_v");
        MetaCtx mc(kPromptCtxBytes);
        const WhisperDecoderGraph g = build_decoder_graph_kv(mc.ctx, h.m().weights, h.hp(), kv, c.tokens, c.past,
                                                             c.n_enc, c.pad, false, true);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.causal_mask != nullptr, c.want_causal_cols > 0);
        if (g.causal_mask != nullptr) {
            // One column per padded cache position, one row per token of this pass.
            EXPECT_EQ(g.causal_mask->ne[0], c.want_causal_cols);
            EXPECT_EQ(g.causal_mask->ne[1], c.tokens);
        }
        EXPECT_EQ(g.cross_mask != nullptr, c.want_cross_mask);
        if (g.cross_mask != nullptr) {
            EXPECT_EQ(g.cross_mask->ne[0], c.want_cross_alloc);
        }
        EXPECT_STREQ(ggml_get_name(g.pos_ids), "dec.pos_ids");
        EXPECT_EQ(g.logits != nullptr, c.past == 0); // taps of the prompt pass only
        MetaCtx sc(kStepCtxBytes);
        // Unlike the prompt graph, the step graph has a fixed width of 32 positions, so its mask
        // exists in every case, whatever tokens, past and pad say. The cross mask still depends on
        // n_enc.
        const WhisperStepGraph st = build_step_graph(sc.ctx, h.m().weights, h.hp(), kv, 32, c.n_enc, true);
        ASSERT_NE(st.graph, nullptr);
        EXPECT_EQ(st.max_n_kv, 32);
        EXPECT_EQ(st.mask->type, GGML_TYPE_F16);
        EXPECT_EQ(st.mask->ne[0], 32);
        EXPECT_EQ(st.kv_idx->type, GGML_TYPE_I64);
        EXPECT_EQ(st.cross_mask != nullptr, c.want_cross_mask);
        if (st.cross_mask != nullptr) {
            EXPECT_EQ(st.cross_mask->ne[0], c.want_cross_alloc);
        }
        EXPECT_EQ(st.output->ne[0], h.hp().vocab_size);
        kv.free();
        // After free the struct must look like a fresh one, with null tensors and a batch of one,
        // because the session code may initialise it again.
        EXPECT_EQ(kv.k_self, nullptr);
        EXPECT_EQ(kv.n_batch, 1);
        kv.free(); // safe on an empty cache
    }
}

TEST(WhisperGraphShapes, Refusals) {
    WhisperHarness& h = small();
    ASSERT_TRUE(h.error.empty()) << h.error;
    const int d = h.hp().dec_d_model, L = h.hp().dec_n_layers;
    WhisperKvCache kv;
    {
        LogCapture log;
        // The number in the message is the ggml type id: Q8_0 is 8 and Q4_0 is 2. A refused init
        // must leave the tensors null, which the last check of this block confirms.
        EXPECT_FALSE(kv_cache_init(kv, h.backend(), 64, 1500, d, L, GGML_TYPE_Q8_0));
        EXPECT_TRUE(log.contains("whisper kv_cache: unsupported kv_type=8 (only F16/F32)")) << log.joined();
        EXPECT_FALSE(kv_cache_init_batched(kv, h.backend(), 64, 1500, d, L, 2, GGML_TYPE_Q4_0));
        EXPECT_TRUE(log.contains("whisper kv_cache(batched): unsupported kv_type=2")) << log.joined();
        EXPECT_EQ(kv.k_self, nullptr);
    }
    // A context of just 8 positions puts the limits within reach of tiny arguments. The cross side
    // is padded from 1500 to 1536 rows.
    ASSERT_TRUE(kv_cache_init(kv, h.backend(), 8, 1500, d, L, GGML_TYPE_F32));
    const struct {
        const char* what;
        // Lambdas without captures convert to this plain function pointer, so harness, cache and
        // context come in as arguments. The result says whether a graph was built.
        bool (*build)(WhisperHarness&, WhisperKvCache&, ggml_context*);
        const char* msg;
    } cases[] = {
        {"kv: n_kv above n_ctx",
         [](WhisperHarness& h, WhisperKvCache& kv, ggml_context* c) {
             // 7 cached positions plus 2 new tokens make 9, one above the context of 8.
             return build_decoder_graph_kv(c, h.m().weights, h.hp(), kv, 2, 7, 1500, 1, true, true).graph != nullptr;
         },
         "whisper decoder_kv: n_kv=9 exceeds n_ctx=8"},
        {"kv: no tokens",
         [](WhisperHarness& h, WhisperKvCache& kv, ggml_context* c) {
             return build_decoder_graph_kv(c, h.m().weights, h.hp(), kv, 0, 0, 1500, 1, true, true).graph != nullptr;
         },
         "whisper decoder_kv: invalid arg (ctx="},
        {"kv: a window longer than the cache",
         [](WhisperHarness& h, WhisperKvCache& kv, ggml_context* c) {
             // 1537 is the first window that exceeds the 1536 allocated rows; one of 1501 would
             // still fit, since the rows and not the requested frames set the limit.
             return build_decoder_graph_kv(c, h.m().weights, h.hp(), kv, 1, 0, 1537, 1, true, true).graph != nullptr;
         },
         "whisper decoder_kv: cache does not fit"},
        {"step: max_n_kv above n_ctx",
         [](WhisperHarness& h, WhisperKvCache& kv, ggml_context* c) {
             return build_step_graph(c, h.m().weights, h.hp(), kv, 9, 1500, true).graph != nullptr;
         },
         "whisper step: max_n_kv=9 exceeds kv_cache.n_ctx=8"},
        {"step: no encoder frames",
         [](WhisperHarness& h, WhisperKvCache& kv, ggml_context* c) {
             return build_step_graph(c, h.m().weights, h.hp(), kv, 8, 0, true).graph != nullptr;
         },
         "whisper step: invalid arg (max_n_kv=8, T_enc=0)"},
        {"prefill: longer than the text context",
         [](WhisperHarness& h, WhisperKvCache&, ggml_context* c) {
             // The prefill graph takes no cache, so its limit is the model's 64 text positions
             // rather than the cache's 8.
             return build_decoder_prefill_graph(c, h.m().weights, h.hp(), 65, 1500, true).graph != nullptr;
         },
         "whisper decoder: seq_len=65 exceeds max_target_positions=64"},
        {"prefill: no encoder frames",
         [](WhisperHarness& h, WhisperKvCache&, ggml_context* c) {
             return build_decoder_prefill_graph(c, h.m().weights, h.hp(), 1, 0, true).graph != nullptr;
         },
         "whisper decoder: invalid arg (ctx="},
        {"cross K/V: no encoder output",
         [](WhisperHarness& h, WhisperKvCache& kv, ggml_context* c) {
             return build_cross_kv_graph(c, h.m().weights, h.hp(), kv, nullptr, 1500).graph != nullptr;
         },
         "whisper cross_kv: invalid arg (ctx="},
        {"batched step: flash off",
         [](WhisperHarness& h, WhisperKvCache& kv, ggml_context* c) {
             // The batch of 1 matches this cache, which leaves the flash flag as the reason for
             // the refusal.
             return build_step_graph_batched(c, h.m().weights, h.hp(), kv, 8, 1500, 1, false).graph != nullptr;
         },
         "whisper step(batched): requires flash path"},
        {"batched step: a single cache of another batch",
         [](WhisperHarness& h, WhisperKvCache& kv, ggml_context* c) {
             // kv_cache_init makes a cache with a batch of one, so a step for two sequences cannot
             // use it.
             return build_step_graph_batched(c, h.m().weights, h.hp(), kv, 8, 1500, 2, true).graph != nullptr;
         },
         "whisper step(batched): cache does not fit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new context for each case, so that nothing built for one case takes room from the
        // next.
        MetaCtx mc(kPromptCtxBytes);
        LogCapture log;
        EXPECT_FALSE(c.build(h, kv, mc.ctx));
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
    }
    // Null contexts and non-positive sizes of the batched builders: empty, silent.
    LogCapture log;
    EXPECT_EQ(build_cross_kv_graph_batched(nullptr, h.m().weights, h.hp(), kv, 1500, 2).graph, nullptr);
    EXPECT_EQ(build_step_graph_batched(nullptr, h.m().weights, h.hp(), kv, 8, 1500, 2, true).graph, nullptr);
    EXPECT_TRUE(log.messages().empty()) << log.joined();
    kv.free();
}

// Every fixed context and node capacity holds a model of 64 layers.
TEST(WhisperGraphShapes, SixtyFourLayersFit) {
    WhisperGeometry g;
    g.enc_layers = g.dec_layers = 64;
    // The number of tensors and nodes grows with the layers, not with the width, so a width of 8
    // keeps the file small without easing the test.
    g.d_model = 8;
    g.ffn_dim = 8;
    WhisperHarness h(g);
    ASSERT_TRUE(h.error.empty()) << h.error;
    const int d = h.hp().dec_d_model, L = h.hp().dec_n_layers;
    WhisperKvCache kv, kvb;
    ASSERT_TRUE(kv_cache_init(kv, h.backend(), 64, 1500, d, L, GGML_TYPE_F16));
    // The batched builders need a cache made for their batch size, here 4; the single-sequence
    // builders use kv.
    ASSERT_TRUE(kv_cache_init_batched(kvb, h.backend(), 64, 1500, d, L, 4, GGML_TYPE_F16));
    WhisperEncOut eo;
    // The cross K/V graph reads the encoder output from an existing tensor, so one is allocated
    // even though nothing is computed.
    ASSERT_TRUE(enc_out_init(eo, h.backend(), d, 1500));
    // Attention is built from different operations with and without flash, so both forms have to
    // fit. Each block below takes its context size from the constant meant for that builder.
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash);
        {
            MetaCtx c(kEncoderCtxBytes);
            EXPECT_NE(build_encoder_graph(c.ctx, h.m().weights, h.hp(), 3000, flash).graph, nullptr);
        }
        {
            MetaCtx c(kPrefillCtxBytes);
            EXPECT_NE(build_decoder_prefill_graph(c.ctx, h.m().weights, h.hp(), 64, 1500, flash).graph, nullptr);
        }
        {
            MetaCtx c(kCrossKvCtxBytes);
            EXPECT_NE(build_cross_kv_graph(c.ctx, h.m().weights, h.hp(), kv, eo.tensor, 1500).graph, nullptr);
        }
        {
            MetaCtx c(kPromptCtxBytes);
            // 64 tokens from position 0 fill the whole cache, and 64 is already a multiple of the
            // pad of 32.
            EXPECT_NE(build_decoder_graph_kv(c.ctx, h.m().weights, h.hp(), kv, 64, 0, 1500, 32, false, flash).graph,
                      nullptr);
        }
        {
            MetaCtx c(kStepRebuildCtxBytes);
            // 40 + 1 = 41 positions round up to 64, the full cache, so this single-token graph has
            // padded columns and needs the causal mask.
            EXPECT_NE(build_decoder_graph_kv(c.ctx, h.m().weights, h.hp(), kv, 1, 40, 1500, 32, true, flash).graph,
                      nullptr);
        }
        {
            MetaCtx c(kStepCtxBytes);
            EXPECT_NE(build_step_graph(c.ctx, h.m().weights, h.hp(), kv, 64, 1500, flash).graph, nullptr);
        }
        {
            MetaCtx c(kCrossKvBatchedCtxBytes);
            EXPECT_NE(build_cross_kv_graph_batched(c.ctx, h.m().weights, h.hp(), kvb, 1500, 4).graph, nullptr);
        }
        {
            MetaCtx c(kStepBatchedCtxBytes);
            // Flash stays true in both rounds because the batched step refuses to build without
            // it.
            EXPECT_NE(build_step_graph_batched(c.ctx, h.m().weights, h.hp(), kvb, 64, 1500, 4, true).graph, nullptr);
        }
    }
    eo.free();
    kv.free();
    kvb.free();
}

// Soft-max and log may run in place over their inputs: the raw logits read
// beside the log-softmax must still hold the raw values.
TEST(WhisperGraphShapes, RawLogitsSurviveTheLogSoftmax) {
    WhisperHarness& h = small();
    ASSERT_TRUE(h.error.empty()) << h.error;
    WhisperSession& s = h.s();
    const int d = h.hp().dec_d_model, T = 1500;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<float> enc(static_cast<size_t>(d * T));
    for (float& v : enc) v = uni(rng);
    // Recomputes the log-softmax from the raw row and compares. Subtracting the row maximum m
    // first keeps every exponent at or below zero, so exp cannot overflow. For a row 1, 1: m = 1,
    // sum = 2, and both results are -log 2, about -0.693. Had soft-max overwritten a row with 0.9,
    // 0.1, the first entry would give about -0.371 instead of log 0.9, about -0.105.
    auto check = [](const std::vector<float>& raw, const std::vector<float>& lsm, int64_t vocab) {
        for (size_t r = 0; r * vocab < raw.size(); ++r) {
            double m = -1e300, sum = 0.0;
            for (int64_t i = 0; i < vocab; ++i) m = std::max(m, static_cast<double>(raw[r * vocab + i]));
            for (int64_t i = 0; i < vocab; ++i) sum += std::exp(raw[r * vocab + i] - m);
            double worst = 0.0;
            for (int64_t i = 0; i < vocab; ++i)
                worst = std::max(worst, std::fabs(raw[r * vocab + i] - m - std::log(sum) - lsm[r * vocab + i]));
            EXPECT_LT(worst, 1e-3) << "row " << r;
        }
    };
    const int64_t vocab = h.hp().vocab_size;
    {
        ASSERT_TRUE(ensure_compute_ctx(&s, kPrefillCtxBytes));
        WhisperDecoderGraph g = build_decoder_prefill_graph(s.compute_ctx, h.m().weights, h.hp(), 3, T, true);
        ASSERT_NE(g.graph, nullptr);
        // The output flag keeps ggml's allocator from handing this tensor's memory to a later
        // node, which is what lets it be read after the run.
        EXPECT_TRUE(g.logits_raw->flags & GGML_TENSOR_FLAG_OUTPUT);
        ASSERT_TRUE(h.compute(g.graph, [&] {
            set_i32(g.token_ids, {50258, 50259, 50359});
            set_f32(g.encoder_out, enc);
            // Row r opens columns 0 to r, so a token attends to itself and those before it.
            set_f32(g.causal_mask, mask_rows(3, 3, [](int64_t r) { return r + 1; }));
        }));
        check(WhisperHarness::read(g.logits_raw), WhisperHarness::read(g.logits), vocab);
    }
    {
        // The session is shared between tests and may still hold a cache, so that one is released
        // before the new init.
        s.kv.free();
        ASSERT_TRUE(kv_cache_init(s.kv, h.backend(), 64, T, d, h.hp().dec_n_layers, GGML_TYPE_F32));
        ASSERT_TRUE(ensure_compute_ctx(&s, kPromptCtxBytes));
        WhisperDecoderGraph g =
            build_decoder_graph_kv(s.compute_ctx, h.m().weights, h.hp(), s.kv, 3, 0, T, 1, false, true);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_TRUE(h.compute(g.graph, [&] {
            set_i32(g.token_ids, {50258, 50259, 50359});
            set_i32(g.pos_ids, {0, 1, 2});
            set_f32(g.causal_mask, mask_rows(3, 3, [](int64_t r) { return r + 1; }));
            // The cache has 1536 rows for 1500 frames, so each token's row opens the first 1500
            // columns and closes the 36 padding ones.
            set_f32(g.cross_mask, mask_rows(3, g.cross_mask->ne[0], [&](int64_t) { return T; }));
        }));
        check(WhisperHarness::read(g.logits_raw), WhisperHarness::read(g.logits), vocab);
    }
}

// A large model's batched cross cache passes 2^31 elements: the per-layer
// offsets of the copies into it are computed in 64 bits. Metadata only.
TEST(WhisperGraphShapes, BatchedCacheOffsetsIn64Bits) {
    WhisperGeometry g;
    g.enc_layers = 1;
    g.dec_layers = 2;
    g.d_model = 8;
    g.ffn_dim = 8;
    WhisperHarness h(g);
    ASSERT_TRUE(h.error.empty()) << h.error;
    // One layer of the cross cache is 8 * 1500 * 180000 = 2.16e9 elements, already above 2^31
    // (about 2.147e9), so the start of layer 1 does not fit a 32-bit int.
    const int64_t d = 8, n_enc = 1500, B = 180000, n_ctx = 64;
    // Room for the metadata of four tensors and a little slack. The context allocates no data, so
    // the gigabytes described below are never requested.
    MetaCtx cache_ctx(4 * ggml_tensor_overhead() + 256);
    WhisperKvCache kv;
    kv.k_cross = ggml_new_tensor_1d(cache_ctx.ctx, GGML_TYPE_F16, 2 * d * n_enc * B);
    kv.v_cross = ggml_new_tensor_1d(cache_ctx.ctx, GGML_TYPE_F16, 2 * d * n_enc * B);
    kv.k_self = ggml_new_tensor_1d(cache_ctx.ctx, GGML_TYPE_F16, 2 * d * n_ctx * B);
    kv.v_self = ggml_new_tensor_1d(cache_ctx.ctx, GGML_TYPE_F16, 2 * d * n_ctx * B);
    kv.n_ctx = static_cast<int32_t>(n_ctx);
    kv.n_batch = static_cast<int32_t>(B);
    // The cache is filled in by hand with no padding rows, which makes the start of layer 1
    // exactly d * n_enc * B elements.
    kv.n_cross = kv.n_cross_alloc = static_cast<int32_t>(n_enc);
    MetaCtx c(kCrossKvBatchedCtxBytes);
    const WhisperDecoderGraph cg = build_cross_kv_graph_batched(c.ctx, h.m().weights, h.hp(), kv, 1500, 180000);
    ASSERT_NE(cg.graph, nullptr);
    size_t max_offs = 0;
    for (int i = 0; i < ggml_graph_n_nodes(cg.graph); ++i) {
        const ggml_tensor* n = ggml_graph_node(cg.graph, i);
        // In ggml a copy node has its destination as src[1], here a view into the cache. The
        // largest view offset belongs to the last layer.
        if (n->op == GGML_OP_CPY && n->src[1] != nullptr) max_offs = std::max(max_offs, n->src[1]->view_offs);
    }
    // 2.16e9 elements of two bytes give an offset of 4.32e9 bytes, which exceeds even an unsigned
    // 32-bit value.
    EXPECT_EQ(max_offs, static_cast<size_t>(d * n_enc * B) * 2); // layer 1, F16
    MetaCtx sc(kStepBatchedCtxBytes);
    const WhisperStepGraph st = build_step_graph_batched(sc.ctx, h.m().weights, h.hp(), kv, 16, 1500, 180000, true);
    ASSERT_NE(st.graph, nullptr);
    size_t max_view = 0;
    for (int i = 0; i < ggml_graph_n_nodes(st.graph); ++i) {
        const ggml_tensor* n = ggml_graph_node(st.graph, i);
        for (const ggml_tensor* src : n->src)
            if (src != nullptr && src->view_src == kv.k_cross) max_view = std::max(max_view, src->view_offs);
    }
    EXPECT_EQ(max_view, static_cast<size_t>(d * n_enc * B) * 2);
}

// Two sessions of one model encode at the same time on two threads: they
// share only the read-only weights, so each gets what it gets alone.
TEST(WhisperGraphShapes, TwoSessionsEncodeAtOnce) {
    WhisperHarness& h = small();
    ASSERT_TRUE(h.error.empty()) << h.error;
    const int frames = 400, mels = 80;
    std::vector<float> mel[2];
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    // The two inputs differ, so a result that leaked from one session into the other would show.
    // The last comparison confirms that the outputs differ as well.
    for (auto& m : mel) {
        m.resize(static_cast<size_t>(frames * mels));
        for (float& v : m) v = uni(rng);
    }
    orvel_session* ss[2] = {nullptr, nullptr};
    for (auto& s : ss) ASSERT_EQ(orvel_session_init(h.model, nullptr, &s), ORVEL_STATUS_OK);
    auto encode = [&](int i, std::vector<float>& out) {
        auto* ws = static_cast<WhisperSession*>(ss[i]);
        ws->n_threads = 1;
        int T = 0;
        // A failed encode returns without writing out, so alone stays empty and the check inside
        // the rounds reports it.
        if (run_whisper_encoder_on_window(ws, &h.m(), mel[i].data(), mels, frames, false, T) != ORVEL_STATUS_OK) return;
        out = WhisperHarness::read(ws->enc_out.tensor);
    };
    std::vector<float> alone[2], together[2];
    for (int i = 0; i < 2; ++i) encode(i, alone[i]);
    // How far the two threads overlap changes from run to run, so several rounds give more chances
    // to catch shared state.
    for (int round = 0; round < 3; ++round) {
        std::thread t0([&] { encode(0, together[0]); });
        std::thread t1([&] { encode(1, together[1]); });
        t0.join();
        t1.join();
        for (int i = 0; i < 2; ++i) {
            ASSERT_FALSE(alone[i].empty());
            // Exact equality, no tolerance: the same input, weights and thread count must give the
            // same floats whether or not the other session is running.
            EXPECT_EQ(together[i], alone[i]) << "session " << i << ", round " << round;
        }
    }
    EXPECT_NE(alone[0], alone[1]);
    for (auto* s : ss) orvel_session_free(s);
}

TEST(WhisperGraphShapes, SessionContextAndFlash) {
    WhisperHarness& h = small();
    ASSERT_TRUE(h.error.empty()) << h.error;
    // The compute context is kept while large enough, replaced when not.
    WhisperSession& s = h.s();
    ASSERT_TRUE(ensure_compute_ctx(&s, 16 * kMiB));
    ggml_context* c16 = s.compute_ctx;
    // Leaves a tensor behind, so the check for an empty context below can tell a reset from a
    // context that was merely kept.
    ggml_new_tensor_1d(c16, GGML_TYPE_F32, 4);
    // 8 MiB fits in the 16 MiB already there: the context pointer and size stay, but its contents
    // are cleared. The 32 MiB request after it does not fit and brings a larger context.
    ASSERT_TRUE(ensure_compute_ctx(&s, 8 * kMiB));
    EXPECT_EQ(s.compute_ctx, c16);
    EXPECT_EQ(s.compute_ctx_size, 16 * kMiB);
    EXPECT_EQ(ggml_get_first_tensor(s.compute_ctx), nullptr); // reset
    ASSERT_TRUE(ensure_compute_ctx(&s, 32 * kMiB));
    EXPECT_EQ(s.compute_ctx_size, 32 * kMiB);

    struct Case {
        const char* no_flash;
        const char* force;
        bool want;
    };
    // Flash is on by default, ORVEL_NO_FLASH=1 turns it off, ORVEL_FORCE_FLASH=1 wins over that,
    // and the value 0 counts as not set.
    const Case cases[] = {{nullptr, nullptr, true}, {"1", nullptr, false}, {"1", "1", true}, {"0", nullptr, true}};
    for (const Case& c : cases) {
        // The variables must be set before the session is created, which is when the choice is
        // made, and are removed after each case so that the next one starts without them.
        if (c.no_flash != nullptr) setenv("ORVEL_NO_FLASH", c.no_flash, 1);
        if (c.force != nullptr) setenv("ORVEL_FORCE_FLASH", c.force, 1);
        orvel_session* sess = nullptr;
        ASSERT_EQ(orvel_session_init(h.model, nullptr, &sess), ORVEL_STATUS_OK);
        auto* ws = static_cast<WhisperSession*>(sess);
        EXPECT_EQ(ws->enc_flash, c.want);
        EXPECT_EQ(ws->dec_flash, c.want);
        EXPECT_EQ(ws->kv.n_batch, 1);
        orvel_session_free(sess);
        unsetenv("ORVEL_NO_FLASH");
        unsetenv("ORVEL_FORCE_FLASH");
    }
    // A model of another family is refused.
    orvel_session* out = nullptr;
    // A bare base object that did not come from the Whisper loader. The init must refuse it before
    // treating it as a WhisperModel, and must leave out null.
    orvel_model foreign;
    EXPECT_EQ(whisper_init_context(&foreign, nullptr, &out), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);

    // The cache element type of each precision.
    EXPECT_EQ(kv_cache_type(ORVEL_PRECISION_F32, h.m()), GGML_TYPE_F32);
    EXPECT_EQ(kv_cache_type(ORVEL_PRECISION_F16, h.m()), GGML_TYPE_F16);
    EXPECT_EQ(kv_cache_type(ORVEL_PRECISION_AUTO, h.m()), GGML_TYPE_F32); // F32 query weights
}

} // namespace
