// Loading Qwen3-ASR models: the metadata refusals with their messages, the
// weight catalogue, the chat pieces and tokenizer copies, front-end override
// tables, capabilities and context limits, and session creation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/model.h"
#include "ggml-backend.h"
#include "models/qwen3_asr/encoder.h"
#include "models/qwen3_asr/model.h"
#include "qwen3_asr_fixture.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::qwen3_asr::QwenAsrModel;
using orvel::qwen3_asr::QwenAsrSession;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::make_qwen3_asr_fixture;
using orvel::test::QwenAsrGeometry;
using orvel::test::TempDir;

// Both prefixes live at namespace scope because the lambdas in the case tables use them without
// capturing. A local string would need a capture, and a lambda that captures does not convert to
// the plain function pointer these tables store.
const std::string E = "stt.qwen3_asr.encoder.";
const std::string D = "stt.qwen3_asr.decoder.";

orvel_status load(const FixtureSpec& f, const TempDir& dir, orvel_model** out) {
    return orvel::test::load_fixture(f, dir, out);
}

// One refusal case: `mutate` spoils a fixture that would otherwise load, `what` labels the case in
// a failure, and `msg` is the text the refusal is checked against. Since `mutate` is a bare
// function pointer, the lambdas carry no state and write their values as literals.
struct Mutation {
    const char* what;
    void (*mutate)(FixtureSpec&);
    const char* msg;
};

void expect_refused(const FixtureSpec& f, const char* what, const char* msg) {
    orvel::test::expect_load_refused(f, what, msg);
}

