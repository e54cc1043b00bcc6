// The Whisper graphs against an independent PyTorch float64 forward pass over
// the same weights: the encoder at 3000 frames through the dumps, and the
// raw logits of every decoding path read back position by position (cache-
// free prefill, cached prompt plus per-step graphs, the static step graph,
// flash and soft-max attention, F32 and F16 caches, the Metal padding of 32,
// and the batched cross K/V and step graphs row by row).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/backends.h"
#include "core/debug.h"
#include "graph_harness.h"

namespace {

using namespace orvel::whisper;
using orvel::test::kInf;
using orvel::test::mask_rows;
using orvel::test::set_f16;
using orvel::test::set_f32;
using orvel::test::set_i32;
using orvel::test::set_i64;
using orvel::test::WhisperGeometry;
using orvel::test::WhisperHarness;

// Feeds one random mel window through the encoder, decodes a fixed token list with several graphs,
// and leaves the results as .npy files for a Python script whose exit code settles the test. The
// graphs share one session: its encoder tensor is the source for the cross K/V, and each cached
// path starts by freeing the cache left by the one before. The encoder therefore has to run first,
// the cross K/V have to be filled before a cached decoding graph, and the prompt before the static
// steps. Logits are saved as one row per token, so the arrays can be compared by position.
constexpr int kFrames = 3000;
// Length of the opening run of control tokens: start, language, task, no-timestamps. Cached
// decoding takes these four in one graph and the rest one by one, so a token list needs at least
// four entries.
constexpr int kPrompt = 4;

// Raw logits of positions [first, first + n) appended to `out` (row-major [pos][vocab]).
void append(std::vector<float>& out, const std::vector<float>& logits) { out.insert(out.end(), logits.begin(), logits.end()); }

// A token list and an encoder length bound to a borrowed harness. The K/V cache lives in the
// harness's session, so two Decoding objects over one harness work on the same cache;
// static_steps() relies on that.
struct Decoding {
    WhisperHarness& h;
    std::vector<int32_t> tokens;
    int T_enc;

    // Prompt through the cached decoder (n_past 0), then per-step cached graphs.
    bool cached(ggml_type type, bool flash, int pad, std::vector<float>& out) {
        WhisperSession& s = h.s();
        s.kv.free();
        if (!kv_cache_init(s.kv, h.backend(), h.hp().max_target_positions, T_enc, h.hp().dec_d_model,
                           h.hp().dec_n_layers, type))
            return false;
        // The fresh cache has no cross-attention K/V yet, so they are filled before any decoder
        // graph is built on it.
        if (!cross_kv()) return false;
        const int n = static_cast<int>(tokens.size());
        // The header has no increment because the stride varies: with ten tokens `past` goes 0, 4,
        // 5, up to 9, which makes one prompt graph and six single-token graphs, each built anew.
        for (int past = 0; past < n;) {
            const int nt = past == 0 ? kPrompt : 1;
            if (!ensure_compute_ctx(&s, past == 0 ? kPromptCtxBytes : kStepRebuildCtxBytes)) return false;
            WhisperDecoderGraph g =
                build_decoder_graph_kv(s.compute_ctx, h.m().weights, h.hp(), s.kv, nt, past, T_enc, pad, true, flash);
            if (g.graph == nullptr) return false;
            const bool ok = h.compute(g.graph, [&] {
                set_i32(g.token_ids, std::vector<int32_t>(tokens.begin() + past, tokens.begin() + past + nt));
                std::vector<int32_t> pos(static_cast<size_t>(nt));
                for (int i = 0; i < nt; ++i) pos[static_cast<size_t>(i)] = past + i;
                set_i32(g.pos_ids, pos);
                // Row r stands for absolute position past + r and may see itself and everything
                // before it, hence past + r + 1 open slots: row 2 of the prompt opens 3, a step at
                // past 4 opens 5. The width is taken from the tensor, since padding can make it
                // larger than the number of filled slots.
                if (g.causal_mask != nullptr)
                    set_f32(g.causal_mask,
                            mask_rows(nt, g.causal_mask->ne[0], [&](int64_t r) { return past + r + 1; }));
                // Only the first T_enc slots are open; whatever the tensor's width adds beyond
                // them, as when 1500 positions sit in a cache allocated for 1536, stays blocked.
                if (g.cross_mask != nullptr)
                    set_f32(g.cross_mask, mask_rows(nt, g.cross_mask->ne[0], [&](int64_t) { return T_enc; }));
            });
            if (!ok) return false;
            append(out, WhisperHarness::read(g.output));
            past += nt;
        }
        return true;
    }

