// Loading Fun-ASR-Nano models: the metadata refusals with their messages in
// the order they are checked, the weight catalogue, the chat pieces and
// tokenizer copies, capabilities and context limits, and session creation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/model.h"
#include "funasr_nano_fixture.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/funasr_nano/hparams.h"
#include "models/funasr_nano/model.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::funasr_nano::FunAsrNanoHParams;
using orvel::funasr_nano::FunAsrNanoModel;
using orvel::funasr_nano::FunAsrNanoSession;
using orvel::test::FixtureSpec;
using orvel::test::FunAsrNanoGeometry;
using orvel::test::LogCapture;
using orvel::test::make_funasr_nano_fixture;
using orvel::test::TempDir;

// Kept at namespace scope so the lambdas in the case table can use these prefixes without a
// capture; a capturing lambda would not convert to the plain function pointers of Case.
const std::string E = "stt.funasr_nano.encoder.";
const std::string A = "stt.funasr_nano.adaptor.";
const std::string D = "stt.funasr_nano.decoder.";
const std::string FE = "stt.frontend.";

orvel_status load(const FixtureSpec& f, const TempDir& dir, orvel_model** out) {
    return orvel::test::load_fixture(f, dir, out);
}

// Hidden width 32: quantized blocks of 32 fit a row.
void wide(FunAsrNanoGeometry& g) {
    // The refusal cases elsewhere use a hidden width of 16, which is half a Q8_0 block, so a
    // tensor whose rows are that long could not be stored as Q8_0. At 32 a row is exactly one
    // block.
    g.hidden = 32;
    g.intermediate = 64;
    g.head_dim = 8;
}

// Swaps one tensor's element type and keeps its shape, so a case built on it differs from the
// plain fixture in type and contents but not in dimensions.
void retype(FixtureSpec& f, const std::string& name, ggml_type type) {
    // The shape is copied by value first, because the entry it is read from is removed in the next
    // statement.
    const std::vector<int64_t> ne = f.tensor(name).ne;
    f.remove_tensor(name).add_tensor(name, ne, type, 0.3f);
}

// One row of the table: geom shapes the model before it is built, mutate edits the finished
// fixture, and msg is the text the log must contain.
struct Case {
    const char* what;
    void (*geom)(FunAsrNanoGeometry&);
    void (*mutate)(FixtureSpec&);
    const char* msg; // null: the model loads
};

// For cases that start from the default geometry: d_model 16, two encoder blocks, one tp block,
// hidden 16 and 262 vocabulary pieces.
void keep(FunAsrNanoGeometry&) {}

