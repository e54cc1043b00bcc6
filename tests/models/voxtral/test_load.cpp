// Loading Voxtral models: the metadata refusals with their messages, the
// weight catalogue, the control pieces and tokenizer copies, front-end
// override tables, capabilities and context limits, and session creation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/model.h"
#include "ggml-backend.h"
#include "models/voxtral/model.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"
#include "voxtral_fixture.h"

namespace {

using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::make_voxtral_fixture;
using orvel::test::TempDir;
using orvel::test::VoxtralGeometry;
using orvel::voxtral::VoxtralModel;
using orvel::voxtral::VoxtralSession;

// These prefixes end in a dot, so a case appends the bare key: E + "ffn_dim" is
// "stt.voxtral.encoder.ffn_dim". They live at namespace scope because the mutations below are
// lambdas without captures, which could not reach a test's local strings.
const std::string E = "stt.voxtral.encoder.";
const std::string P = "stt.voxtral.projector.";
const std::string D = "stt.voxtral.decoder.";
const std::string FE = "stt.frontend.";

// The status comes back unchecked, so the caller asserts ORVEL_STATUS_OK before it touches *out. A
// model obtained this way is released by the test with orvel_model_free.
orvel_status load(const FixtureSpec& f, const TempDir& dir, orvel_model** out) {
    return orvel::test::load_fixture(f, dir, out);
}

void expect_refused(const FixtureSpec& f, const char* what, const char* msg) {
    orvel::test::expect_load_refused(f, what, msg);
}

// Replaces one tensor by another of the given shape and type.
void retype(FixtureSpec& f, const std::string& name, std::vector<int64_t> ne, ggml_type type) {
    // The removal goes first so that the name is in the fixture just once when the new tensor is
    // added. No metadata changes, which is how a case sets a tensor's shape or type against
    // hparams that still hold their old values.
    f.remove_tensor(name).add_tensor(name, std::move(ne), type);
}

// mutate is a plain function pointer, so a lambda put here must capture nothing; a capturing one
// would not convert. Each row pairs one change to a good fixture with the message that change has
// to produce.
struct Mutation {
    const char* what;
    void (*mutate)(FixtureSpec&);
    const char* msg;
};

// Loading stops at one message, so these rows also pin the order of the checks. A mutation that
// breaks several rules must be reported by the earliest, and a row aimed at a later check has to
// keep the earlier ones satisfied. Moving a check in the loader can therefore fail rows that have
// nothing to do with its own rule.
TEST(VoxtralHParams, MutationsAreRefusedWithTheirMessage) {
    // The default fixture has an encoder 16 wide with 2 heads and a stacking factor of 4, so the
    // projector input is 16 * 4 = 64 and 60 is refused. A factor of 2^30 gives 16 * 2^30 =
    // 17179869184, which the message shows in full, so the product needs 64 bits. With factor 7
    // the input is set to 112 = 16 * 7, which passes the width check and leaves 1500 % 7 = 2 to be
    // refused. A head_dim of 2^31 does not fit a signed 32-bit integer and is reported as not
    // positive.
    const Mutation cases[] = {
        // the twelve checks, in their order
        {"encoder ffn_dim 0", [](FixtureSpec& f) { f.set_u32(E + "ffn_dim", 0); },
         "voxtral: encoder hparams must be positive"},
        {"max_source_positions 0", [](FixtureSpec& f) { f.set_u32(E + "max_source_positions", 0); },
         "voxtral: encoder hparams must be positive"},
        {"encoder d_model 18, 4 heads", [](FixtureSpec& f) { f.set_u32(E + "d_model", 18).set_u32(E + "n_heads", 4); },
         "voxtral: encoder d_model (18) not divisible by n_heads (4)"},
        {"encoder head_dim 4 of 16 / 2", [](FixtureSpec& f) { f.set_u32(E + "head_dim", 4); },
         "voxtral: encoder head_dim (4) != d_model/n_heads (8)"},
        {"downsample 0", [](FixtureSpec& f) { f.set_u32(P + "downsample_factor", 0); },
         "voxtral: projector hparams must be positive"},
        {"input_dim 0", [](FixtureSpec& f) { f.set_u32(P + "input_dim", 0); },
         "voxtral: projector hparams must be positive"},
        {"input_dim 60", [](FixtureSpec& f) { f.set_u32(P + "input_dim", 60); },
         "voxtral: projector input_dim (60) != enc_d_model*downsample (64)"},
        {"stacked width past 32 bits", [](FixtureSpec& f) { f.set_u32(P + "downsample_factor", 1u << 30); },
         "voxtral: projector input_dim (64) != enc_d_model*downsample (17179869184)"},
        {"1500 positions, factor 7",
         [](FixtureSpec& f) { f.set_u32(P + "downsample_factor", 7).set_u32(P + "input_dim", 112); },
         "voxtral: max_source_positions (1500) not divisible by downsample (7)"},
        {"decoder n_kv_heads 0", [](FixtureSpec& f) { f.set_u32(D + "n_kv_heads", 0); },
         "voxtral: decoder hparams must be positive"},
        {"decoder intermediate 0", [](FixtureSpec& f) { f.set_u32(D + "intermediate_size", 0); },
         "voxtral: decoder hparams must be positive"},
        {"3 heads over 2 kv heads", [](FixtureSpec& f) { f.set_u32(D + "n_heads", 3).set_u32(D + "n_kv_heads", 2); },
         "voxtral: n_heads (3) not divisible by n_kv_heads (2)"},
        {"decoder hidden_act gelu", [](FixtureSpec& f) { f.set_str(D + "hidden_act", "gelu"); },
         "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"encoder activation relu", [](FixtureSpec& f) { f.set_str(E + "activation", "relu"); },
         "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
        {"projector hidden_act silu", [](FixtureSpec& f) { f.set_str(P + "hidden_act", "silu"); },
         "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
        {"frontend fbank", [](FixtureSpec& f) { f.set_str(FE + "type", "fbank"); },
         "voxtral: unsupported frontend type \"fbank\""},
        // the readers
        {"nb_max_frames a string", [](FixtureSpec& f) { f.set_str(FE + "nb_max_frames", "3000"); },
         "voxtral: \"stt.frontend.nb_max_frames\" has wrong type"},
        {"encoder head_dim missing", [](FixtureSpec& f) { f.remove(E + "head_dim"); },
         "voxtral: required KV \"stt.voxtral.encoder.head_dim\" missing or wrong type"},
        {"rope_theta as UINT32", [](FixtureSpec& f) { f.set_u32(D + "rope_theta", 10000); },
         "voxtral: required KV \"stt.voxtral.decoder.rope_theta\" missing or wrong type"},
        {"tie as UINT32", [](FixtureSpec& f) { f.set_u32(D + "tie_word_embeddings", 1); },
         "voxtral: optional KV \"stt.voxtral.decoder.tie_word_embeddings\" has wrong type"},
        {"center as a string", [](FixtureSpec& f) { f.set_str(FE + "center", "yes"); },
         "voxtral: optional KV \"stt.frontend.center\" has wrong type"},
        // bounds the checks above let through
        {"encoder n_layers 5000", [](FixtureSpec& f) { f.set_u32(E + "n_layers", 5000); },
         "voxtral: stt.voxtral.encoder.n_layers = 5000 is out of range [1, 128]"},
        {"encoder d_model 70000",
         [](FixtureSpec& f) {
             // Three keys move together so that the consistency checks still hold: 70000 / 2 heads
             // = 35000, and 70000 * 4 = 280000. What is left to fail is the upper bound of 65536.
             // Changing d_model alone would stop at the head_dim check instead.
             f.set_u32(E + "d_model", 70000).set_u32(E + "head_dim", 35000).set_u32(P + "input_dim", 280000);
         },
         "voxtral: stt.voxtral.encoder.d_model = 70000 is out of range [1, 65536]"},
        {"max_source_positions 2^20",
         [](FixtureSpec& f) { f.set_u32(E + "max_source_positions", 1u << 20); },
         "voxtral: stt.voxtral.encoder.max_source_positions = 1048576 is out of range [1, 32768]"},
        {"decoder n_layers 5000", [](FixtureSpec& f) { f.set_u32(D + "n_layers", 5000); },
         "voxtral: stt.voxtral.decoder.n_layers = 5000 is out of range [1, 1024]"},
        {"decoder n_heads x head_dim past 65536",
         [](FixtureSpec& f) { f.set_u32(D + "n_heads", 8192).set_u32(D + "head_dim", 16); },
         "voxtral: stt.voxtral.decoder.n_heads * head_dim = 131072 is out of range [1, 65536]"},
        {"decoder head_dim 2^31", [](FixtureSpec& f) { f.set_u32(D + "head_dim", 1u << 31); },
         "voxtral: decoder hparams must be positive"},
        {"decoder hidden 70000", [](FixtureSpec& f) { f.set_u32(D + "hidden_size", 70000); },
         "voxtral: stt.voxtral.decoder.hidden_size = 70000 is out of range [1, 65536]"},
        {"odd decoder head_dim", [](FixtureSpec& f) { f.set_u32(D + "head_dim", 7); },
         "voxtral: decoder head_dim (7) must be even"},
        {"audio id equal to vocab_size", [](FixtureSpec& f) { f.set_u32("stt.voxtral.audio_token_id", 263); },
         "voxtral: stt.voxtral.audio_token_id = 263 is out of range [0, 262]"},
        {"rms_norm_eps NaN", [](FixtureSpec& f) { f.set_f32(D + "rms_norm_eps", NAN); },
         "voxtral: stt.voxtral.decoder.rms_norm_eps = nan is out of range [0, 1]"},
        {"rope_theta 0", [](FixtureSpec& f) { f.set_f32(D + "rope_theta", 0.0f); },
         "voxtral: stt.voxtral.decoder.rope_theta = 0 is out of range"},
        // tokenizer and control pieces
        {"vocabulary one past the tokenizer", [](FixtureSpec& f) { f.set_u32(D + "vocab_size", 264); },
         "voxtral: tokenizer vocab (263) != decoder vocab_size (264)"},
        {"no eos", [](FixtureSpec& f) { f.remove("tokenizer.ggml.eos_token_id"); },
         "voxtral: GGUF tokenizer has no eos_token_id"},
        {"no [TRANSCRIBE]",
         [](FixtureSpec& f) {
             // The piece is overwritten in place rather than erased. The vocabulary keeps its 263
             // entries and the other pieces keep their ids, so the size comparison with the
             // decoder passes and the search for the control piece by its text is what fails.
             auto vocab = orvel::test::voxtral_fixture_vocab();
             vocab[static_cast<size_t>(orvel::test::voxtral_fixture_piece("[TRANSCRIBE]"))] = "zz";
             f.set_arr_str("tokenizer.ggml.tokens", vocab);
         },
         "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
        {"no bos", [](FixtureSpec& f) { f.remove("tokenizer.ggml.bos_token_id"); },
         "voxtral: tokenizer missing bos/eos id"},
        // the front-end, before the override tables, the chunk geometry and the build
        {"hop_length 8", [](FixtureSpec& f) { f.set_u32(FE + "hop_length", 8); },
         "voxtral: stt.frontend.hop_length = 8 is out of range [16, 2147483647]"},
        {"hop_length 0", [](FixtureSpec& f) { f.set_u32(FE + "hop_length", 0); }, "voxtral: hop_length = 0"},
        {"sample_rate 0", [](FixtureSpec& f) { f.set_u32(FE + "sample_rate", 0); }, "voxtral: sample_rate = 0"},
        {"win_length past n_fft with an override window",
         [](FixtureSpec& f) {
             // Both values are wrong here: a window of 1048576 samples, and an override table of 4
             // elements. The expected message names win_length, which fixes that the front-end
             // parameters are checked before the override table is measured against them.
             f.set_u32(FE + "win_length", 1 << 20);
             f.add_tensor("frontend.window", {4});
         },
         "voxtral: win_length = 1048576"},
        {"override window of the wrong length", [](FixtureSpec& f) { f.add_tensor("frontend.window", {10}); },
         "voxtral: tensor \"frontend.window\" has 10 elements, expected 400"},
        {"override window in F16", [](FixtureSpec& f) { f.add_tensor("frontend.window", {400}, GGML_TYPE_F16); },
         "voxtral: tensor \"frontend.window\" has type 1, expected F32 (0)"},
        // the chunk geometry the runs derive
        {"2998 frames per chunk", [](FixtureSpec& f) { f.set_u32(FE + "nb_max_frames", 2998); },
         "voxtral: frames per chunk (2998) != 2 * max_source_positions (3000)"},
        {"chunk of 480001 samples", [](FixtureSpec& f) { f.set_u32(FE + "n_samples", 480001); },
         "voxtral: frames per chunk (3000) x hop_length (160) = 480000 != samples per chunk (480001)"},
        {"hop 150 under 3000 frames of 480000 samples", [](FixtureSpec& f) { f.set_u32(FE + "hop_length", 150); },
         "voxtral: frames per chunk (3000) x hop_length (150) = 450000 != samples per chunk (480000)"},
        {"no chunk keys, hop 320",
         [](FixtureSpec& f) {
             // With no chunk keys left, the frame count has to be derived. The 1500 in the message
             // is what 30 s at 16 kHz gives with this hop: 480000 / 320 = 1500, against the 2 *
             // 1500 = 3000 frames the encoder positions call for.
             f.remove(FE + "chunk_length").remove(FE + "n_samples").remove(FE + "nb_max_frames");
             f.set_u32(FE + "hop_length", 320);
         },
         "voxtral: frames per chunk (1500) != 2 * max_source_positions (3000)"},
        {"31-second chunks alone",
         [](FixtureSpec& f) {
             // The two more direct keys are removed so that chunk_length decides: 31 s * 16000 =
             // 496000 samples, and 496000 / 160 = 3100 frames. If nb_max_frames stayed, the frame
             // count could come from it and the changed length would not be seen in this message.
             f.remove(FE + "n_samples").remove(FE + "nb_max_frames").set_u32(FE + "chunk_length", 31);
         },
         "voxtral: frames per chunk (3100) != 2 * max_source_positions (3000)"},
        {"frontend 20 mels for 16 bins", [](FixtureSpec& f) { f.set_u32(FE + "num_mels", 20); },
         "voxtral: frontend num_mels (20) != encoder num_mel_bins (16)"},
        // weights
        {"missing Q bias of block 1", [](FixtureSpec& f) { f.remove_tensor("enc.blocks.1.attn.q.bias"); },
         "voxtral: missing tensor \"enc.blocks.1.attn.q.bias\""},
        {"tie true without a head",
         [](FixtureSpec& f) { f.set_bool(D + "tie_word_embeddings", true).remove_tensor("dec.output.weight"); },
         "voxtral: missing tensor \"dec.output.weight\""},
        {"position table of 1499 rows",
         [](FixtureSpec& f) { retype(f, "enc.pos_emb.weight", {16, 1499}, GGML_TYPE_F32); },
         "voxtral: tensor \"enc.pos_emb.weight\" shape mismatch: expected ne[1]=1500, got 1499"},
        {"BF16 convolution kernel", [](FixtureSpec& f) { retype(f, "enc.conv.0.weight", {3, 16, 16}, GGML_TYPE_BF16); },
         "voxtral: tensor \"enc.conv.0.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
        {"projector input of the wrong width",
         [](FixtureSpec& f) { retype(f, "proj.linear_1.weight", {16, 16}, GGML_TYPE_F32); },
         "voxtral: tensor \"proj.linear_1.weight\" shape mismatch: expected ne[0]=64, got 16"},
        {"encoder layers past the tensors", [](FixtureSpec& f) { f.set_u32(E + "n_layers", 3); },
         "voxtral: missing tensor \"enc.blocks.2.norm_attn.weight\""},
        {"decoder layers past the tensors", [](FixtureSpec& f) { f.set_u32(D + "n_layers", 1000); },
         "voxtral: missing tensor \"dec.blocks.999.norm_attn.weight\""},
    };
    for (const Mutation& c : cases) {
        // A new fixture for each row keeps the mutations from adding up; otherwise the first
        // refusal would hide the later ones.
        FixtureSpec f = make_voxtral_fixture(VoxtralGeometry{});
        c.mutate(f);
        expect_refused(f, c.what, c.msg);
    }
}

TEST(VoxtralWeights, GateAndUpOfDifferentTypesAreRefused) {
    VoxtralGeometry g;
    // The K-quant types store rows in blocks of 256 values, so a row length must be a multiple of
    // 256. The default width of 16 could not hold them.
    g.hidden = 256;
    FixtureSpec f = make_voxtral_fixture(g);
    retype(f, "dec.blocks.0.ffn.gate.weight", {256, 24}, GGML_TYPE_Q4_K);
    // Both tensors keep the same shape, so the type is the one difference left. The loader packs
    // gate and up into a single tensor, which has a single type, hence the refusal. The 12 and 14
    // in the message are ggml's numbers for Q4_K and Q6_K.
    retype(f, "dec.blocks.0.ffn.up.weight", {256, 24}, GGML_TYPE_Q6_K);
    expect_refused(f, "Q4_K gate, Q6_K up", "voxtral: ffn gate/up dtype mismatch at layer 0 (12 vs 14)");
}

// Every row goes through the same checks after loading, so a row shows that its variation is
// accepted and also that it leaves the special ids, the packing and the capabilities as they are
// in the default model.
TEST(VoxtralLoad, LoadsWithItsSpecialsCopiesAndPackedWeights) {
    struct Case {
        const char* what;
        void (*mutate)(FixtureSpec&);
        // The width is a field of its own because it has to be known before the fixture is built,
        // while mutate runs afterwards. The row with K-quant tensors needs 256.
        int32_t hidden;
        const char* variant;
    };
    const Case cases[] = {
        {"defaults, empty variant", [](FixtureSpec&) {}, 16, "voxtral-mini-3b-2507"},
        {"a K bias (ignored), swish, optional keys absent",
         [](FixtureSpec& f) {
             // The encoder attention is expected to load with an additional K bias present, while
             // a missing Q bias is refused in the table above.
             f.add_tensor("enc.blocks.0.attn.k.bias", {16});
             f.set_str(D + "hidden_act", "swish");
             f.remove(D + "tie_word_embeddings").remove(FE + "pad_mode").remove(FE + "chunk_length");
         },
         16, "voxtral-mini-3b-2507"},
        {"tie true with its own head, quantised embedding and head, Q8_0 gate and up",
         [](FixtureSpec& f) {
             // The flag does not make the head optional or share it with the embedding: the checks
             // below still want an output tensor distinct from token_embd. The refusal table holds
             // the opposite case, the flag set with the head removed.
             f.set_bool(D + "tie_word_embeddings", true);
             retype(f, "dec.token_embd.weight", {256, 263}, GGML_TYPE_Q4_K);
             retype(f, "dec.output.weight", {256, 263}, GGML_TYPE_Q6_K);
             // Gate and up change together, since differing types would be refused before the
             // packing could be checked.
             retype(f, "dec.blocks.0.ffn.gate.weight", {256, 24}, GGML_TYPE_Q8_0);
             retype(f, "dec.blocks.0.ffn.up.weight", {256, 24}, GGML_TYPE_Q8_0);
         },
         256, "voxtral-mini-3b-2507"},
        {"override tables of the right size, a variant",
         [](FixtureSpec& f) {
             // The first dimension is the number of spectrum bins for a 400-point transform, 400 /
             // 2 + 1 = 201, and the second is the 16 mel bins the encoder expects. The window of
             // 400 matches the length named in the refusal of the 10-element one.
             f.add_tensor("frontend.mel_filterbank", {201, 16}, GGML_TYPE_F32, 0.01f);
             f.add_tensor("frontend.window", {400});
             f.set_str("stt.variant", "voxtral-small");
         },
         16, "voxtral-small"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VoxtralGeometry g;
        g.hidden = c.hidden;
        FixtureSpec f = make_voxtral_fixture(g);
        c.mutate(f);
        TempDir dir;
        // The capture has to exist before the load so that a failure can print the loader's own
        // message.
        LogCapture log;
        orvel_model* m = nullptr;
        ASSERT_EQ(load(f, dir, &m), ORVEL_STATUS_OK) << log.joined();
        auto& vm = *static_cast<VoxtralModel*>(m);
        EXPECT_STREQ(orvel_model_variant_string(m), c.variant);
        const auto id = [](const char* p) { return orvel::test::voxtral_fixture_piece(p); };
        EXPECT_EQ(vm.specials.bos, id("<s>"));
        EXPECT_EQ(vm.specials.inst, id("[INST]"));
        EXPECT_EQ(vm.specials.begin_audio, id("[BEGIN_AUDIO]"));
        EXPECT_EQ(vm.specials.inst_end, id("[/INST]"));
        EXPECT_EQ(vm.specials.task_token, id("[TRANSCRIBE]"));
        EXPECT_EQ(vm.specials.eos, id("</s>"));
        // The start and end ids are held twice, in specials and in hparams. Both copies are
        // compared with the fixture's piece, so neither can drift from the other.
        EXPECT_EQ(vm.hparams.bos_id, id("<s>"));
        EXPECT_EQ(vm.hparams.eos_id, id("</s>"));
        EXPECT_EQ(vm.hparams.n_vocab, 263);
        ASSERT_NE(vm.frontend, nullptr);
        ASSERT_NE(vm.weights.output, nullptr);
        // Compared as pointers: a head that was merely an alias of the embedding would fail here,
        // including in the row that sets the tie flag.
        EXPECT_NE(vm.weights.output, vm.weights.token_embd);
        ASSERT_EQ(vm.weights.enc_blocks.size(), 2u);
        ASSERT_EQ(vm.weights.dec_blocks.size(), 1u);
        // The packed gate/up holds the gate's bytes, then the up's.
        const auto& b = vm.weights.dec_blocks[0];
        ASSERT_NE(b.gate_up, nullptr);
        EXPECT_EQ(b.gate_up->type, b.gate->type);
        EXPECT_EQ(b.gate_up->ne[0], c.hidden);
        // The two matrices are joined along the second dimension, 24 rows of gate and 24 of up.
        EXPECT_EQ(b.gate_up->ne[1], 48);
        // Named at load: graph building would otherwise name it, a write two
        // sessions of the model could race on.
        EXPECT_STRNE(ggml_get_name(b.gate_up), "");
        std::vector<uint8_t> packed(ggml_nbytes(b.gate_up)), gate(ggml_nbytes(b.gate)), up(ggml_nbytes(b.up));
        // The bytes are fetched through the backend because a tensor's data need not be in memory
        // the test can read directly.
        ggml_backend_tensor_get(b.gate_up, packed.data(), 0, packed.size());
        ggml_backend_tensor_get(b.gate, gate.data(), 0, gate.size());
        ggml_backend_tensor_get(b.up, up.data(), 0, up.size());
        // This must be fatal: std::equal takes no end for its second range, so a packed tensor
        // that was too short would be read past its end below. In the Q8_0 row, a line of 256
        // values takes 8 blocks of 34 bytes, so gate and up are 24 * 272 = 6528 bytes each and the
        // packed tensor 13056.
        ASSERT_EQ(packed.size(), gate.size() + up.size());
        EXPECT_TRUE(std::equal(gate.begin(), gate.end(), packed.begin()));
        EXPECT_TRUE(std::equal(up.begin(), up.end(), packed.begin() + static_cast<std::ptrdiff_t>(gate.size())));

        orvel_capabilities caps;
        orvel_capabilities_init(&caps);
        ASSERT_EQ(orvel_model_get_capabilities(m, &caps), ORVEL_STATUS_OK);
        EXPECT_EQ(caps.sample_rate, 16000);
        EXPECT_EQ(caps.max_timestamp_kind, 0);
        EXPECT_TRUE(caps.translate);
        EXPECT_FALSE(caps.streaming);
        EXPECT_TRUE(orvel_model_supports(m, 0));
        EXPECT_TRUE(orvel_model_supports(m, 3));
        // 9 is binary 1001: bits 0 and 3 are set, in line with the two queries above, and bits 1
        // and 2 must be clear.
        EXPECT_EQ(vm.features & 0xF, 9u);
        orvel_model_free(m);
    }
}

// The longest audio counts whole chunks (the runs pad to them): nine chunks
// of 375 rows fit 4096 - 464 positions, ten do not.
TEST(VoxtralLoad, LongestAudioAndContextLimits) {
    struct Case {
        const char* what;
        int32_t positions;
        bool chunk_keys;
        // A zero here is read together with limited. With limited true, not even one chunk fits;
        // with limited false, no limit was worked out at all.
        int64_t max_ms;
        bool limited;
    };
    // The 464 reserved positions are 16 for the prompt and 448 for the generated text. What
    // remains is divided by 375 and rounded down, at 30000 ms a chunk: (4096 - 464) / 375 gives 9,
    // so 270000 ms. 839 leaves exactly 375 and fits one chunk, while 838 leaves 374 and fits none.
    // At 464 nothing is left over.
    const Case cases[] = {
        {"4096 positions", 4096, true, 270000, true},
        {"839 positions: one chunk", 839, true, 30000, true},
        {"838 positions: none", 838, true, 0, true},
        {"464 positions", 464, true, 0, true},
        {"no nb_max_frames", 4096, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VoxtralGeometry g;
        g.max_positions = c.positions;
        g.chunk_keys = c.chunk_keys;
        TempDir dir;
        LogCapture log;
        orvel_model* m = nullptr;
        ASSERT_EQ(load(make_voxtral_fixture(g), dir, &m), ORVEL_STATUS_OK) << log.joined();
        auto& vm = *static_cast<VoxtralModel*>(m);
        EXPECT_EQ(vm.caps.max_audio_ms, c.max_ms);
        // The value stored in the capabilities and the one computed afresh from the hparams must
        // agree, so that the advertised limit and the function cannot part ways.
        EXPECT_EQ(orvel::voxtral::voxtral_max_audio_ms(vm.hparams), c.max_ms);
        EXPECT_EQ(vm.limits.ctx_limited, c.limited);
        if (c.limited) {
            EXPECT_EQ(vm.limits.max_ctx, c.positions);
            EXPECT_EQ(vm.limits.prompt_reserve, 16);
            EXPECT_EQ(vm.limits.gen_reserve, 448);
            // One chunk of 30000 ms becomes 375 rows, so each row stands for 80 ms.
            EXPECT_DOUBLE_EQ(vm.limits.ms_per_token, 80.0);
            // The leading 2 counts keys and values. The rest comes to 8 elements per position, the
            // same figure the session test below checks against the key tensor alone.
            EXPECT_EQ(vm.limits.kv_elems_per_pos, 2 * 1 * 8 * 1);
        } else {
            EXPECT_EQ(vm.limits.max_ctx, 0);
            EXPECT_EQ(vm.limits.kv_elems_per_pos, 0);
        }
        orvel_model_free(m);
    }
}

struct LoadedModel : orvel::test::LoadedModel {
    // The base has the same name as this struct, and inside it the bare name would mean the struct
    // itself, so the base is written with its namespace.
    LoadedModel() : orvel::test::LoadedModel(make_voxtral_fixture(VoxtralGeometry{})) {}
};

TEST(VoxtralSession, RefusesAModelOfAnotherFamily) {
    LoadedModel l;
    // init_context is handed over directly, where the next test goes through orvel_session_init,
    // so it is the family's own entry point that has to turn the model away.
    orvel::test::expect_other_family_refused(l.model, orvel::voxtral::init_context);
}

// All the sessions are made one after another from a single model, so a setting that leaked from a
// session into the model would show up in a later row.
TEST(VoxtralSession, ParametersCacheAndFlashFlags) {
    LoadedModel l;
    ASSERT_NE(l.model, nullptr);
    struct Case {
        const char* what;
        int32_t precision;
        uint64_t struct_size;
        const char* no_flash;
        const char* force_flash;
        ggml_type cache;
        int32_t n_ctx;
        bool flash;
    };
    // An automatic precision gives an F16 cache. The short record of 16 bytes ends before the
    // context field, so that session keeps 0 where the others have 100. For the two flash
    // variables, a value of "0" counts as unset, and force wins when both are "1".
    const Case cases[] = {
        {"defaults", ORVEL_PRECISION_AUTO, 0, nullptr, nullptr, GGML_TYPE_F16, 100, true},
        {"f32", ORVEL_PRECISION_F32, 0, nullptr, nullptr, GGML_TYPE_F32, 100, true},
        {"f16", ORVEL_PRECISION_F16, 0, nullptr, nullptr, GGML_TYPE_F16, 100, true},
        {"short record", ORVEL_PRECISION_AUTO, 16, nullptr, nullptr, GGML_TYPE_F16, 0, true},
        {"no flash", ORVEL_PRECISION_AUTO, 0, "1", nullptr, GGML_TYPE_F16, 100, false},
        {"force flash", ORVEL_PRECISION_AUTO, 0, nullptr, "1", GGML_TYPE_F16, 100, true},
        {"both: force wins", ORVEL_PRECISION_AUTO, 0, "1", "1", GGML_TYPE_F16, 100, true},
        {"no flash \"0\" is unset", ORVEL_PRECISION_AUTO, 0, "0", nullptr, GGML_TYPE_F16, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvel_session* s = nullptr;
        const orvel_status st =
            orvel::test::init_with_flash_env(orvel_session_init, l.model, c.precision, c.struct_size, c.no_flash,
                                             c.force_flash, &s);
        ASSERT_EQ(st, ORVEL_STATUS_OK);
        auto* vs = static_cast<VoxtralSession*>(s);
        ASSERT_NE(vs->kv.k, nullptr);
        EXPECT_EQ(vs->kv.k->type, c.cache);
        // The session's own context of 100 does not size the cache, which starts at 4096 positions
        // in each row, even where no context was given. The key tensor therefore holds 4096 * 8 =
        // 32768 elements.
        EXPECT_EQ(vs->kv.n_ctx, 4096);
        EXPECT_EQ(ggml_nelements(vs->kv.k), 4096 * 1 * 8 * 1);
        // The batched cache does not exist yet after session creation, so code that uses it cannot
        // rely on creation having allocated it.
        EXPECT_EQ(vs->kv_batched.k, nullptr);
        EXPECT_EQ(vs->n_ctx, c.n_ctx);
        // One setting drives both halves of the model, so encoder and decoder are held to the same
        // expected value.
        EXPECT_EQ(vs->enc_flash, c.flash);
        EXPECT_EQ(vs->dec_flash, c.flash);
        // The call is made on a session that has not run anything, which shows that the compute
        // context can be set up without an earlier run.
        EXPECT_EQ(orvel::voxtral::reset_compute_ctx(*vs, 16), ORVEL_STATUS_OK);
        EXPECT_NE(vs->compute_ctx, nullptr);
        orvel_session_free(s);
    }
}

} // namespace