    // Projects the session's encoder output into the cross-attention part of the cache, so it
    // needs a finished encoder run and an initialised `s.kv`. The encoder tensor is handed to the
    // graph builder directly; there is no input to set and the fill callback is empty.
    bool cross_kv() {
        WhisperSession& s = h.s();
        if (!ensure_compute_ctx(&s, kCrossKvCtxBytes)) return false;
        WhisperDecoderGraph g = build_cross_kv_graph(s.compute_ctx, h.m().weights, h.hp(), s.kv, s.enc_out.tensor, T_enc);
        if (g.graph == nullptr || !h.compute(g.graph, [] {})) return false;
        // Raised only after the compute succeeded, so a failed build or run does not mark the
        // entries as usable.
        s.kv.cross_valid = true;
        return true;
    }

    // Prompt through the cached decoder, then one static step graph for every later token.
    bool static_steps(ggml_type type, bool flash, int max_n_kv, std::vector<float>& out) {
        WhisperSession& s = h.s();
        std::vector<float> prompt;
        // With just the first four tokens, cached() stops after its prompt graph. Both objects
        // refer to the same session, so the K/V it leaves for positions 0 to 3 are what the step
        // graph continues from.
        Decoding first{h, std::vector<int32_t>(tokens.begin(), tokens.begin() + kPrompt), T_enc};
        if (!first.cached(type, flash, 1, prompt)) return false;
        append(out, prompt);
        if (!ensure_compute_ctx(&s, kStepCtxBytes)) return false;
        WhisperStepGraph g = build_step_graph(s.compute_ctx, h.m().weights, h.hp(), s.kv, max_n_kv, T_enc, flash);
        if (g.graph == nullptr) return false;
        // One mask serves all steps: blocked everywhere at first, then opened for the prompt and
        // for one more slot before each step, because a token also attends to itself. At past 4
        // the slots 0 to 4 are open. The token list may not be longer than max_n_kv; here 10
        // tokens use 10 of 32.
        std::vector<float> mask(static_cast<size_t>(max_n_kv), -kInf);
        for (int i = 0; i < kPrompt; ++i) mask[static_cast<size_t>(i)] = 0.0f;
        bool first_step = true;
        for (int past = kPrompt; past < static_cast<int>(tokens.size()); ++past) {
            mask[static_cast<size_t>(past)] = 0.0f;
            auto fill = [&] {
                set_i32(g.token_id, {tokens[static_cast<size_t>(past)]});
                set_i32(g.pos_id, {past});
                set_i64(g.kv_idx, {past});
                set_f16(g.mask, mask);
                // The cross mask is the same for every step, so it is written once and has to keep
                // its contents through the later recomputes.
                if (first_step && g.cross_mask != nullptr)
                    set_f32(g.cross_mask, mask_rows(1, g.cross_mask->ne[0], [&](int64_t) { return T_enc; }));
            };
            // Allocated once; only the inputs change between steps.
            if (first_step) {
                if (!h.compute(g.graph, fill)) return false;
            } else {
                fill();
                if (!h.recompute(g.graph)) return false;
            }
            first_step = false;
            append(out, WhisperHarness::read(g.output));
        }
        return true;
    }
};

// Writes logits as a [positions, vocab] array, deriving the row count from the size: ten tokens
// give ten rows. The remainder check catches a partial row, which the division would otherwise
// hide.
void save(const orvel::test::TempDir& dir, const std::string& name, const std::vector<float>& v, int64_t vocab) {
    ASSERT_EQ(v.size() % static_cast<size_t>(vocab), 0u) << name;
    ASSERT_TRUE(orvel::test::write_npy(dir / (name + ".npy"), v.data(),
                                       {static_cast<int64_t>(v.size()) / vocab, vocab}));
}

TEST(WhisperGraphs, MatchTorchReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    WhisperGeometry geo;
    WhisperHarness h(geo, true);
    ASSERT_TRUE(h.error.empty()) << h.error;
    WhisperSession& s = h.s();
    const int64_t vocab = h.hp().vocab_size, d = h.hp().dec_d_model;
    const auto ids = orvel::test::whisper_ids(true);

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<float> mel(static_cast<size_t>(kFrames * geo.num_mels));
    for (float& v : mel) v = uni(rng);
    ASSERT_TRUE(orvel::test::write_npy(h.dir / "mel.npy", mel.data(), {kFrames, geo.num_mels}));

    // Encoder, flash on, dumping the first window.
    orvel::debug::push_name_prefix("whisper_ref.");
    int T_enc = 0;
    orvel::test::LogCapture log;
    ASSERT_EQ(run_whisper_encoder_on_window(&s, &h.m(), mel.data(), geo.num_mels, kFrames, true, T_enc),
              ORVEL_STATUS_OK)
        << log.joined();
    // The later encoder runs stay outside the prefix, so the script finds the first one alone
    // under it.
    orvel::debug::pop_name_prefix();
    ASSERT_EQ(T_enc, 1500);
    EXPECT_EQ(s.n_enc_frames, 1500);
    // Copied out now, because the next run writes into the same tensor.
    const std::vector<float> enc = WhisperHarness::read(s.enc_out.tensor);
    ASSERT_TRUE(orvel::test::write_npy(h.dir / "enc_engine.npy", enc.data(), {T_enc, d}));

    // The soft-max encoder agrees with the flash one; the output tensor is reused.
    ggml_tensor* eo = s.enc_out.tensor;
    s.enc_flash = false;
    ASSERT_EQ(run_whisper_encoder_on_window(&s, &h.m(), mel.data(), geo.num_mels, kFrames, false, T_enc),
              ORVEL_STATUS_OK);
    EXPECT_EQ(s.enc_out.tensor, eo);
    const std::vector<float> enc_soft = WhisperHarness::read(s.enc_out.tensor);
    float worst = 0.0f;
    for (size_t i = 0; i < enc.size(); ++i) worst = std::max(worst, std::fabs(enc[i] - enc_soft[i]));
    EXPECT_LT(worst, 1e-4f);
    // Puts the flash output back into the shared tensor. Without this rerun the cross K/V of the
    // cached paths would come from the soft-max encoder, while the prefill is fed `enc`, the flash
    // copy.
    s.enc_flash = true;
    ASSERT_EQ(run_whisper_encoder_on_window(&s, &h.m(), mel.data(), geo.num_mels, kFrames, false, T_enc),
              ORVEL_STATUS_OK);

    const std::vector<int32_t> tokens = {ids.sot, ids.first_language, ids.transcribe, ids.no_timestamps, 400, 1000,
                                         220,     ids.ts_begin + 3,   3000,           77};
    // Token ids go out as floats; they are far below 2^24, so each is exact.
    std::vector<float> tok_f(tokens.begin(), tokens.end());
    ASSERT_TRUE(orvel::test::write_npy(h.dir / "tokens.npy", tok_f.data(), {static_cast<int64_t>(tokens.size())}));
    const int n = static_cast<int>(tokens.size());

    // Cache-free prefill, both attention paths; its log-softmax output too.
    for (bool flash : {true, false}) {
        ASSERT_TRUE(ensure_compute_ctx(&s, kPrefillCtxBytes));
        WhisperDecoderGraph g = build_decoder_prefill_graph(s.compute_ctx, h.m().weights, h.hp(), n, T_enc, flash);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_NE(g.causal_mask, nullptr);
        ASSERT_TRUE(h.compute(g.graph, [&] {
            set_i32(g.token_ids, tokens);
            set_f32(g.encoder_out, enc);
            set_f32(g.causal_mask, mask_rows(n, n, [](int64_t r) { return r + 1; }));
        }));
        const std::string tag = flash ? "flash" : "soft";
        save(h.dir, "logits_prefill_" + tag, WhisperHarness::read(g.logits_raw), vocab);
        save(h.dir, "logits_logsoftmax_prefill_" + tag, WhisperHarness::read(g.logits), vocab);
    }

    Decoding dec{h, tokens, T_enc};
    struct Path {
        const char* name;
        ggml_type type;
        bool flash;
        bool static_graph;
        orvel::BackendKind kind;
    };
    const Path paths[] = {
        {"kv_f32_flash", GGML_TYPE_F32, true, false, orvel::BackendKind::Cpu},
        {"kv_f32_soft", GGML_TYPE_F32, false, false, orvel::BackendKind::Cpu},
        {"kv_f16_flash", GGML_TYPE_F16, true, false, orvel::BackendKind::Cpu},
        {"kv_f16_soft", GGML_TYPE_F16, false, false, orvel::BackendKind::Cpu},
        {"kv_pad32_f32_flash", GGML_TYPE_F32, true, false, orvel::BackendKind::Metal},
        {"kv_pad32_f16_flash", GGML_TYPE_F16, true, false, orvel::BackendKind::Metal},
        {"step_f32_flash", GGML_TYPE_F32, true, true, orvel::BackendKind::Metal},
        {"step_f32_soft", GGML_TYPE_F32, false, true, orvel::BackendKind::Metal},
        {"step_f16_flash", GGML_TYPE_F16, true, true, orvel::BackendKind::Metal},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.name);
        // The override covers the padding query alone, which yields 32 for Metal with flash
        // attention and 1 otherwise; it is cleared before the graphs below are built and run.
        orvel::testing::set_backend_kind_override(p.kind);
        const int pad = kv_pad_self_attn(orvel::family_backend_kind(h.m().backends), p.flash);
        orvel::testing::clear_backend_kind_override();
        EXPECT_EQ(pad, p.kind == orvel::BackendKind::Metal && p.flash ? 32 : 1);
        std::vector<float> out;
        // Static paths ignore `pad` and take 32 as their fixed mask width.
        ASSERT_TRUE(p.static_graph ? dec.static_steps(p.type, p.flash, 32, out) : dec.cached(p.type, p.flash, pad, out));
        save(h.dir, std::string("logits_") + p.name, out, vocab);
        EXPECT_EQ(s.kv.n_cross_alloc, 1536);
    }