// A mutate case changes a fixture whose metadata and tensors otherwise agree, so the first check
// to object is the one named in the row. The same setting can therefore meet different checks:
// encoder n_blocks=171 fails its range, while 3 is in range and fails later on a missing tensor.
TEST(FunAsrNanoLoad, RefusalsAndAcceptedVariants) {
    // The messages hold UTF-8 punctuation as hex escapes. A hex escape takes in as many hex digits
    // as follow it, so the space after each of them is needed to end it as well as being part of
    // the text. The expected figures come from the fixture: 8 mels times 7 stacked frames gives
    // the 56 that d_input=55 misses.
    const Case cases[] = {
        // the fifteen checks, in their order
        {"kernel 4", keep, [](FixtureSpec& f) { f.set_u32(E + "kernel_size", 4); },
         "funasr_nano: encoder hparams invalid (n_blocks=2 tp_blocks=1 d_model=16 d_input=56 n_heads=2 d_ff=24 "
         "kernel=4 \xe2\x80\x94 kernel must be positive and odd)"},
        {"d_model 16 over 3 heads", keep, [](FixtureSpec& f) { f.set_u32(E + "n_heads", 3); },
         "funasr_nano: encoder d_model (16) not divisible by n_heads (3)"},
        {"d_input 55", keep, [](FixtureSpec& f) { f.set_u32(E + "d_input", 55); },
         "funasr_nano: encoder d_input (55) must equal num_mels (8) \xc3\x97 lfr_m (7) = 56"},
        {"attention plain", keep, [](FixtureSpec& f) { f.set_str(E + "attention_type", "plain"); },
         "funasr_nano: unsupported encoder attention type \"plain\""},
        {"llm_dim 16 over 3 x 8", keep, [](FixtureSpec& f) { f.set_u32(A + "n_heads", 3); },
         "funasr_nano: adaptor llm_dim (16) != n_heads (3) * d_head (8)"},
        {"adaptor gelu", keep, [](FixtureSpec& f) { f.set_str(A + "activation", "gelu"); },
         "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
        {"n_kv_heads 0", keep, [](FixtureSpec& f) { f.set_u32(D + "n_kv_heads", 0); },
         "funasr_nano: decoder hparams must be positive"},
        {"16 query over 3 kv heads", keep,
         [](FixtureSpec& f) { f.set_u32(D + "n_heads", 16).set_u32(D + "n_kv_heads", 3); },
         "funasr_nano: dec n_heads (16) not divisible by n_kv_heads (3)"},
        {"decoder gelu", keep, [](FixtureSpec& f) { f.set_str(D + "activation", "gelu"); },
         "funasr_nano: unsupported decoder activation \"gelu\""},
        {"tie false", keep, [](FixtureSpec& f) { f.set_bool(D + "tie_word_embeddings", false); },
         "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as "
         "the lm_head)"},
        {"llm_dim 16, hidden 24", keep, [](FixtureSpec& f) { f.set_u32(D + "hidden_size", 24); },
         "funasr_nano: adaptor.llm_dim (16) != decoder.hidden_size (24)"},
        {"frontend mel", keep, [](FixtureSpec& f) { f.set_str(FE + "type", "mel"); },
         "funasr_nano: unsupported frontend type \"mel\""},
        {"window hann", keep, [](FixtureSpec& f) { f.set_str(FE + "window", "hann"); },
         "funasr_nano: unsupported frontend window \"hann\""},
        {"normalize per_feature", keep, [](FixtureSpec& f) { f.set_str(FE + "normalize", "per_feature"); },
         "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is implemented; CMVN was "
         "dropped at convert)"},
        {"fbank_style kaldi", keep, [](FixtureSpec& f) { f.set_str(FE + "fbank_style", "kaldi"); },
         "funasr_nano: unsupported fbank_style \"kaldi\""},
        // unused keys are still required, and types are checked
        {"no sanm_shift", keep, [](FixtureSpec& f) { f.remove(E + "sanm_shift"); },
         "funasr_nano: required KV \"stt.funasr_nano.encoder.sanm_shift\" missing or wrong type"},
        {"no dither", keep, [](FixtureSpec& f) { f.remove(FE + "dither"); },
         "funasr_nano: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"low frame rate as u32", keep, [](FixtureSpec& f) { f.set_u32(A + "use_low_frame_rate", 1); },
         "funasr_nano: optional KV \"stt.funasr_nano.adaptor.use_low_frame_rate\" has wrong type"},
        // tokenizer
        {"no assistant piece", keep,
         [](FixtureSpec& f) {
             // One entry is overwritten in place, so the list keeps its 262 pieces. A changed
             // length would meet the vocabulary size check instead of the lookup of "assistant".
             auto toks = orvel::test::funasr_nano_fixture_vocab();
             toks[static_cast<size_t>(orvel::test::funasr_nano_fixture_piece("assistant"))] = "helper";
             f.set_arr_str("tokenizer.ggml.tokens", toks);
         },
         "funasr_nano: chat-template piece \"assistant\" not in tokenizer"},
        {"one piece more than vocab_size", keep,
         [](FixtureSpec& f) {
             // Appending leaves the ids of the existing pieces alone, so the chat pieces are still
             // found and only the count is off: 262 + 1 = 263 against a decoder vocab_size of 262.
             auto toks = orvel::test::funasr_nano_fixture_vocab();
             toks.push_back("extra");
             f.set_arr_str("tokenizer.ggml.tokens", toks);
         },
         "funasr_nano: tokenizer vocab (263) != decoder vocab_size (262)"},
        {"no eos", keep, [](FixtureSpec& f) { f.remove("tokenizer.ggml.eos_token_id"); },
         "funasr_nano: GGUF tokenizer has no eos_token_id"},
        // catalogue
        {"embedding 12 wide", keep,
         [](FixtureSpec& f) { f.remove_tensor("dec.token_embd.weight").add_tensor("dec.token_embd.weight", {12, 262}); },
         "funasr_nano: dec.token_embd.weight ne[0]=12, expected 16"},
        {"embedding 261 rows", keep,
         [](FixtureSpec& f) { f.remove_tensor("dec.token_embd.weight").add_tensor("dec.token_embd.weight", {16, 261}); },
         "funasr_nano: dec.token_embd.weight ne[1]=261, expected 262"},
        {"no embedding", keep, [](FixtureSpec& f) { f.remove_tensor("dec.token_embd.weight"); },
         "funasr_nano: missing tensor \"dec.token_embd.weight\""},
        {"gate Q8_0, up F16", wide,
         [](FixtureSpec& f) {
             // Both tensors are retyped so that the mismatch does not depend on the type the
             // fixture gives them by default. Layer 0 is untouched, which is why the message has
             // to name layer 1.
             retype(f, "dec.layers.1.ffn.gate.weight", GGML_TYPE_Q8_0);
             retype(f, "dec.layers.1.ffn.up.weight", GGML_TYPE_F16);
         },
         "funasr_nano: ffn gate/up dtype mismatch at layer 1"},
        {"adaptor q bias missing", keep, [](FixtureSpec& f) { f.remove_tensor("adaptor.blocks.1.attn.q.bias"); },
         "funasr_nano: missing tensor \"adaptor.blocks.1.attn.q.bias\""},
        {"fsmn kernel BF16", keep, [](FixtureSpec& f) { retype(f, "enc.encoders.0.attn.fsmn.weight", GGML_TYPE_BF16); },
         "funasr_nano: tensor \"enc.encoders.0.attn.fsmn.weight\" type mismatch"},
        // mends: what the checks above let through
        {"encoder_dim 12", keep, [](FixtureSpec& f) { f.set_u32(A + "encoder_dim", 12); },
         "funasr_nano: stt.funasr_nano.adaptor.encoder_dim (12) != encoder d_model (16)"},
        {"apply_cmvn true", keep, [](FixtureSpec& f) { f.set_bool(FE + "apply_cmvn", true); },
         "funasr_nano: stt.frontend.apply_cmvn=true is not supported (the model has no CMVN statistics)"},
        {"hop 8", keep, [](FixtureSpec& f) { f.set_u32(FE + "hop_length", 8); },
         "funasr_nano: stt.frontend.hop_length = 8 is out of range [16, 2147483647]"},
        {"hop 0", keep, [](FixtureSpec& f) { f.set_u32(FE + "hop_length", 0); },
         "funasr_nano: frame_shift = 0 is out of range"},
        {"sample rate 0", keep, [](FixtureSpec& f) { f.set_u32(FE + "sample_rate", 0); },
         "funasr_nano: sample_rate = 0 is out of range"},
        {"lfr_n 0", keep, [](FixtureSpec& f) { f.set_u32(FE + "lfr_n", 0); }, "funasr_nano: lfr_n = 0 is out of range"},
        {"win_length 0", keep, [](FixtureSpec& f) { f.set_u32(FE + "win_length", 0); },
         "funasr_nano: frame_length = 0 is out of range"},
        {"encoder blocks past the graph", keep, [](FixtureSpec& f) { f.set_u32(E + "n_blocks", 171); },
         "funasr_nano: stt.funasr_nano.encoder.n_blocks = 171 is out of range [2, 170]"},
        {"tp blocks past the graph", keep, [](FixtureSpec& f) { f.set_u32(E + "tp_blocks", 169); },
         "funasr_nano: stt.funasr_nano.encoder.tp_blocks = 169 is out of range [0, 168]"},
        {"adaptor blocks past the graph", keep, [](FixtureSpec& f) { f.set_u32(A + "n_blocks", 49); },
         "funasr_nano: stt.funasr_nano.adaptor.n_blocks = 49 is out of range [0, 48]"},
        {"decoder layers past the graphs", keep, [](FixtureSpec& f) { f.set_u32(D + "n_layers", 151); },
         "funasr_nano: stt.funasr_nano.decoder.n_layers = 151 is out of range [1, 150]"},
        {"n_blocks huge", keep, [](FixtureSpec& f) { f.set_u32(E + "n_blocks", 0xffffffffu); },
         "funasr_nano: encoder hparams invalid (n_blocks=-1"},
        {"encoder block not in the file", keep, [](FixtureSpec& f) { f.set_u32(E + "n_blocks", 3); },
         "funasr_nano: missing tensor \"enc.encoders.1.norm_attn.weight\""},
        {"tp block not in the file", keep, [](FixtureSpec& f) { f.set_u32(E + "tp_blocks", 2); },
         "funasr_nano: missing tensor \"enc.tp_encoders.1.norm_attn.weight\""},
        {"adaptor block not in the file", keep, [](FixtureSpec& f) { f.set_u32(A + "n_blocks", 40); },
         "funasr_nano: missing tensor \"adaptor.blocks.39.norm_attn.weight\""},
        {"decoder layer not in the file", keep, [](FixtureSpec& f) { f.set_u32(D + "n_layers", 100); },
         "funasr_nano: missing tensor \"dec.layers.99.norm_attn.weight\""},
        {"encoder_dim 0", keep, [](FixtureSpec& f) { f.set_u32(A + "encoder_dim", 0); },
         "funasr_nano: stt.funasr_nano.adaptor.encoder_dim = 0 is out of range"},
        {"pre_ffn_dim 0", keep, [](FixtureSpec& f) { f.set_u32(A + "pre_ffn_dim", 0); },
         "funasr_nano: stt.funasr_nano.adaptor.pre_ffn_dim = 0 is out of range"},
        {"block_ffn_dim 0", keep, [](FixtureSpec& f) { f.set_u32(A + "block_ffn_dim", 0); },
         "funasr_nano: stt.funasr_nano.adaptor.block_ffn_dim = 0 is out of range"},
        {"max_position 0", keep, [](FixtureSpec& f) { f.set_u32(D + "max_position_embeddings", 0); },
         "funasr_nano: stt.funasr_nano.decoder.max_position_embeddings = 0 is out of range"},
        {"odd head_dim", keep,
         [](FixtureSpec& f) { f.set_u32(D + "head_dim", 7); },
         "funasr_nano: decoder head_dim (7) must be even"},
        {"layer_norm_eps NaN", keep, [](FixtureSpec& f) { f.set_f32(A + "layer_norm_eps", std::nanf("")); },
         "funasr_nano: stt.funasr_nano.adaptor.layer_norm_eps = nan is out of range"},
        {"rms_norm_eps 0", keep, [](FixtureSpec& f) { f.set_f32(D + "rms_norm_eps", 0.0f); },
         "funasr_nano: stt.funasr_nano.decoder.rms_norm_eps = 0 is out of range"},
        {"rope_theta inf", keep,
         [](FixtureSpec& f) { f.set_f32(D + "rope_theta", std::numeric_limits<float>::infinity()); },
         "funasr_nano: stt.funasr_nano.decoder.rope_theta = inf is out of range"},
        {"rope_theta -1", keep, [](FixtureSpec& f) { f.set_f32(D + "rope_theta", -1.0f); },
         "funasr_nano: stt.funasr_nano.decoder.rope_theta = -1 is out of range"},
        {"embedding I32", keep, [](FixtureSpec& f) { retype(f, "dec.token_embd.weight", GGML_TYPE_I32); },
         "funasr_nano: dec.token_embd.weight type i32 is not supported"},
        // accepted
        {"no tp blocks", [](FunAsrNanoGeometry& g) { g.tp_blocks = 0; }, [](FixtureSpec&) {}, nullptr},
        {"no adaptor block", [](FunAsrNanoGeometry& g) { g.adaptor_blocks = 0; }, [](FixtureSpec&) {}, nullptr},
        {"Q8_0 embedding", wide, [](FixtureSpec& f) { retype(f, "dec.token_embd.weight", GGML_TYPE_Q8_0); }, nullptr},
        {"F16 embedding", keep, [](FixtureSpec& f) { retype(f, "dec.token_embd.weight", GGML_TYPE_F16); }, nullptr},
        {"BF16 embedding", keep, [](FixtureSpec& f) { retype(f, "dec.token_embd.weight", GGML_TYPE_BF16); }, nullptr},
        {"swish", keep, [](FixtureSpec& f) { f.set_str(D + "activation", "swish"); }, nullptr},
        {"gate and up Q8_0", wide,
         [](FixtureSpec& f) {
             // Only layer 0 changes, so this also shows that gate and up have to match within a
             // layer and not across layers. The wide geometry makes a row of 32 fit one Q8_0
             // block.
             retype(f, "dec.layers.0.ffn.gate.weight", GGML_TYPE_Q8_0);
             retype(f, "dec.layers.0.ffn.up.weight", GGML_TYPE_Q8_0);
         },
         nullptr},
        {"no chat template", keep, [](FixtureSpec& f) { f.remove("tokenizer.chat_template"); }, nullptr},
    };
    // Failures in the loop body are EXPECT, not ASSERT, so one bad row does not hide the rows
    // after it and the free at the end is still reached.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FunAsrNanoGeometry g;
        c.geom(g);
        // The order matters: the geometry goes in before the build, so "no tp blocks" gives a
        // fixture that is consistent without them. The mutation comes after, so setting tp_blocks
        // to 2 leaves the tensors behind and is refused.
        FixtureSpec f = make_funasr_nano_fixture(g);
        c.mutate(f);
        TempDir dir;
        LogCapture log;
        // Starts as null so that the check after a refusal can tell that no model was handed out.
        orvel_model* m = nullptr;
        const orvel_status st = load(f, dir, &m);
        if (c.msg == nullptr) {
            EXPECT_EQ(st, ORVEL_STATUS_OK) << log.joined();
            EXPECT_NE(m, nullptr);
        } else {
            EXPECT_EQ(st, ORVEL_STATUS_GGUF_LOAD_ERROR) << log.joined();
            EXPECT_EQ(m, nullptr);
            // A match on part of the log is enough. The "n_blocks huge" row relies on this:
            // 0xffffffff is reported as the signed value -1, and its expected text stops right
            // there.
            EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        }
        // Reached from both branches; after an expected refusal m is still null here.
        orvel_model_free(m);
    }
}