TEST(QwenAsrHParams, MutationsAreRefusedWithTheirMessage) {
    // The default fixture has a 16-wide decoder, 16 mel bins, 265 vocabulary rows and rotary
    // sections that add up to 4, half of a head size of 8. The expected messages quote these
    // numbers, so a change to the fixture's defaults has to be carried into this table. A case
    // that sets two keys often does so to satisfy an earlier check and reach the one it is named
    // after.
    const Mutation cases[] = {
        {"encoder d_model 0", [](FixtureSpec& f) { f.set_u32(E + "d_model", 0); },
         "qwen3_asr: encoder hparams must be positive"},
        {"encoder d_model 18, 4 heads",
         [](FixtureSpec& f) { f.set_u32(E + "d_model", 18).set_u32(E + "n_heads", 4); },
         "qwen3_asr: encoder d_model (18) not divisible by n_heads (4)"},
        {"decoder n_kv_heads 0", [](FixtureSpec& f) { f.set_u32(D + "n_kv_heads", 0); },
         "qwen3_asr: decoder hparams must be positive"},
        {"3 heads over 2 kv heads", [](FixtureSpec& f) { f.set_u32(D + "n_heads", 3).set_u32(D + "n_kv_heads", 2); },
         "qwen3_asr: n_heads (3) not divisible by n_kv_heads (2)"},
        {"hidden_act gelu", [](FixtureSpec& f) { f.set_str(D + "hidden_act", "gelu"); },
         "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"encoder activation relu", [](FixtureSpec& f) { f.set_str(E + "activation", "relu"); },
         "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
        {"frontend fbank", [](FixtureSpec& f) { f.set_str("stt.frontend.type", "fbank"); },
         "qwen3_asr: unsupported frontend type \"fbank\""},
        {"tie false", [](FixtureSpec& f) { f.set_bool(D + "tie_word_embeddings", false); },
         "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)"},
        {"sections 5 of 4", [](FixtureSpec& f) { f.set_u32(D + "rope_mrope_section_t", 3); },
         "qwen3_asr: mrope_section t+h+w (5) != head_dim/2 (4); single-modality RoPE reduction no longer valid"},
        {"interleaved false", [](FixtureSpec& f) { f.set_bool(D + "rope_mrope_interleaved", false); },
         "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
         "MRoPE layout"},
        {"output_dim 12", [](FixtureSpec& f) { f.set_u32(E + "output_dim", 12); },
         "qwen3_asr: enc_output_dim (12) != dec_hidden (16); audio injection requires matching dims"},
        {"chunk_length a string", [](FixtureSpec& f) { f.set_str("stt.frontend.chunk_length", "30"); },
         "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
        {"n_layers as INT32", [](FixtureSpec& f) { f.set_i32(E + "n_layers", 2); },
         "qwen3_asr: required KV \"stt.qwen3_asr.encoder.n_layers\" missing or wrong type"},
        {"tie as UINT32", [](FixtureSpec& f) { f.set_u32(D + "tie_word_embeddings", 1); },
         "qwen3_asr: optional KV \"stt.qwen3_asr.decoder.tie_word_embeddings\" has wrong type"},
        // bounds the checks above let through
        {"encoder n_layers 5000", [](FixtureSpec& f) { f.set_u32(E + "n_layers", 5000); },
         "qwen3_asr: stt.qwen3_asr.encoder.n_layers = 5000 is out of range [1, 128]"},
        {"encoder d_model 70000", [](FixtureSpec& f) { f.set_u32(E + "d_model", 70000); },
         "qwen3_asr: stt.qwen3_asr.encoder.d_model = 70000 is out of range [1, 65536]"},
        {"decoder n_heads x head_dim past 65536",
         [](FixtureSpec& f) {
             // The sections must still add up to half the head size, or the MRoPE check would
             // answer instead. With head_dim 16 that half is 8: 6 here plus the 2 that the other
             // two sections keep from the fixture. The product 8192 * 16 = 131072 is then what
             // gets refused.
             f.set_u32(D + "n_heads", 8192).set_u32(D + "head_dim", 16).set_u32(D + "rope_mrope_section_t", 6);
         },
         "qwen3_asr: stt.qwen3_asr.decoder.n_heads * head_dim = 131072 is out of range [1, 65536]"},
        {"n_window 0", [](FixtureSpec& f) { f.set_u32(E + "n_window", 0); },
         "qwen3_asr: stt.qwen3_asr.encoder.n_window = 0 is out of range [1, 4096]"},
        {"n_window huge", [](FixtureSpec& f) { f.set_u32(E + "n_window", 0x7fffffff); },
         "qwen3_asr: stt.qwen3_asr.encoder.n_window = 2147483647 is out of range [1, 4096]"},
        {"audio id past the vocabulary", [](FixtureSpec& f) { f.set_u32("stt.qwen3_asr.audio_token_id", 265); },
         "qwen3_asr: stt.qwen3_asr.audio_token_id = 265 is out of range [0, 264]"},
        {"audio start id past the vocabulary",
         [](FixtureSpec& f) { f.set_u32("stt.qwen3_asr.audio_start_token_id", 1u << 31); },
         "qwen3_asr: stt.qwen3_asr.audio_start_token_id = -2147483648 is out of range [0, 264]"},
        {"odd head_dim",
         [](FixtureSpec& f) {
             // Half of 7 is 3 in integer division, and a first section of 1 plus the other two's 2
             // is also 3. The section sum therefore agrees, which leaves the odd head size as the
             // one thing to refuse.
             f.set_u32(D + "head_dim", 7).set_u32(D + "rope_mrope_section_t", 1);
         },
         "qwen3_asr: decoder head_dim (7) must be even"},
        {"encoder d_model 2", [](FixtureSpec& f) { f.set_u32(E + "d_model", 2).set_u32(E + "n_heads", 1); },
         "qwen3_asr: encoder d_model (2) is too small for the position table"},
        {"num_mel_bins differs", [](FixtureSpec& f) { f.set_u32(E + "num_mel_bins", 20); },
         "qwen3_asr: encoder num_mel_bins (20) != frontend num_mels (16)"},
        {"max_position_embeddings huge",
         [](FixtureSpec& f) { f.set_u32(D + "max_position_embeddings", 1u << 30); },
         "qwen3_asr: stt.qwen3_asr.decoder.max_position_embeddings = 1073741824 is out of range"},
        // floats the graphs use: ggml's RMS norm asserts on a negative or NaN epsilon
        {"rms_norm_eps -1", [](FixtureSpec& f) { f.set_f32(D + "rms_norm_eps", -1.0f); },
         "qwen3_asr: stt.qwen3_asr.decoder.rms_norm_eps = -1 is out of range [0, 1]"},
        {"rms_norm_eps NaN", [](FixtureSpec& f) { f.set_f32(D + "rms_norm_eps", std::nanf("")); },
         "qwen3_asr: stt.qwen3_asr.decoder.rms_norm_eps = nan is out of range"},
        {"rope_theta 0", [](FixtureSpec& f) { f.set_f32(D + "rope_theta", 0.0f); },
         "qwen3_asr: stt.qwen3_asr.decoder.rope_theta = 0 is out of range"},
        {"rope_theta inf", [](FixtureSpec& f) { f.set_f32(D + "rope_theta", INFINITY); },
         "qwen3_asr: stt.qwen3_asr.decoder.rope_theta = inf is out of range"},
        {"hop_length 8", [](FixtureSpec& f) { f.set_u32("stt.frontend.hop_length", 8); },
         "qwen3_asr: stt.frontend.hop_length = 8 is out of range [16, 2147483647]"},
        // the front-end configuration, before the override tables and the build
        {"hop_length 0", [](FixtureSpec& f) { f.set_u32("stt.frontend.hop_length", 0); }, "qwen3_asr: hop_length = 0"},
        {"win_length past n_fft with an override window",
         [](FixtureSpec& f) {
             // 1 << 20 is the 1048576 quoted in the message.
             f.set_u32("stt.frontend.win_length", 1 << 20);
             // A window of 4 elements is wrong as well, and would draw the message about the
             // tensor's element count if it were looked at first. Expecting the win_length message
             // pins the order: configuration first, override tables after it.
             f.add_tensor("frontend.window", {4});
         },
         "qwen3_asr: win_length = 1048576"},
        // weights
        {"missing tensor", [](FixtureSpec& f) { f.remove_tensor("enc.proj2.bias"); },
         "qwen3_asr: missing tensor \"enc.proj2.bias\""},
        {"stem projection shape",
         [](FixtureSpec& f) { f.remove_tensor("enc.conv_out.weight").add_tensor("enc.conv_out.weight", {12, 16}); },
         "qwen3_asr: tensor \"enc.conv_out.weight\" shape mismatch: expected ne[0]=8, got 12"},
        {"encoder layers past the tensors", [](FixtureSpec& f) { f.set_u32(E + "n_layers", 3); },
         "qwen3_asr: missing tensor \"enc.blocks.2.norm_attn.weight\""},
        {"decoder layers past the tensors", [](FixtureSpec& f) { f.set_u32(D + "n_layers", 1000); },
         "qwen3_asr: missing tensor \"dec.blocks.999.norm_attn.weight\""},
        {"embedding width",
         [](FixtureSpec& f) {
             // ggml lists the row length first, so {8, 265} means 265 rows of 8 values. The row
             // count is right and just the width disagrees with the decoder's 16.
             f.remove_tensor("dec.token_embd.weight").add_tensor("dec.token_embd.weight", {8, 265});
         },
         "qwen3_asr: dec.token_embd.weight ne[0]=8, expected 16"},
        {"embedding rows",
         [](FixtureSpec& f) {
             // One row short of the 265 pieces, with the width left correct, so that the second
             // dimension is the one reported.
             f.remove_tensor("dec.token_embd.weight").add_tensor("dec.token_embd.weight", {16, 264});
         },
         "qwen3_asr: dec.token_embd.weight ne[1]=264, expected 265"},
        {"embedding of rank 3",
         [](FixtureSpec& f) {
             // The first two dimensions are the expected ones. Checks on ne[0] and ne[1] alone
             // would accept this tensor, so the rank needs a check of its own.
             f.remove_tensor("dec.token_embd.weight").add_tensor("dec.token_embd.weight", {16, 265, 2});
         },
         "qwen3_asr: dec.token_embd.weight must have two dimensions"},
        {"embedding missing", [](FixtureSpec& f) { f.remove_tensor("dec.token_embd.weight"); },
         "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
        // tokenizer and chat pieces
        {"vocabulary size differs", [](FixtureSpec& f) { f.set_u32(D + "vocab_size", 266); },
         "qwen3_asr: tokenizer vocab (265) != decoder vocab_size (266)"},
        {"no eos", [](FixtureSpec& f) { f.remove("tokenizer.ggml.eos_token_id"); },
         "qwen3_asr: GGUF tokenizer has no eos_token_id"},
        {"override window of the wrong length", [](FixtureSpec& f) { f.add_tensor("frontend.window", {10}); },
         "qwen3_asr: tensor \"frontend.window\" has 10 elements, expected 400"},
    };
    for (const Mutation& c : cases) {
        // A fresh fixture per case keeps one mutation from leaking into the next, where it could
        // trigger a different refusal first.
        FixtureSpec f = make_qwen3_asr_fixture(QwenAsrGeometry{});
        c.mutate(f);
        expect_refused(f, c.what, c.msg);
    }
}

// The chat pieces are looked up before any hyper-parameter is read.
TEST(QwenAsrLoad, MissingNewlinePieceFailsFirst) {
    FixtureSpec f = make_qwen3_asr_fixture(QwenAsrGeometry{});
    auto vocab = orvel::test::qwen3_asr_fixture_vocab();
    // Id 10 is where the fixture keeps the newline piece. Overwriting it in place, rather than
    // erasing it, leaves the vocabulary at the same length and the other ids where they were, so
    // the lookup by text is what fails.
    vocab[10] = "zz";
    // The INT32 layer count is a second fault planted on purpose. By itself it gives the "required
    // KV" refusal seen in the table above, so the absence of that message below shows that loading
    // stopped at the chat pieces.
    f.set_arr_str("tokenizer.ggml.tokens", vocab).set_i32(E + "n_layers", 2);
    TempDir dir;
    LogCapture log;
    orvel_model* m = nullptr;
    EXPECT_EQ(load(f, dir, &m), ORVEL_STATUS_GGUF_LOAD_ERROR);
    // The bytes C4 8A are UTF-8 for U+010A, the character that byte-level BPE vocabularies use to
    // write a newline.
    EXPECT_TRUE(log.contains("qwen3_asr: chat-template piece \"\xC4\x8A\" not in tokenizer")) << log.joined();
    EXPECT_FALSE(log.contains("required KV")) << log.joined();
}

TEST(QwenAsrWeights, GateAndUpOfDifferentTypesAreRefused) {
    QwenAsrGeometry g;
    // Q4_K packs values in blocks of 256, and ggml needs a whole number of blocks in a row. The
    // fixture's 16-wide rows could not hold that type, so the decoder is widened first and the
    // tensors below follow with ne[0] = 256.
    g.hidden = 256;
    FixtureSpec f = make_qwen3_asr_fixture(g);
    f.remove_tensor("dec.blocks.0.ffn.gate.weight").add_tensor("dec.blocks.0.ffn.gate.weight", {256, 24}, GGML_TYPE_Q4_K);
    f.remove_tensor("dec.blocks.0.ffn.up.weight").add_tensor("dec.blocks.0.ffn.up.weight", {256, 24}, GGML_TYPE_Q8_0);
    // 12 and 8 are ggml's type numbers for Q4_K and Q8_0, gate first. Both shapes are correct, so
    // the types alone cause the refusal: the two matrices are joined into one tensor, and a tensor
    // has a single type.
    expect_refused(f, "Q4_K gate, Q8_0 up", "qwen3_asr: ffn gate/up dtype mismatch at layer 0 (12 vs 8)");
}

TEST(QwenAsrLoad, LoadsWithItsPiecesCopiesAndPackedWeights) {
    // `hidden` is applied to the geometry before the fixture is built, while `mutate` works on the
    // finished fixture. A case that swaps in quantised tensors therefore has to ask for the
    // matching width here too.
    struct Case {
        const char* what;
        void (*mutate)(FixtureSpec&);
        int32_t hidden;
        const char* variant;
    };
    // With the two flags removed the model must load just as the defaults do: they are optional,
    // and absence counts as true. The refusal table covers the other outcomes, an explicit false
    // and a wrong type.
    const Case cases[] = {
        {"defaults", [](FixtureSpec&) {}, 16, "qwen3-asr"},
        {"tie and interleave absent",
         [](FixtureSpec& f) { f.remove(D + "tie_word_embeddings").remove(D + "rope_mrope_interleaved"); }, 16,
         "qwen3-asr"},
        {"quantised embedding, Q8_0 gate and up",
         [](FixtureSpec& f) {
             // 256 values make one Q4_K block per row, which is why this case runs with a hidden
             // size of 256.
             f.remove_tensor("dec.token_embd.weight").add_tensor("dec.token_embd.weight", {256, 265}, GGML_TYPE_Q4_K);
             // Gate and up change together. Converting one of them alone would meet the dtype
             // mismatch tested above.
             f.remove_tensor("dec.blocks.0.ffn.gate.weight")
                 .add_tensor("dec.blocks.0.ffn.gate.weight", {256, 24}, GGML_TYPE_Q8_0);
             f.remove_tensor("dec.blocks.0.ffn.up.weight")
                 .add_tensor("dec.blocks.0.ffn.up.weight", {256, 24}, GGML_TYPE_Q8_0);
         },
         256, "qwen3-asr"},
        {"override tables of the right size, a variant",
         [](FixtureSpec& f) {
             // 201 is 400 / 2 + 1, the number of frequency bins in the one-sided spectrum of a
             // 400-point transform, and 16 is the number of mel bins.
             f.add_tensor("frontend.mel_filterbank", {201, 16}, GGML_TYPE_F32, 0.01f);
             // 400 elements is the length that the refusal table's last case asks for when it
             // offers 10.
             f.add_tensor("frontend.window", {400});
             f.set_str("stt.variant", "qwen3-asr-tiny");
         },
         16, "qwen3-asr-tiny"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QwenAsrGeometry g;
        g.hidden = c.hidden;
        FixtureSpec f = make_qwen3_asr_fixture(g);
        c.mutate(f);
        TempDir dir;
        LogCapture log;
        orvel_model* m = nullptr;
        ASSERT_EQ(load(f, dir, &m), ORVEL_STATUS_OK) << log.joined();
        // The downcast is valid because the load has just succeeded on a fixture of this family;
        // the status check has to stay ahead of it.
        auto& qm = *static_cast<QwenAsrModel*>(m);
        EXPECT_STREQ(orvel_model_variant_string(m), c.variant);
        EXPECT_EQ(qm.chat.im_start, orvel::test::qwen3_asr_fixture_piece("<|im_start|>"));
        EXPECT_EQ(qm.chat.im_end, orvel::test::qwen3_asr_fixture_piece("<|im_end|>"));
        EXPECT_EQ(qm.chat.newline, 10);
        EXPECT_EQ(qm.chat.assistant, orvel::test::qwen3_asr_fixture_piece("assistant"));
        // The end of stream comes from the tokenizer's metadata and is a different piece from the
        // <|im_end|> that closes a chat turn. Mixing them up would make decoding stop at the wrong
        // token.
        EXPECT_EQ(qm.hparams.eos_token_id, orvel::test::qwen3_asr_fixture_piece("<|endoftext|>"));
        EXPECT_EQ(qm.hparams.n_vocab_pieces, 265);
        // This also holds for the case that removed the key, which makes it the check on the
        // default value.
        EXPECT_TRUE(qm.hparams.dec_tie_word_embeddings);
        ASSERT_NE(qm.frontend, nullptr);
        // The packed gate/up holds the gate's bytes, then the up's.
        const auto& b = qm.weights.dec_blocks[0];
        // An ASSERT rather than an EXPECT, since the lines below read through the pointer.
        ASSERT_NE(b.gate_up, nullptr);
        EXPECT_EQ(b.gate_up->type, b.gate->type);
        EXPECT_EQ(b.gate_up->ne[0], c.hidden);
        // 24 gate rows plus 24 up rows. The width stays the hidden size, because the matrices are
        // stacked along the second dimension.
        EXPECT_EQ(b.gate_up->ne[1], 48);
        // ggml_nbytes gives the stored size, which for quantised types is not elements times a
        // fixed width. In the Q8_0 case a row of 256 values is 8 blocks of 34 bytes, or 272; 24
        // rows take 6528 bytes and the packed tensor 13056.
        std::vector<uint8_t> packed(ggml_nbytes(b.gate_up)), gate(ggml_nbytes(b.gate)), up(ggml_nbytes(b.up));
        // The bytes are fetched through the backend because a tensor's data pointer need not be
        // readable from the host.
        ggml_backend_tensor_get(b.gate_up, packed.data(), 0, packed.size());
        ggml_backend_tensor_get(b.gate, gate.data(), 0, gate.size());
        ggml_backend_tensor_get(b.up, up.data(), 0, up.size());
        // This must hold before the comparisons: std::equal takes the length from its first range,
        // so a shorter packed buffer would be read past its end.
        ASSERT_EQ(packed.size(), gate.size() + up.size());
        EXPECT_TRUE(std::equal(gate.begin(), gate.end(), packed.begin()));
        // The second half starts right after the gate's bytes. A swapped order would pass the size
        // check and be caught here, and in use it would exchange the gate with the values it
        // gates.
        EXPECT_TRUE(std::equal(up.begin(), up.end(), packed.begin() + static_cast<std::ptrdiff_t>(gate.size())));

        orvel_capabilities caps;
        orvel_capabilities_init(&caps);
        ASSERT_EQ(orvel_model_get_capabilities(m, &caps), ORVEL_STATUS_OK);
        EXPECT_EQ(caps.sample_rate, 16000);
        EXPECT_EQ(caps.max_timestamp_kind, 0);
        EXPECT_FALSE(caps.translate);
        EXPECT_FALSE(caps.streaming);
        EXPECT_TRUE(orvel_model_supports(m, 3));
        orvel_model_free(m);
    }
}

// The published longest audio really fits: its rows (front-end frames, then
// chunks) stay within P - 304, and one chunk more goes past.
TEST(QwenAsrLoad, LongestAudioFitsTheContext) {
    // `positions` is the decoder's context P and `n_window` half a chunk in frames. Taking 304
    // from P, 48 for the prompt and 256 for generation, leaves the rows that audio may fill;
    // `max_ms` is the longest clip that stays within them.
    struct Case {
        int32_t positions;
        int32_t n_window;
        int64_t max_ms;
    };
    // 20 rows: 6 chunks of 20 frames (3 rows each) and 16 frames (2 rows);
    // 7 rows of 13-row chunks: 56 frames.
    const Case cases[] = {{324, 10, 1359}, {311, 50, 559}, {305, 10, 79}, {304, 10, 0}, {1, 10, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.positions);
        QwenAsrGeometry g;
        g.max_positions = c.positions;
        g.n_window = c.n_window;
        TempDir dir;
        LogCapture log;
        orvel_model* m = nullptr;
        ASSERT_EQ(load(make_qwen3_asr_fixture(g), dir, &m), ORVEL_STATUS_OK) << log.joined();
        auto& qm = *static_cast<QwenAsrModel*>(m);
        EXPECT_EQ(qm.caps.max_audio_ms, c.max_ms);
        EXPECT_TRUE(qm.limits.ctx_limited);
        EXPECT_EQ(qm.limits.max_ctx, c.positions);
        EXPECT_EQ(qm.limits.prompt_reserve, 48);
        EXPECT_EQ(qm.limits.gen_reserve, 256);
        // A chunk is twice the window, so 20 or 100 frames here.
        const int32_t W = 2 * c.n_window;
        // The average is taken over a whole chunk, whose row count is rounded up. 20 frames give 3
        // rows, so a row stands for 200 / 3, about 66.7 ms, and not for the 80 ms that 8 full
        // frames would cover.
        EXPECT_DOUBLE_EQ(qm.limits.ms_per_token, W * 10.0 / orvel::test::qwen3_asr_fixture_aftercnn(W));
        // The leading 2 counts keys and values; the session test further down finds 8 elements per
        // position in the key tensor alone.
        EXPECT_EQ(qm.limits.kv_elems_per_pos, 2 * 1 * 8 * 1);
        // With a limit of 0 there is no clip to measure, so those contexts go straight to the
        // session check.
        if (c.max_ms > 0) {
            // 16 samples per millisecond at 16 kHz, so 1359 ms become 21744 samples.
            const uint64_t n = static_cast<uint64_t>(c.max_ms) * 16;
            const int32_t frames = qm.frontend->n_frames_for(n);
            const auto fit = orvel::qwen3_asr::compute_encoder_timing(frames, qm.hparams);
            EXPECT_LE(fit.n_audio_tokens, c.positions - 304);
            // The front-end gives no more frames than counted.
            std::vector<float> pcm(n, 0.01f), mel;
            int32_t nm = 0, nf = 0;
            ASSERT_EQ(qm.frontend->compute(pcm.data(), n, mel, nm, nf, 1), 0);
            EXPECT_LE(nf, frames);
            // One whole chunk more adds 3 rows, or 13 with the larger window, so it must pass the
            // limit.
            const auto over = orvel::qwen3_asr::compute_encoder_timing(frames + W, qm.hparams);
            EXPECT_GT(over.n_audio_tokens, c.positions - 304);
            // A few milliseconds more already need another row.
            const int32_t more = qm.frontend->n_frames_for(n + 160);
            EXPECT_GT(orvel::qwen3_asr::compute_encoder_timing(more, qm.hparams).n_audio_tokens,
                      c.positions - 304);
        }
        orvel_session* s = nullptr;
        // A session must open even where no audio fits, down to a context of one position. The
        // limit is reported to the caller and does not block creation.
        ASSERT_EQ(orvel_session_init(m, nullptr, &s), ORVEL_STATUS_OK);
        orvel_session_limits lim;
        orvel_session_limits_init(&lim);
        EXPECT_EQ(orvel_session_get_limits(s, &lim), ORVEL_STATUS_OK);
        orvel_session_free(s);
        orvel_model_free(m);
    }
}

struct LoadedModel : orvel::test::LoadedModel {
    // The base has to be written with its namespace: inside this struct the bare name means the
    // struct itself, and the initialiser would then be a call to its own constructor.
    LoadedModel() : orvel::test::LoadedModel(make_qwen3_asr_fixture(QwenAsrGeometry{})) {}
};

TEST(QwenAsrSession, RefusesAModelOfAnotherFamily) {
    LoadedModel l;
    orvel::test::expect_other_family_refused(l.model, orvel::qwen3_asr::init_context);
}

TEST(QwenAsrSession, ParametersCacheAndFlashFlags) {
    LoadedModel l;
    ASSERT_NE(l.model, nullptr);
    // `no_flash` and `force_flash` are the values for the two environment settings, null leaving
    // one unset. `n_ctx` is the context the session should record, and `cache` the element type
    // its key cache should have.
    struct Case {
        const char* what;
        int32_t precision;
        uint64_t struct_size;
        const char* no_flash;
        const char* force_flash;
        ggml_type cache;
        int32_t n_ctx;
        bool enc_flash, dec_flash;
    };
    // By default flash attention is on in the decoder and off in the encoder. The "no" setting
    // therefore changes just the decoder, while "force" turns both on and beats "no" when both are
    // given. A record size of 16 is too short to deliver the requested context, so 0 is expected
    // in place of 100.
    const Case cases[] = {
        {"defaults", ORVEL_PRECISION_AUTO, 0, nullptr, nullptr, GGML_TYPE_F16, 100, false, true},
        {"f32", ORVEL_PRECISION_F32, 0, nullptr, nullptr, GGML_TYPE_F32, 100, false, true},
        {"f16", ORVEL_PRECISION_F16, 0, nullptr, nullptr, GGML_TYPE_F16, 100, false, true},
        {"short record", ORVEL_PRECISION_AUTO, 16, nullptr, nullptr, GGML_TYPE_F16, 0, false, true},
        {"no flash", ORVEL_PRECISION_AUTO, 0, "1", nullptr, GGML_TYPE_F16, 100, false, false},
        {"force flash", ORVEL_PRECISION_AUTO, 0, nullptr, "1", GGML_TYPE_F16, 100, true, true},
        {"both: force wins", ORVEL_PRECISION_AUTO, 0, "1", "1", GGML_TYPE_F16, 100, true, true},
        {"no flash \"0\" is unset", ORVEL_PRECISION_AUTO, 0, "0", nullptr, GGML_TYPE_F16, 100, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvel_session* s = nullptr;
        const orvel_status st =
            orvel::test::init_with_flash_env(orvel::qwen3_asr::init_context, l.model, c.precision, c.struct_size, c.no_flash,
                                             c.force_flash, &s);
        ASSERT_EQ(st, ORVEL_STATUS_OK);
        auto* qs = static_cast<QwenAsrSession*>(s);
        ASSERT_NE(qs->kv.k, nullptr);
        EXPECT_EQ(qs->kv.k->type, c.cache);
        // The cache opens with 2048 rows although the request was 100 or 0. The request is kept
        // apart in the session's own `n_ctx`, checked below, and is applied when a run checks its
        // input.
        EXPECT_EQ(qs->kv.n_ctx, 2048);
        EXPECT_EQ(ggml_nelements(qs->kv.k), 2048 * 1 * 8 * 1);
        // The batched cache is not allocated when a session is created.
        EXPECT_EQ(qs->kv_batched.k, nullptr);
        EXPECT_EQ(qs->n_ctx, c.n_ctx);
        EXPECT_EQ(qs->enc_flash, c.enc_flash);
        EXPECT_EQ(qs->dec_flash, c.dec_flash);
        // Called directly to show that a session which has not run yet can be given a compute
        // context.
        EXPECT_EQ(orvel::qwen3_asr::reset_compute_ctx(*qs, 16), ORVEL_STATUS_OK);
        EXPECT_NE(qs->compute_ctx, nullptr);
        orvel_session_free(s);
    }
}

} // namespace