    // Batched: two rows, the second with an encoder of 1200 frames (zero-padded
    // to the longest) and its own tokens; one step graph for every position.
    const int T_b = 1200, B = 2;
    std::vector<int32_t> tokens_b = {ids.sot, ids.first_language + 1, ids.translate, ids.no_timestamps, 9, 8, 7};
    // Filled up with token 5 to the length of the first row, since both rows advance together
    // through one graph.
    tokens_b.resize(tokens.size(), 5);
    std::vector<float> tb_f(tokens_b.begin(), tokens_b.end());
    ASSERT_TRUE(orvel::test::write_npy(h.dir / "b_tokens.npy", tb_f.data(), {static_cast<int64_t>(tokens_b.size())}));
    const float tb_len = T_b;
    ASSERT_TRUE(orvel::test::write_npy(h.dir / "b_enc_len.npy", &tb_len, {1}));
    s.kv.free();
    ASSERT_TRUE(kv_cache_init_batched(s.kv, h.backend(), 16, T_enc, static_cast<int>(d), h.hp().dec_n_layers, B,
                                      GGML_TYPE_F32));
    EXPECT_EQ(s.kv.n_cross_alloc, T_enc); // no rounding for a batch
    {
        ASSERT_TRUE(ensure_compute_ctx(&s, kCrossKvBatchedCtxBytes));
        WhisperDecoderGraph g = build_cross_kv_graph_batched(s.compute_ctx, h.m().weights, h.hp(), s.kv, T_enc, B);
        ASSERT_NE(g.graph, nullptr);
        // Row 0 is the full encoder output. Row 1 takes the first 1200 frames and keeps zeros for
        // the other 300: at width 16 that is 19200 copied values out of 24000.
        std::vector<float> both(enc);
        both.resize(enc.size() * 2, 0.0f);
        std::copy(enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(T_b * d), both.begin() + enc.size());
        ASSERT_TRUE(h.compute(g.graph, [&] { set_f32(g.encoder_out, both); }));
    }
    ASSERT_TRUE(ensure_compute_ctx(&s, kStepBatchedCtxBytes));
    const int n_kv = 16;
    WhisperStepGraph g = build_step_graph_batched(s.compute_ctx, h.m().weights, h.hp(), s.kv, n_kv, T_enc, B, true);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.max_n_kv, n_kv);
    EXPECT_EQ(g.n_batch, B);
    std::vector<float> rows[2];
    const int lens[2] = {T_enc, T_b};
    // There is no prompt graph here: position 0 is already a step, so the cache fills from empty,
    // and n may not exceed its 16 slots.
    for (int p = 0; p < n; ++p) {
        auto fill = [&] {
            set_i32(g.token_id, {tokens[static_cast<size_t>(p)], tokens_b[static_cast<size_t>(p)]});
            set_i32(g.pos_id, {p, p});
            set_i64(g.kv_idx, {p, p});
            set_f16(g.mask, mask_rows(B, n_kv, [&](int64_t) { return p + 1; }));
            // Row 1 opens 1200 of 1500 cross positions, so its zero padding takes no part in the
            // attention. Written once, as in static_steps().
            if (p == 0) set_f16(g.cross_mask, mask_rows(B, T_enc, [&](int64_t r) { return lens[r]; }));
        };
        if (p == 0) {
            ASSERT_TRUE(h.compute(g.graph, fill));
        } else {
            fill();
            ASSERT_TRUE(h.recompute(g.graph));
        }
        const std::vector<float> lg = WhisperHarness::read(g.output);
        // The output holds one vocab-sized row per batch entry, back to back; they are split here
        // so that each file is again indexed by position.
        for (int b = 0; b < B; ++b)
            rows[b].insert(rows[b].end(), lg.begin() + b * vocab, lg.begin() + (b + 1) * vocab);
    }
    save(h.dir, "logits_batched_row0", rows[0], vocab);
    save(h.dir, "b_logits_batched_row1", rows[1], vocab);

    std::string out;
    // Inputs and logits share one directory, hence the same path twice; the prefix must equal the
    // one pushed before the first encoder run.
    const int rc = orvel::test::run_python("models/whisper/whisper_ref.py",
                                           {h.dir.path().string(), h.dir.path().string(),
                                            orvel::debug::dump_dir(), "whisper_ref.", "2"},
                                           &out);
    EXPECT_EQ(rc, 0) << out;
    std::printf("%s", out.c_str());
}

} // namespace