// Both functions are called directly with a null first argument, so no fixture is needed. The
// second call takes hp as the refused first call left it.
TEST(FunAsrNanoLoad, NullContextAndBlockCounts) {
    FunAsrNanoHParams hp;
    EXPECT_EQ(orvel::funasr_nano::read_funasr_nano_hparams(nullptr, hp), ORVEL_STATUS_INVALID_ARGUMENT);
    orvel::funasr_nano::FunAsrNanoWeights w;
    EXPECT_EQ(orvel::funasr_nano::build_funasr_nano_weights(nullptr, hp, w), ORVEL_STATUS_INVALID_ARGUMENT);
}

// Loads one default fixture with a variant name and compares the model's public record, chat ids,
// frontend parameters and weight lists with what the fixture holds.
TEST(FunAsrNanoLoad, ModelFields) {
    FunAsrNanoGeometry g;
    g.variant = "nano-test";
    TempDir dir;
    orvel_model* m = nullptr;
    LogCapture log;
    // ASSERT is needed here, because the next statement dereferences m.
    ASSERT_EQ(load(make_funasr_nano_fixture(g), dir, &m), ORVEL_STATUS_OK) << log.joined();
    // A reference into the object that m points to, so it must not be used after the free at the
    // end of the test.
    auto& fm = *static_cast<FunAsrNanoModel*>(m);
    EXPECT_EQ(fm.variant, "nano-test");
    EXPECT_EQ(fm.caps.sample_rate, 16000);
    EXPECT_FALSE(fm.caps.translate);
    EXPECT_EQ(fm.caps.max_timestamp_kind, 0);
    EXPECT_EQ(fm.caps.n_languages, 0);
    // Looks at bits 3 and 5 only: the mask is 8 | 32 = 40, and both must be set. Other feature
    // bits may change without failing this line.
    EXPECT_EQ(fm.features & ((1ull << 3) | (1ull << 5)), (1ull << 3) | (1ull << 5));
    // Compares addresses, so the accessor has to return the model's own tokenizer and not a copy.
    EXPECT_EQ(fm.tokenizer(), &fm.tok);
    using orvel::test::funasr_nano_fixture_piece;
    // The expected ids are looked up by piece in the fixture vocabulary, so adding or moving
    // pieces there does not break these lines.
    EXPECT_EQ(fm.chat.im_start, funasr_nano_fixture_piece("<|im_start|>"));
    EXPECT_EQ(fm.chat.im_end, funasr_nano_fixture_piece("<|im_end|>"));
    // The newline id is a literal because the fixture numbers this piece by its byte value, and
    // '\n' is 10.
    EXPECT_EQ(fm.chat.newline, 10);
    EXPECT_EQ(fm.chat.system, funasr_nano_fixture_piece("system"));
    EXPECT_EQ(fm.chat.user, funasr_nano_fixture_piece("user"));
    EXPECT_EQ(fm.chat.assistant, funasr_nano_fixture_piece("assistant"));
    // The end-of-stream id and the chat end marker are the same piece, so a reply that closes its
    // turn also ends the decoding.
    EXPECT_EQ(fm.hparams.eos_id, funasr_nano_fixture_piece("<|im_end|>"));
    EXPECT_EQ(fm.hparams.bos_id, -1);
    EXPECT_EQ(fm.hparams.n_vocab_pieces, 262);
    EXPECT_FALSE(fm.chat_template.empty());
    ASSERT_NE(fm.frontend, nullptr);
    EXPECT_FALSE(fm.frontend->params.apply_cmvn);
    EXPECT_TRUE(fm.frontend->params.cmvn_shift.empty());
    // The stacked feature width, 8 mels x 7 frames = 56, which is also the encoder's d_input.
    EXPECT_EQ(fm.frontend->params.feat_dim, 56);
    EXPECT_EQ(fm.frontend->params.lfr_n, 6);
    // Gate and up packed into one [hidden, 2 x intermediate] tensor per layer.
    for (const auto& b : fm.weights.dec_blocks) {
        // ASSERT guards the dereferences below.
        ASSERT_NE(b.gate_up, nullptr);
        EXPECT_EQ(b.gate_up->ne[0], 16);
        // Twice the intermediate width of 24. The loader refuses a layer whose gate and up types
        // differ, since one packed tensor has one element type.
        EXPECT_EQ(b.gate_up->ne[1], 48);
    }
    // One entry for n_blocks=2: the list holds n_blocks - 1 blocks. This agrees with the refusal
    // for n_blocks=3, where the first tensor reported missing is in enc.encoders.1.
    EXPECT_EQ(fm.weights.encoders.size(), 1u);
    EXPECT_EQ(fm.weights.tp_encoders.size(), 1u);
    EXPECT_EQ(fm.weights.adaptor_blocks.size(), 2u);
    orvel_model_free(m);
}

