// Loading Granite Speech NAR models: the refusals with their messages, the
// defaults the reader fills in, the tokenizer's ids, the audio limit and the
// session limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "granite_nar_rig.h"
#include "models/granite_nar/hparams.h"

namespace {

using namespace granite_nar_test;
using orvel::granite_nar::GraniteNarHParams;
using orvel::test::LogCapture;
using orvel::test::make_granite_nar_fixture;
using orvel::test::TempDir;

// Kept at namespace scope so that the lambdas in the tables can use them without a capture; only a
// lambda without captures converts to the plain function pointers the cases store.
const std::string E = "stt.granite_nar.encoder.";
const std::string P = "stt.granite_nar.projector.";
const std::string T = "stt.granite_nar.text.";

// Each case starts from a fixture that would load, breaks one thing and expects the load to fail
// with a message that tells the user which key or tensor is at fault. Where several values are
// compared, the message carries them too, so a case also pins the order of the checks: the first
// one to fail decides the text.
TEST(GraniteNarLoad, RefusalsNameTheirKey) {
    struct Case {
        const char* what;
        // Applied before the file is built, so the tensors follow the new geometry and agree with
        // the keys.
        void (*geom)(GraniteNarGeometry&);
        // Applied to the finished spec, so a changed key no longer matches the tensors already
        // written. That is how the cases with more blocks than stored reach the first missing
        // tensor of the next block, such as enc.blocks.2 for a count of 3.
        void (*mutate)(FixtureSpec&);
        const char* msg;
    };
    // Fillers for the hook a case doesn't need; the loop calls both without testing for null.
    const auto none = [](GraniteNarGeometry&) {};
    const auto keep = [](FixtureSpec&) {};
    // The numbers come from the defaults of GraniteNarGeometry. The vocabulary has 256 bytes and
    // two specials, so ids end at 257. With blank 0 labels shift down by one, and it takes 260
    // classes for the last label, 259, to reach 258. With blank 5 nothing shifts, and 259 classes
    // are enough. Layer indices may run from -2 to 2 for two blocks, so 3 and -3 are the nearest
    // values refused.
    const Case cases[] = {
        {"captures differ from the indices", none, [](FixtureSpec& f) { f.set_u32(P + "num_encoder_layers", 2); },
         "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)"},
        {"text hidden differs from llm_dim", none, [](FixtureSpec& f) { f.set_u32(P + "llm_dim", 20); },
         "granite_nar: dec_hidden (16) != prj_llm_dim (20)"},
        {"encoder n_layers above 2^31", none, [](FixtureSpec& f) { f.set_u32(E + "n_layers", 0x80000001u); },
         "stt.granite_nar.encoder.n_layers"},
        {"hop 8", none, [](FixtureSpec& f) { f.set_u32("stt.frontend.hop_length", 8); },
         "granite_nar: stt.frontend.hop_length = 8 is out of range [16, 2147483647]"},
        {"one encoder block", none, [](FixtureSpec& f) { f.set_u32(E + "n_layers", 1); },
         "stt.granite_nar.encoder.n_layers = 1 is out of range"},
        {"encoder hidden 0", none, [](FixtureSpec& f) { f.set_u32(E + "hidden", 0); },
         "stt.granite_nar.encoder.hidden = 0"},
        {"n_kv_heads 0", none, [](FixtureSpec& f) { f.set_u32(T + "n_kv_heads", 0); },
         "stt.granite_nar.text.n_kv_heads = 0"},
        {"context_size 0", none, [](FixtureSpec& f) { f.set_u32(E + "context_size", 0); },
         "stt.granite_nar.encoder.context_size = 0"},
        {"context beyond the distance table", none, [](FixtureSpec& f) { f.set_u32(E + "context_size", 9); },
         "stt.granite_nar.encoder.context_size = 9 is out of range [1, 8]"},
        {"3 heads over 2 kv heads", none,
         [](FixtureSpec& f) { f.set_u32(T + "n_heads", 3).set_u32(T + "n_kv_heads", 2); },
         "stt.granite_nar.text.n_heads (3) is not a multiple of n_kv_heads (2)"},
        {"odd text head_dim", none, [](FixtureSpec& f) { f.set_u32(T + "head_dim", 7); },
         "stt.granite_nar.text.head_dim (7) must be even"},
        {"even kernel", none, [](FixtureSpec& f) { f.set_u32(E + "conv_kernel_size", 4); },
         "stt.granite_nar.encoder.conv_kernel_size (4) must be odd"},
        {"more encoder blocks than stored", none, [](FixtureSpec& f) { f.set_u32(E + "n_layers", 3); },
         "enc.blocks.2.norm_ff1.weight"},
        {"more projector blocks than stored", none, [](FixtureSpec& f) { f.set_u32(P + "n_layers", 2); },
         "prj.blocks.1.norm_attn.weight"},
        {"more text layers than stored", none, [](FixtureSpec& f) { f.set_u32(T + "n_layers", 2); },
         "dec.blocks.1.norm_attn.weight"},
        {"block not a multiple of the rate", none, [](FixtureSpec& f) { f.set_u32(P + "block_size", 5); },
         "stt.granite_nar.projector.block_size (5) is not a multiple of downsample_rate (2)"},
        {"rate 0", none, [](FixtureSpec& f) { f.set_u32(P + "downsample_rate", 0); },
         "stt.granite_nar.projector.downsample_rate = 0"},
        {"rate 20 over windows of 15", none,
         [](FixtureSpec& f) { f.set_u32(P + "block_size", 15).set_u32(P + "downsample_rate", 20); },
         "stt.granite_nar.projector.downsample_rate = 20 is out of range [1, 15]"},
        {"encoder_dim differs from the encoder", none, [](FixtureSpec& f) { f.set_u32(P + "encoder_dim", 8); },
         "stt.granite_nar.projector.encoder_dim = 8"},
        {"index past the last block", none, [](FixtureSpec& f) { f.set_arr_i32(E + "layer_indices", {3}); },
         "stt.granite_nar.encoder.layer_indices holds 3, outside [-2, 2]"},
        {"index before the first block", none, [](FixtureSpec& f) { f.set_arr_i32(E + "layer_indices", {-3}); },
         "stt.granite_nar.encoder.layer_indices holds -3"},
        {"no subword head", none, [](FixtureSpec& f) { f.set_u32(E + "bpe_output_dim", 0); },
         "stt.granite_nar.encoder.bpe_output_dim = 0"},
        {"pool window 0", none, [](FixtureSpec& f) { f.set_u32(E + "bpe_pool_window", 0); },
         "stt.granite_nar.encoder.bpe_pool_window = 0"},
        {"blank id past the head", none, [](FixtureSpec& f) { f.set_u32(E + "bpe_blank_id", 12); },
         "stt.granite_nar.encoder.bpe_blank_id = 12 is out of range [0, 11]"},
        {"blank 0: label 259 emits 258", [](GraniteNarGeometry& g) { g.bpe_classes = 260; }, keep,
         "emits id 258, outside the text vocabulary of 258"},
        {"blank 5: label 258 emits itself", [](GraniteNarGeometry& g) { g.bpe_classes = 259; },
         [](FixtureSpec& f) { f.set_u32(E + "bpe_blank_id", 5); }, "emits id 258, outside"},
        {"embedding multiplier 0", none, [](FixtureSpec& f) { f.set_f32(T + "embedding_multiplier", 0.0f); },
         "stt.granite_nar.text.embedding_multiplier = 0 must be finite and greater than 0"},
        {"logits scaling -1", none, [](FixtureSpec& f) { f.set_f32(T + "logits_scaling", -1.0f); },
         "stt.granite_nar.text.logits_scaling = -1"},
        {"attention multiplier NaN", none,
         [](FixtureSpec& f) { f.set_f32(T + "attention_multiplier", std::nanf("")); },
         "stt.granite_nar.text.attention_multiplier"},
        {"residual multiplier inf", none,
         [](FixtureSpec& f) { f.set_f32(T + "residual_multiplier", std::numeric_limits<float>::infinity()); },
         "stt.granite_nar.text.residual_multiplier"},
        {"layernorm eps 0", none, [](FixtureSpec& f) { f.set_f32(P + "layernorm_eps", 0.0f); },
         "stt.granite_nar.projector.layernorm_eps"},
        {"rope theta NaN", none, [](FixtureSpec& f) { f.set_f32(T + "rope_theta", std::nanf("")); },
         "stt.granite_nar.text.rope_theta"},
        {"window longer than the FFT", none, [](FixtureSpec& f) { f.set_u32("stt.frontend.win_length", 512); },
         "granite_nar: win_length"},
        {"input width not two mel frames", none, [](FixtureSpec& f) { f.set_u32(E + "input_dim", 12); },
         "stt.granite_nar.encoder.input_dim (12) != 2 * stt.frontend.num_mels (8)"},
        {"layer_indices of strings", none, [](FixtureSpec& f) { f.set_arr_str(E + "layer_indices", {"-1"}); },
         "granite_nar: encoder.layer_indices wrong type"},
        {"ctc_chars a number", none, [](FixtureSpec& f) { f.set_u32("stt.granite_nar.ctc_chars", 3); },
         "granite_nar: ctc_chars wrong type"},
        {"second capture without its norm bias", [](GraniteNarGeometry& g) { g.layer_indices = {2, -1}; },
         [](FixtureSpec& f) { f.remove_tensor("prj.layer_norms.1.bias"); }, "prj.layer_norms.1.bias"},
        {"vocabulary mismatch", none, [](FixtureSpec& f) { f.set_u32(T + "vocab_size", 300); },
         "granite_nar: tokenizer vocab (258) != dec_vocab_size (300)"},
        {"no eos", none, [](FixtureSpec& f) { f.remove("tokenizer.ggml.eos_token_id"); },
         "granite_nar: tokenizer has no eos_token_id"},
        {"missing required key", none, [](FixtureSpec& f) { f.remove(P + "llm_dim"); },
         "stt.granite_nar.projector.llm_dim"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh geometry and spec per case keep one case's damage out of the next.
        GraniteNarGeometry g;
        c.geom(g);
        FixtureSpec f = make_granite_nar_fixture(g);
        // Must come after the build, which would otherwise write the keys anew from the geometry.
        c.mutate(f);
        orvel::test::expect_load_refused(f, c.what, c.msg);
    }
}

// Loads one file without the optional keys and one with them. A missing layer_indices reads as
// {-1}, the last block alone, and a missing blank id as 0.
TEST(GraniteNarLoad, DefaultsAndTokenizerIds) {
    struct Case {
        const char* what;
        void (*geom)(GraniteNarGeometry&);
        std::vector<int32_t> indices;
        int32_t blank;
    };
    const Case cases[] = {
        {"no indices, no blank key", [](GraniteNarGeometry& g) { g.write_blank_id = false; }, {-1}, 0},
        {"two indices, blank 3",
         [](GraniteNarGeometry& g) {
             // Two captures, the second block by its position and the last block from the end;
             // with two blocks both name the same one, and the list is still kept as written,
             // without merging.
             g.layer_indices = {2, -1};
             g.blank_id = 3;
         },
         {2, -1}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraniteNarGeometry g;
        c.geom(g);
        Loaded l;
        LogCapture log;
        ASSERT_EQ(open_spec(l, make_granite_nar_fixture(g)), ORVEL_STATUS_OK) << log.joined();
        const GraniteNarHParams& hp = l.gm().hparams;
        EXPECT_EQ(hp.enc_layer_indices, c.indices);
        EXPECT_EQ(hp.enc_bpe_blank_id, c.blank);
        // Falling back to the default blank id is normal, so the log must not mention the key.
        EXPECT_FALSE(log.contains("bpe_blank_id")) << log.joined();
        // The file says eos 0 and bos 0; the tokenizer's ids win.
        EXPECT_EQ(hp.eos_id, orvel::test::granite_nar_fixture_eos());
        // The fixture's tokenizer leads to the same id for bos as for eos, the piece after the 256
        // byte characters.
        EXPECT_EQ(hp.bos_id, orvel::test::granite_nar_fixture_eos());
        EXPECT_EQ(l.gm().variant, "granite-speech-nar");
        EXPECT_EQ(l.gm().caps.sample_rate, 16000);
        EXPECT_EQ(l.gm().weights.enc_blocks.size(), 2u);
        EXPECT_NE(l.gm().weights.enc_blocks[1].bn_scale, nullptr);
    }
    // Layer indices name blocks one-based, zero and negatives from the end.
    const std::pair<int32_t, int32_t> blocks[] = {{1, 0}, {0, 0}, {2, 1}, {-1, 1}, {-2, 0}};
    // With two blocks, 1 and -2 both name block 0, and 2 and -1 both name block 1. Index 0 also
    // gives block 0, not a position before the first.
    for (const auto& [index, block] : blocks) EXPECT_EQ(orvel::granite_nar::capture_block(index, 2), block) << index;
}

// The limit is worked back from the text positions: take off the 256 kept for text, divide by the
// queries per window, and turn the whole windows into time. Each encoder frame spans two hops,
// which with the 1000 for milliseconds gives the factor 2000 in the expected values.
TEST(GraniteNarLoad, AudioLimitAndSessionLimits) {
    struct Case {
        int32_t block, rate, hop, sample_rate, positions;
        int64_t want_ms;
    };
    // First case: 15 / 5 = 3 queries per window, (4096 - 256) / 3 = 1280 windows, 1280 * 15 * 160
    // * 2 = 6144000 samples, or 384000 ms. Rate 0 must give the same result as rate 5 instead of
    // dividing by zero. In the last case the window count rounds down to 4095, and the result
    // itself, about 8.6 billion ms, no longer fits 32 bits.
    const Case cases[] = {
        {15, 5, 160, 16000, 4096, 384000},
        {15, 20, 160, 16000, 4096, 0}, // no whole query per window
        {15, 5, 160, 16000, 256, 0},   // no room beside the text reserve
        {15, 0, 160, 16000, 4096, 15LL * 160 * 1280 * 2000 / 16000},
        // Past 2^31 in the product: the arithmetic is 64-bit.
        {4096, 1, 4096, 16000, 1 << 24, 4096LL * 4096 * (((1 << 24) - 256) / 4096) * 2000 / 16000},
    };
    for (const Case& c : cases) {
        // Filled in by hand without loading a file, which lets the cases use rates that the reader
        // refuses, such as 20 over windows of 15.
        GraniteNarHParams hp;
        hp.prj_block_size = c.block;
        hp.prj_downsample_rate = c.rate;
        hp.hop_length = c.hop;
        hp.sample_rate = c.sample_rate;
        hp.dec_max_position_embeddings = c.positions;
        EXPECT_EQ(orvel::granite_nar::granite_nar_max_audio_ms(hp), c.want_ms) << c.block << "/" << c.rate;
    }

    Loaded l;
    ASSERT_EQ(open_spec(l, make_granite_nar_fixture(GraniteNarGeometry{})), ORVEL_STATUS_OK);
    // Windows of 4 frames, 2 queries each, hop 160: 2 * (4096 - 256) windows.
    EXPECT_EQ(l.gm().caps.max_audio_ms, 4LL * 160 * 1920 * 2000 / 16000);
    orvel_session_limits lim;
    orvel_session_limits_init(&lim);
    ASSERT_EQ(orvel_session_get_limits(l.session, &lim), ORVEL_STATUS_OK);
    const auto& ml = l.gm().limits;
    EXPECT_TRUE(ml.ctx_limited);
    // Equals the fixture's max_positions, the same count the audio limit is derived from.
    EXPECT_EQ(ml.max_ctx, 4096);
    EXPECT_EQ(ml.prompt_reserve, 0);
    // The same 256 positions that the audio limit leaves for text.
    EXPECT_EQ(ml.gen_reserve, 256);
    // A window of 4 frames covers 4 * 2 * 10 ms = 80 ms and yields 2 queries, so each costs 40 ms.
    EXPECT_DOUBLE_EQ(ml.ms_per_token, 40.0);
    // Keys and values, times one kv head, a head_dim of 8 and one text layer: 16 elements per
    // position.
    EXPECT_EQ(ml.kv_elems_per_pos, 2 * 1 * 8 * 1);
}

} // namespace
