// Loading a Canary-Qwen model: the checks on its keys and tensors, the
// published limits, the load-time rewrites of the weights and the session.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "canary_qwen_rig.h"
#include "core/backends.h"
#include "core/family_setup.h"
#include "ggml-backend.h"

namespace {

using namespace canary_qwen_test;
using orvel::test::LogCapture;

// Declared at namespace scope so that the lambdas below can use them without a capture; a lambda
// with a capture would not convert to the plain function pointer in Case.
const std::string E = "stt.canary_qwen.encoder.", P = "stt.canary_qwen.perception.", D = "stt.canary_qwen.decoder.";

// Each case changes a valid default spec just enough to break one rule, then expects the load to
// fail with that rule's message. The text matters as much as the status, because the status is the
// same throughout and would not show that a different check had fired.
TEST(CanaryQwenLoad, RefusesWhatItCannotRun) {
    struct Case {
        const char* what;
        void (*mutate)(FixtureSpec&);
        const char* msg;
    };
    // Several numbers sit right at a limit or show a conversion. An unsigned 0xFFFFFFF0 is read as
    // a signed 32-bit value and becomes -16. The fixture has 263 tokens, so 263 is the first id
    // past the end. With 200 encoder blocks declared and two present, the tensor reported missing
    // belongs to the last block, 199, and not to the first absent one.
    const Case cases[] = {
        // the model's own checks
        {"heads not a multiple of kv heads", [](FixtureSpec& f) { f.set_u32(D + "n_kv_heads", 3); },
         "canary_qwen: dec.n_heads (2) must be divisible by dec.n_kv_heads (3)"},
        {"heads x head_dim != hidden", [](FixtureSpec& f) { f.set_u32(D + "head_dim", 4); },
         "canary_qwen: dec.n_heads(2) * dec.head_dim(4) != dec.hidden(16)"},
        {"output_dim != hidden", [](FixtureSpec& f) { f.set_u32(P + "output_dim", 8); },
         "canary_qwen: perception.output_dim(8) must equal dec.hidden(16)"},
        {"negative locator", [](FixtureSpec& f) { f.set_i32(P + "audio_locator_id", -1); },
         "canary_qwen: audio_locator_id must be >= 0"},
        {"subsampling 4", [](FixtureSpec& f) { f.set_u32(E + "subsampling_factor", 4); },
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
        {"hop 8", [](FixtureSpec& f) { f.set_u32("stt.frontend.hop_length", 8); },
         "canary_qwen: stt.frontend.hop_length = 8 is out of range [16, 2147483647]"},
        {"80 mels", [](FixtureSpec& f) { f.set_u32("stt.frontend.num_mels", 80); },
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
        // values that would size, index or assert past reason
        {"width above 2^31", [](FixtureSpec& f) { f.set_u32(E + "d_model", 0xFFFFFFF0u); },
         "canary_qwen: stt.canary_qwen.encoder.d_model = -16 is out of range"},
        {"no decoder layers", [](FixtureSpec& f) { f.set_u32(D + "n_layers", 0); },
         "canary_qwen: stt.canary_qwen.decoder.n_layers = 0 is out of range"},
        {"no encoder heads", [](FixtureSpec& f) { f.set_u32(E + "n_heads", 0); },
         "canary_qwen: stt.canary_qwen.encoder.n_heads = 0 is out of range"},
        {"d_model not a multiple of heads", [](FixtureSpec& f) { f.set_u32(E + "n_heads", 3); },
         "canary_qwen: stt.canary_qwen.encoder.d_model (16) is not a multiple of n_heads (3)"},
        {"even kernel", [](FixtureSpec& f) { f.set_u32(E + "conv_kernel", 4); },
         "canary_qwen: stt.canary_qwen.encoder.conv_kernel (4) must be odd"},
        {"odd head_dim",
         [](FixtureSpec& f) {
             // An odd head_dim alone would fail the product check first. 3 heads * 5 = 15
             // satisfies it, and output_dim follows hidden to 15, which leaves the odd width as
             // the one broken rule.
             f.set_u32(D + "hidden_size", 15).set_u32(D + "n_heads", 3).set_u32(D + "head_dim", 5);
             f.set_u32(P + "output_dim", 15);
         },
         "canary_qwen: stt.canary_qwen.decoder.head_dim (5) must be even"},
        {"zero eps", [](FixtureSpec& f) { f.set_f32(D + "rms_norm_eps", 0.0f); },
         "canary_qwen: stt.canary_qwen.decoder.rms_norm_eps = 0 must be finite and positive"},
        {"infinite eps", [](FixtureSpec& f) { f.set_f32(D + "rms_norm_eps", INFINITY); },
         "canary_qwen: stt.canary_qwen.decoder.rms_norm_eps = inf must be finite and positive"},
        {"NaN theta", [](FixtureSpec& f) { f.set_f32(D + "rope_theta", NAN); },
         "canary_qwen: stt.canary_qwen.decoder.rope_theta = nan must be finite and positive"},
        {"negative theta", [](FixtureSpec& f) { f.set_f32(D + "rope_theta", -1.0f); },
         "canary_qwen: stt.canary_qwen.decoder.rope_theta = -1 must be finite and positive"},
        {"locator past the vocabulary", [](FixtureSpec& f) { f.set_u32(P + "audio_locator_id", 263); },
         "canary_qwen: stt.canary_qwen.perception.audio_locator_id = 263 is out of range [0, 262]"},
        {"more encoder blocks than tensors", [](FixtureSpec& f) { f.set_u32(E + "n_layers", 200); },
         "canary_qwen: missing tensor \"enc.blocks.199.norm_ff1.weight\""},
        {"more decoder layers than tensors", [](FixtureSpec& f) { f.set_u32(D + "n_layers", 1000); },
         "canary_qwen: missing tensor \"dec.blocks.999.norm_attn.weight\""},
        {"no FFT length", [](FixtureSpec& f) { f.set_u32("stt.frontend.n_fft", 0); },
         "canary_qwen: n_fft = 0 is out of range"},
        {"window past the FFT", [](FixtureSpec& f) { f.set_u32("stt.frontend.win_length", 4000); },
         "canary_qwen: win_length = 4000 is out of range [1, 512]"},
        {"sample rate above 2^31", [](FixtureSpec& f) { f.set_u32("stt.frontend.sample_rate", 0x80000000u); },
         "canary_qwen: sample_rate = -2147483648 is out of range"},
        {"filterbank of the wrong size", [](FixtureSpec& f) { f.add_tensor("frontend.mel_filterbank", {10}); },
         "frontend.mel_filterbank"},
        // types and pieces
        {"n_layers as INT32", [](FixtureSpec& f) { f.set_i32(E + "n_layers", 2); },
         "canary_qwen: required KV \"stt.canary_qwen.encoder.n_layers\" missing or wrong type"},
        {"eps as UINT32", [](FixtureSpec& f) { f.set_u32(D + "rms_norm_eps", 1); },
         "canary_qwen: required KV \"stt.canary_qwen.decoder.rms_norm_eps\" missing or wrong type"},
        {"pad_mode missing", [](FixtureSpec& f) { f.remove("stt.frontend.pad_mode"); },
         "canary_qwen: required KV \"stt.frontend.pad_mode\" missing or wrong type"},
        {"tie as UINT32", [](FixtureSpec& f) { f.set_u32(D + "tie_word_embeddings", 1); }, "tie_word_embeddings"},
        {"locator as string", [](FixtureSpec& f) { f.set_str(P + "audio_locator_id", "x"); },
         "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"one piece too many",
         [](FixtureSpec& f) {
             auto v = orvel::test::canary_qwen_fixture_vocab();
             // Appended at the end, so the existing ids stay valid and the count alone is wrong:
             // 264 tokens against a vocab_size of 263.
             v.push_back("extra");
             f.set_arr_str("tokenizer.ggml.tokens", v);
         },
         "canary_qwen: tokenizer vocab (264) != decoder vocab_size (263)"},
        {"no assistant piece",
         [](FixtureSpec& f) {
             auto v = orvel::test::canary_qwen_fixture_vocab();
             // Renamed in place and not removed, which keeps the count at 263 and gets the spec
             // past the size check to the search for chat pieces.
             v[static_cast<size_t>(orvel::test::canary_qwen_fixture_piece("assistant"))] = "assistant!";
             f.set_arr_str("tokenizer.ggml.tokens", v);
         },
         "canary_qwen: chat-template piece \"assistant\" not in tokenizer"},
        {"no BPE encoder", [](FixtureSpec& f) { f.remove("tokenizer.ggml.merges"); },
         "canary_qwen: tokenizer has no BPE encoder"},
        {"Q8_0 convolution",
         [](FixtureSpec& f) { f.add_tensor("enc.blocks.0.conv.depthwise.weight", {32, 1, 16}, GGML_TYPE_Q8_0); },
         "canary_qwen: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch"},
        {"projection too narrow", [](FixtureSpec& f) { f.add_tensor("enc.proj.weight", {16, 8}); },
         "canary_qwen: tensor \"enc.proj.weight\" shape mismatch"},
        {"gate and up of two types", [](FixtureSpec& f) { f.add_tensor("dec.blocks.0.ffn.up.weight", {16, 24}, GGML_TYPE_F16); },
         "canary_qwen: ffn gate/up dtype mismatch at dec layer 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that changes do not add up.
        FixtureSpec f = orvel::test::make_canary_qwen_fixture(CanaryQwenGeometry{});
        c.mutate(f);
        Loaded l;
        LogCapture log;
        EXPECT_EQ(open_spec(l, f), ORVEL_STATUS_GGUF_LOAD_ERROR);
        // A refused load must not hand back a half-built model.
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
    }
}

// The counterpart of the refusals: optional keys, a second integer type and mixed weight types
// that have to load without complaint.
TEST(CanaryQwenLoad, AcceptsWhatTheFormatAllows) {
    struct Case {
        const char* what;
        void (*mutate)(FixtureSpec&);
    };
    // 261 is the id of <|audio|>, so the signed form names the same token as the unsigned key it
    // replaces. With output_dim absent or 0, the decoder's hidden size is used.
    const Case cases[] = {
        {"output_dim absent", [](FixtureSpec& f) { f.remove(P + "output_dim"); }},
        {"output_dim 0", [](FixtureSpec& f) { f.set_u32(P + "output_dim", 0); }},
        {"locator as INT32", [](FixtureSpec& f) { f.set_i32(P + "audio_locator_id", 261); }},
        {"untied flag", [](FixtureSpec& f) { f.set_bool(D + "tie_word_embeddings", false); }},
        {"Q8_0 and BF16 linears",
         [](FixtureSpec& f) {
             // The rows of this tensor are 32 values long, one whole Q8_0 block. The other linears
             // stay F32, so the types may differ from tensor to tensor.
             f.add_tensor("enc.blocks.0.ff1.linear2.weight", {32, 16}, GGML_TYPE_Q8_0);
             f.add_tensor("dec.blocks.0.attn.q.weight", {16, 16}, GGML_TYPE_BF16);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureSpec f = orvel::test::make_canary_qwen_fixture(CanaryQwenGeometry{});
        c.mutate(f);
        Loaded l;
        LogCapture log;
        ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK) << log.joined();
        // In the first two cases 16 is the value filled in from hidden; in the others it was read
        // from the key.
        EXPECT_EQ(l.qm().hparams.output_dim, 16);
        // The fallback has to be silent, as a missing output_dim is a valid file.
        EXPECT_FALSE(log.contains("output_dim"));
    }
}

TEST(CanaryQwenLoad, VariantLimitsAndPrompt) {
    Loaded l;
    CanaryQwenGeometry g;
    // Exactly the two reserves, 32 for the prompt and 256 for generated tokens, so no position is
    // left for audio and the published maximum is 0 ms.
    g.max_positions = 288;
    ASSERT_EQ(open_spec(l, orvel::test::make_canary_qwen_fixture(g)), ORVEL_STATUS_OK);
    // The geometry leaves variant empty, so this is the name used when the file gives none.
    EXPECT_STREQ(orvel_model_variant_string(l.model), "canary-qwen-2.5b");
    orvel_capabilities caps;
    orvel_capabilities_init(&caps);
    ASSERT_EQ(orvel_model_get_capabilities(l.model, &caps), ORVEL_STATUS_OK);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_FALSE(caps.translate);
    const auto& lim = l.qm().limits;
    EXPECT_TRUE(lim.ctx_limited);
    EXPECT_EQ(lim.max_ctx, 288);
    EXPECT_EQ(lim.prompt_reserve, 32);
    EXPECT_EQ(lim.gen_reserve, 256);
    // One audio token covers 8 frames of 160 samples: 1280 / 16000 s = 80 ms.
    EXPECT_DOUBLE_EQ(lim.ms_per_token, 80.0);
    // Keys and values (2), one key/value head, a width of 8 and one layer: 16 elements per
    // position.
    EXPECT_EQ(lim.kv_elems_per_pos, 2 * 1 * 8 * 1);

    orvel::canary_qwen::CanaryQwenHParams hp = l.qm().hparams;
    // One position above the reserves leaves room for a single audio token, 80 ms.
    hp.max_position_embeddings = 289;
    EXPECT_EQ(orvel::canary_qwen::canary_qwen_max_audio_ms(hp), 80);
    hp.max_position_embeddings = 40960;
    // 40672 tokens of 80 ms make 3253760 ms. The product before the division is about 5.2e10,
    // beyond 32 bits, so the expression starts from an int64_t.
    EXPECT_EQ(orvel::canary_qwen::canary_qwen_max_audio_ms(hp), int64_t{8} * (40960 - 288) * 160 * 1000 / 16000);

    // The prompt's pieces: <|im_start|> "user\nTranscribe the following: " and
    // <|im_end|> "\n" <|im_start|> "assistant\n", spelt through the encoder.
    const auto& m = l.qm();
    ASSERT_FALSE(m.prompt_prefix.empty());
    EXPECT_EQ(m.prompt_prefix.front(), orvel::test::canary_qwen_fixture_piece("<|im_start|>"));
    EXPECT_EQ(m.tok.decode(m.prompt_prefix.data() + 1, static_cast<int32_t>(m.prompt_prefix.size()) - 1),
              "user\nTranscribe the following: ");
    // The vocabulary also holds "user", but the encoder reaches a longer piece through merges
    // alone, and "u s" is the one merge there is. Getting "us" here shows that the merge was
    // applied.
    EXPECT_EQ(m.prompt_prefix[1], orvel::test::canary_qwen_fixture_piece("us"));
    ASSERT_GE(m.prompt_suffix.size(), 3u);
    EXPECT_EQ(m.prompt_suffix[0], orvel::test::canary_qwen_fixture_piece("<|im_end|>"));
    // Byte characters come first in the vocabulary in byte order, so a newline has the id 0x0A.
    EXPECT_EQ(m.prompt_suffix[1], 0x0A);
    EXPECT_EQ(m.prompt_suffix[2], orvel::test::canary_qwen_fixture_piece("<|im_start|>"));
    EXPECT_EQ(m.tok.decode(m.prompt_suffix.data() + 3, static_cast<int32_t>(m.prompt_suffix.size()) - 3),
              "assistant\n");
}

// The weights live in a backend buffer, so they are copied to host memory as floats before being
// compared.
std::vector<float> host_f32(const ggml_tensor* t) { return orvel::load_common::read_backend_f32(t); }

// At inference, batch normalisation is (x - mean) / sqrt(var + eps) * weight + bias, which is a
// plain x * scale + shift. With weight 2, variance 4, mean 3 and bias 1, and eps ignored, scale is
// 2 / 2 = 1 and shift is 1 - 3 * 1 = -2. The test recomputes both in double from the spec's
// tensors.
TEST(CanaryQwenLoad, FoldsBatchNorm) {
    Loaded l;
    ASSERT_EQ(open_spec(l, orvel::test::make_canary_qwen_fixture(CanaryQwenGeometry{})), ORVEL_STATUS_OK);
    // Both encoder blocks of the default geometry.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto& b = l.qm().weights.enc_blocks[static_cast<size_t>(i)];
        ASSERT_NE(b.bn_fused_scale, nullptr);
        const std::string p = "enc.blocks." + std::to_string(i) + ".conv.bn.";
        const auto& gm = l.spec.tensor(p + "weight").values;
        const auto& bt = l.spec.tensor(p + "bias").values;
        const auto& mu = l.spec.tensor(p + "running_mean").values;
        const auto& var = l.spec.tensor(p + "running_var").values;
        const auto scale = host_f32(b.bn_fused_scale), shift = host_f32(b.bn_fused_shift);
        ASSERT_EQ(scale.size(), gm.size());
        for (size_t c = 0; c < gm.size(); ++c) {
            const double s = gm[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
            // The relative part follows the size of the scale; the small constant keeps the check
            // meaningful for a scale near zero.
            EXPECT_NEAR(scale[c], s, 1e-6 * std::abs(s) + 1e-7);
            EXPECT_NEAR(shift[c], bt[c] - mu[c] * s, 1e-6);
        }
    }
}

// Loads the same file twice, once planned for the CPU and once as if for a GPU-class backend. The
// blocks' convolutions are widened to F32 both times, while BF16 linears are widened for the CPU
// plan and kept otherwise.
TEST(CanaryQwenLoad, PromotesConvolutionsAndBf16Linears) {
    CanaryQwenGeometry g;
    g.conv_type = GGML_TYPE_F16;
    g.matrix_type = GGML_TYPE_BF16;
    for (bool other_kind : {false, true}) {
        SCOPED_TRACE(other_kind ? "a GPU-class plan" : "the CPU");
        // Changes the backend kind that the loader sees. No session is opened afterwards, so the
        // weights are inspected and no graph is run on them.
        if (other_kind) orvel::testing::set_backend_kind_override(orvel::BackendKind::Metal);
        Loaded l;
        LogCapture log;
        const orvel_status st = open_spec(l, orvel::test::make_canary_qwen_fixture(g), ORVEL_PRECISION_AUTO, 0, true);
        // Cleared before the status is asserted; a failed ASSERT returns at once and would leave
        // the override in place for later tests.
        orvel::testing::clear_backend_kind_override();
        ASSERT_EQ(st, ORVEL_STATUS_OK) << log.joined();
        const auto& w = l.qm().weights;
        for (const auto& b : w.enc_blocks) {
            for (const ggml_tensor* t : {b.pointwise1_w, b.depthwise_w, b.pointwise2_w}) {
                EXPECT_EQ(t->type, GGML_TYPE_F32) << ggml_get_name(t);
                // The lookup by name relies on a promoted tensor keeping the name it had in the
                // file.
                const auto& want = l.spec.tensor(ggml_get_name(t)).values;
                // Every F16 value has an exact F32 form, so the comparison needs no tolerance.
                EXPECT_EQ(host_f32(t), want) << ggml_get_name(t);
            }
        }
        // Three convolutions in each of the two blocks make 6.
        EXPECT_TRUE(log.contains("canary_qwen: promoted 6 F16 conv weights to F32")) << log.joined();
        // The pre-encode's convolutions are not the blocks'.
        EXPECT_EQ(w.pre_conv3_w->type, GGML_TYPE_F16);
        const ggml_type lin = other_kind ? GGML_TYPE_BF16 : GGML_TYPE_F32;
        EXPECT_EQ(w.token_embd->type, lin);
        EXPECT_EQ(w.pre_out_w->type, lin);
        // Taken from the second block, so that a promotion which stopped after the first would
        // show.
        EXPECT_EQ(w.enc_blocks[1].linear_pos_w->type, lin);
        EXPECT_EQ(w.proj_w->type, lin);
        EXPECT_EQ(w.dec_blocks[0].down->type, lin);
        EXPECT_EQ(w.dec_blocks[0].gate_up->type, lin);
        // 1 + 9 per block + projection + embedding + 7 per layer
        EXPECT_EQ(log.contains("canary_qwen: promoted 28 BF16 linear weights to F32 for CPU backend"), !other_kind)
            << log.joined();
        // With two blocks and one decoder layer the sum is 1 + 18 + 1 + 1 + 7 = 28. The seven of a
        // layer are q, k, v, o, gate, up and down; the packed gate_up is not counted again.
        if (!other_kind) {
            EXPECT_EQ(host_f32(w.dec_blocks[0].q), l.spec.tensor("dec.blocks.0.attn.q.weight").values);
        }
    }
}

TEST(CanaryQwenLoad, F32ConvolutionsAreLeftAlone) {
    Loaded l;
    // Opened before the load, because the message to rule out would be logged while loading.
    LogCapture log;
    ASSERT_EQ(open_spec(l, orvel::test::make_canary_qwen_fixture(CanaryQwenGeometry{})), ORVEL_STATUS_OK);
    EXPECT_FALSE(log.contains("promoted")) << log.joined();
}

// The packed gate/up product equals the two separate products.
TEST(CanaryQwenLoad, PackedGateUpHoldsGateThenUp) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        CanaryQwenGeometry g;
        g.matrix_type = type;
        // Row lengths are multiples of 32 so that the Q8_0 round is valid, and 4 heads * 8 = 32
        // keeps the head product equal to hidden.
        g.hidden = 32;
        g.dec_heads = 4;
        g.head_dim = 8;
        g.intermediate = 32;
        g.enc_d = 32;
        g.enc_ff = 32;
        Loaded l;
        ASSERT_EQ(open_spec(l, orvel::test::make_canary_qwen_fixture(g), ORVEL_PRECISION_AUTO, 0, true),
                  ORVEL_STATUS_OK);
        const auto& b = l.qm().weights.dec_blocks[0];
        ASSERT_NE(b.gate_up, nullptr);
        EXPECT_EQ(b.gate_up->type, type);
        EXPECT_EQ(b.gate_up->ne[0], 32);
        // The packing runs along the second dimension: 32 gate rows followed by 32 up rows, with
        // the input width unchanged.
        EXPECT_EQ(b.gate_up->ne[1], 64);
        // Compared as raw bytes, which works for quantised types too, as rows are stored one after
        // another. In Q8_0 a row of 32 values is one block of 34 bytes, so gate takes 1088 bytes
        // and the packed tensor 2176.
        std::vector<uint8_t> packed(ggml_nbytes(b.gate_up)), gate(ggml_nbytes(b.gate)), up(ggml_nbytes(b.up));
        ggml_backend_tensor_get(b.gate_up, packed.data(), 0, packed.size());
        ggml_backend_tensor_get(b.gate, gate.data(), 0, gate.size());
        ggml_backend_tensor_get(b.up, up.data(), 0, up.size());
        // Must hold before the comparisons below, because this form of std::equal does not check
        // the length of its second range.
        ASSERT_EQ(packed.size(), gate.size() + up.size());
        EXPECT_TRUE(std::equal(gate.begin(), gate.end(), packed.begin()));
        EXPECT_TRUE(std::equal(up.begin(), up.end(), packed.begin() + static_cast<std::ptrdiff_t>(gate.size())));
    }
}

TEST(CanaryQwenSessionInit, ContextFlashAndCache) {
    Loaded l;
    ASSERT_EQ(open_spec(l, orvel::test::make_canary_qwen_fixture(CanaryQwenGeometry{}), ORVEL_PRECISION_F32, 700),
              ORVEL_STATUS_OK);
    // The request for 700 is kept as the session's limit, while the cache starts at 2048 positions
    // regardless.
    EXPECT_EQ(l.qs().n_ctx, 700);
    EXPECT_FALSE(l.qs().enc_flash);
    EXPECT_TRUE(l.qs().dec_flash);
    EXPECT_EQ(l.qs().kv.n_ctx, 2048);
    ASSERT_NE(l.qs().kv.k, nullptr);
    // Follows from the F32 precision asked for when the session was opened.
    EXPECT_EQ(l.qs().kv.k->type, GGML_TYPE_F32);
    // Counts the key tensor alone: 2048 positions, one head, width 8 and one layer make 16384
    // elements.
    EXPECT_EQ(ggml_nelements(l.qs().kv.k), int64_t{2048} * 1 * 8 * 1);

    // A record of the oldest layout (16 bytes) carries no context request.
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_ctx = 500;
    // Lowered after init has filled the record. A session must not read fields past the stated
    // size, so the 500 written above is ignored.
    sp.struct_size = 16;
    orvel_session* s16 = nullptr;
    ASSERT_EQ(orvel_session_init(l.model, &sp, &s16), ORVEL_STATUS_OK);
    EXPECT_EQ(static_cast<CanaryQwenSession*>(s16)->n_ctx, 0);
    // Without the F32 request of the first session, the cache takes F16.
    EXPECT_EQ(static_cast<CanaryQwenSession*>(s16)->kv.k->type, GGML_TYPE_F16);
    orvel_session_free(s16);

    // ORVEL_FORCE_FLASH turns the encoder's flash attention on.
    setenv("ORVEL_FORCE_FLASH", "1", 1);
    orvel_session* forced = nullptr;
    const orvel_status fst = orvel_session_init(l.model, nullptr, &forced);
    // Unset before the assert, so that a failure here does not change the sessions of later tests.
    // The variable is present during this one call, which shows that it is read at session
    // creation and not at load.
    unsetenv("ORVEL_FORCE_FLASH");
    ASSERT_EQ(fst, ORVEL_STATUS_OK);
    EXPECT_TRUE(static_cast<CanaryQwenSession*>(forced)->enc_flash);
    // The decoder uses flash attention by default, and forcing it changes nothing there.
    EXPECT_TRUE(static_cast<CanaryQwenSession*>(forced)->dec_flash);
    orvel_session_free(forced);

    // A model of another family is refused.
    const orvel::Arch* other = l.model->arch;
    // A null arch is the simplest value that differs from this family's. init_context is called
    // directly, so its own check is the one under test.
    l.model->arch = nullptr;
    orvel_session* s = nullptr;
    EXPECT_EQ(orvel::canary_qwen::init_context(l.model, nullptr, &s), ORVEL_STATUS_INVALID_ARGUMENT);
    // Put back before l is torn down. The check above is an EXPECT, which carries on after a
    // failure, so this line is reached either way.
    l.model->arch = other;
}

} // namespace