// The audio limit is what the context leaves after both reserves, times the duration of one audio
// token. With 4096 positions, 4096 - 48 - 256 = 3792 tokens remain, which is 3792 x 480 = 1820160
// ms at the low frame rate and 3792 x 60 = 227520 ms without it.
TEST(FunAsrNanoLoad, LimitsAndMaxAudio) {
    struct Case {
        int32_t max_pos;
        bool lfr;
        int64_t max_audio_ms;
        double ms_per_token;
    };
    // The first two rows sit on the boundary: 304 positions are used up by the reserves and leave
    // 0 ms, and one more position buys one token. A token lasts 60 ms, six frame steps of 10 ms,
    // or eight times that at the low frame rate.
    const Case cases[] = {
        {304, true, 0, 480.0},   {305, true, 480, 480.0},      {305, false, 60, 60.0},
        {4096, true, 1820160, 480.0}, {4096, false, 227520, 60.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.max_pos) + (c.lfr ? " lfr" : ""));
        FunAsrNanoGeometry g;
        g.max_positions = c.max_pos;
        g.low_frame_rate = c.lfr;
        TempDir dir;
        orvel_model* m = nullptr;
        // The limits are read through m right after this, so a failed load has to stop the test.
        ASSERT_EQ(load(make_funasr_nano_fixture(g), dir, &m), ORVEL_STATUS_OK);
        EXPECT_EQ(m->caps.max_audio_ms, c.max_audio_ms);
        orvel_session_limits lim;
        orvel_session_limits_init(&lim);
        EXPECT_TRUE(m->limits.ctx_limited);
        EXPECT_EQ(m->limits.max_ctx, c.max_pos);
        // This reserve and the next add up to the 304 positions that the first row of the table
        // has in total.
        EXPECT_EQ(m->limits.prompt_reserve, 48);
        EXPECT_EQ(m->limits.gen_reserve, 256);
        EXPECT_DOUBLE_EQ(m->limits.ms_per_token, c.ms_per_token);
        // Comes to 64 elements a position. The last factor covers keys and values together: the
        // session test below finds 32 a position in the key tensor alone.
        EXPECT_EQ(m->limits.kv_elems_per_pos, 2 * 8 * 2 * 2); // kv heads x head_dim x layers x 2
        orvel_model_free(m);
    }
    // File values whose product wraps 64 bits saturate.
    FunAsrNanoHParams hp;
    // Set directly on a bare record, without a file. Three factors of about 2^31 give about 2^93,
    // far past the 2^63 - 1 that the result type can hold.
    hp.max_position_embeddings = 0x7fffffff;
    hp.hop_length = 0x7fffffff;
    hp.lfr_n = 0x7fffffff;
    hp.sample_rate = 16000;
    EXPECT_EQ(orvel::funasr_nano::funasr_nano_max_audio_ms(hp), std::numeric_limits<int64_t>::max());
    // A zero rate gives 0 ms instead of a division by zero. The other fields keep their huge
    // values, so zero has to win over saturation.
    hp.sample_rate = 0;
    EXPECT_EQ(orvel::funasr_nano::funasr_nano_max_audio_ms(hp), 0);
}

// Loads the default fixture on construction. A failed load shows up as a null model, and the
// session tests do not free the model themselves.
struct LoadedModel : orvel::test::LoadedModel {
    LoadedModel() : orvel::test::LoadedModel(make_funasr_nano_fixture(FunAsrNanoGeometry{})) {}
};

// Passes this family's init_context to a shared helper, which does the refusal checks for it.
TEST(FunAsrNanoSession, RefusesAModelOfAnotherFamily) {
    LoadedModel l;
    orvel::test::expect_other_family_refused(l.model, orvel::funasr_nano::init_context);
}

// Creates several sessions in turn on one model, so it also shows that the settings of one session
// do not leak into the next.
TEST(FunAsrNanoSession, ParametersCacheAndFlashFlags) {
    LoadedModel l;
    ASSERT_NE(l.model, nullptr);
    struct Case {
        const char* what;
        int32_t precision;
        // A size of 0 leaves the record complete. With 16, the record ends before n_ctx, so the
        // 100 that the other rows see is ignored and n_ctx stays 0.
        uint64_t struct_size;
        const char* no_flash;
        const char* force_flash;
        ggml_type cache;
        int32_t n_ctx;
        bool flash;
    };
    // Automatic precision and F16 both give an F16 cache; only F32 changes the type. The two flash
    // variables are given as text, with null where a row does not use one.
    const Case cases[] = {
        {"defaults", ORVEL_PRECISION_AUTO, 0, nullptr, nullptr, GGML_TYPE_F16, 100, true},
        {"f32", ORVEL_PRECISION_F32, 0, nullptr, nullptr, GGML_TYPE_F32, 100, true},
        {"f16", ORVEL_PRECISION_F16, 0, nullptr, nullptr, GGML_TYPE_F16, 100, true},
        {"short record", ORVEL_PRECISION_AUTO, 16, nullptr, nullptr, GGML_TYPE_F16, 0, true},
        {"no flash", ORVEL_PRECISION_AUTO, 0, "1", nullptr, GGML_TYPE_F16, 100, false},
        {"both: force wins", ORVEL_PRECISION_AUTO, 0, "1", "1", GGML_TYPE_F16, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvel_session* s = nullptr;
        const orvel_status st =
            orvel::test::init_with_flash_env(orvel::funasr_nano::init_context, l.model, c.precision, c.struct_size, c.no_flash,
                                             c.force_flash, &s);
        ASSERT_EQ(st, ORVEL_STATUS_OK);
        auto* fs = static_cast<FunAsrNanoSession*>(s);
        // The type and the element count are read through this pointer next.
        ASSERT_NE(fs->kv.k, nullptr);
        EXPECT_EQ(fs->kv.k->type, c.cache);
        // The first cache has 2048 rows whether the requested n_ctx is 100 or 0, so its size does
        // not follow that parameter.
        EXPECT_EQ(fs->kv.n_ctx, 2048);
        // Rows x kv heads x head_dim x layers, 65536 elements in all: the keys of both layers
        // share one tensor.
        EXPECT_EQ(ggml_nelements(fs->kv.k), 2048 * 2 * 8 * 2);
        // Creating a session does not allocate the batched cache.
        EXPECT_EQ(fs->kv_batched.k, nullptr);
        EXPECT_EQ(fs->n_ctx, c.n_ctx);
        // Encoder and decoder take the same decision from the environment, so one expected value
        // serves both lines.
        EXPECT_EQ(fs->enc_flash, c.flash);
        EXPECT_EQ(fs->dec_flash, c.flash);
        // Freed inside the loop, while the model owned by l is still alive.
        orvel_session_free(s);
    }
}

} // namespace
