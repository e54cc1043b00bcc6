// Loading Granite Speech models: the metadata refusals with their messages
// (and the geometry the graphs cannot run, refused before it reaches them),
// the weight catalogue, chat pieces, capabilities, the audio limit and the
// context limits, the folded batch norm, the packed gate/up, and sessions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/model.h"
#include "ggml-backend.h"
#include "granite_fixture.h"
#include "models/granite/model.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::granite::GraniteHParams;
using orvel::granite::GraniteModel;
using orvel::test::FixtureSpec;
using orvel::test::GraniteGeometry;
using orvel::test::LogCapture;
using orvel::test::make_granite_fixture;
using orvel::test::TempDir;

// The key prefixes live at namespace scope so that the captureless lambdas in the case tables can
// use them.
const std::string E = "stt.granite.encoder.";
const std::string P = "stt.granite.projector.";
const std::string D = "stt.granite.decoder.";

// On success the model belongs to the caller; in this file Loaded frees it.
orvel_status load(const FixtureSpec& f, const TempDir& dir, orvel_model** out) {
    return orvel::test::load_fixture(f, dir, out);
}

// One way to spoil a fixture that would otherwise load, with the message the refusal must give.
// The geometry is applied before the fixture is built and shapes metadata and tensors together;
// the mutation edits the finished spec and can make the two disagree.
struct Mutation {
    const char* what;
    void (*geometry)(GraniteGeometry&); // null: the base geometry
    void (*mutate)(FixtureSpec&);       // null: the geometry alone
    const char* msg;
};

void no_change(GraniteGeometry&) {}

// The tokens with one piece renamed, so it is no longer found.
void rename_piece(FixtureSpec& f, const std::string& from, const std::string& to) {
    // Renaming keeps the token count at 264 and the other ids in place. Removing the piece would
    // also break the match with the decoder's vocab_size and could bring up a different refusal.
    auto vocab = orvel::test::granite_fixture_vocab();
    for (auto& p : vocab)
        if (p == from) p = to;
    f.set_arr_str("tokenizer.ggml.tokens", vocab);
}

// Each case must be refused for its own cause. Where a changed value would also upset a linked
// one, the case adjusts that one too, so the check under test is the one that speaks.
TEST(GraniteHParams, RefusalsNameTheirCause) {
    // Some numbers behind the messages: 1 << 31 turns negative as a signed 32-bit integer; 3 heads
    // of 8 make 24, not 16; 2 * 0x7fffffff + 1 is 4294967295, which only a 64-bit sum can report.
    // With a layer count of 100 or 30 the message names the last block, 99 or 29, not the first
    // one without tensors.
    const Mutation cases[] = {
        {"encoder hidden 0", nullptr, [](FixtureSpec& f) { f.set_u32(E + "hidden", 0); },
         "granite: encoder hparams must be positive"},
        {"encoder head_dim 2^31 (negative)", nullptr, [](FixtureSpec& f) { f.set_u32(E + "head_dim", 1u << 31); },
         "granite: encoder hparams must be positive"},
        {"3 encoder heads of 8", nullptr, [](FixtureSpec& f) { f.set_u32(E + "n_heads", 3); },
         "granite: encoder n_heads * head_dim (3 * 8) != hidden (16)"},
        {"context past max_pos_emb", nullptr, [](FixtureSpec& f) { f.set_u32(E + "context_size", 7); },
         "granite: context_size (7) > max_pos_emb (6)"},
        {"a capture without the wider projector input", nullptr,
         [](FixtureSpec& f) { f.set_arr_i32(E + "cat_hidden_layers", {1}); },
         "granite: prj.encoder_hidden_size (16) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 1) = 32"},
        {"a repeated capture counts once", nullptr,
         [](FixtureSpec& f) {
             // 48 would be right if both entries counted, 16 * (1 + 2). Repeats are dropped first,
             // which leaves 16 * (1 + 1) = 32 and a mismatch.
             f.set_arr_i32(E + "cat_hidden_layers", {1, 1}).set_u32(P + "encoder_hidden_size", 48);
         },
         "granite: prj.encoder_hidden_size (48) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 1) = 32"},
        {"capture entry -1", nullptr,
         [](FixtureSpec& f) {
             // 32 is the right width for one capture, so only the range of the entry is left to
             // refuse.
             f.set_arr_i32(E + "cat_hidden_layers", {-1}).set_u32(P + "encoder_hidden_size", 32);
         },
         "granite: cat_hidden_layers entry -1 out of range [0, 2)"},
        {"capture entry 2 of 2 blocks", nullptr,
         [](FixtureSpec& f) {
             // The width suits two captures, 16 * (1 + 2) = 48. Entry 1 is valid; 2 is not, as the
             // upper end of the range is excluded.
             f.set_arr_i32(E + "cat_hidden_layers", {1, 2}).set_u32(P + "encoder_hidden_size", 48);
         },
         "granite: cat_hidden_layers entry 2 out of range [0, 2)"},
        {"capture list of strings", nullptr,
         [](FixtureSpec& f) { f.set_arr_str(E + "cat_hidden_layers", {"1"}); },
         "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        {"projector intermediate 0", nullptr, [](FixtureSpec& f) { f.set_u32(P + "intermediate", 0); },
         "granite: projector hparams must be positive"},
        {"projector 5 heads", nullptr, [](FixtureSpec& f) { f.set_u32(P + "n_heads", 5); },
         "granite: projector hidden (12) not divisible by n_heads (5)"},
        {"projector relu", nullptr, [](FixtureSpec& f) { f.set_str(P + "hidden_act", "relu"); },
         "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
        {"projector rotary positions", nullptr,
         [](FixtureSpec& f) { f.set_str(P + "position_embedding_type", "rotary"); },
         "granite: unsupported projector position_embedding_type \"rotary\" (only absolute)"},
        {"decoder intermediate 0", nullptr, [](FixtureSpec& f) { f.set_u32(D + "intermediate_size", 0); },
         "granite: decoder hparams must be positive"},
        {"4 heads over 3 kv heads", nullptr, [](FixtureSpec& f) { f.set_u32(D + "n_kv_heads", 3); },
         "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder head_dim 8", nullptr, [](FixtureSpec& f) { f.set_u32(D + "head_dim", 8); },
         "granite: dec n_heads * head_dim (4 * 8) != hidden (16)"},
        {"decoder gelu", nullptr, [](FixtureSpec& f) { f.set_str(D + "hidden_act", "gelu"); },
         "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"attention multiplier 0", nullptr, [](FixtureSpec& f) { f.set_f32(D + "attention_multiplier", 0.0f); },
         "granite: decoder multipliers must be > 0 (emb=1.5, logits=2, attn=0, residual=0.7)"},
        {"residual multiplier -1", nullptr, [](FixtureSpec& f) { f.set_f32(D + "residual_multiplier", -1.0f); },
         "granite: decoder multipliers must be > 0 (emb=1.5, logits=2, attn=0.3, residual=-1)"},
        {"front-end fbank", nullptr, [](FixtureSpec& f) { f.set_str("stt.frontend.type", "fbank"); },
         "granite: unsupported frontend type \"fbank\""},
        {"per-feature normalisation", nullptr, [](FixtureSpec& f) { f.set_str("stt.frontend.normalize", "per_feature"); },
         "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {"slaney mel norm", nullptr, [](FixtureSpec& f) { f.set_str("stt.frontend.mel_norm", "slaney"); },
         "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {"missing key", nullptr, [](FixtureSpec& f) { f.remove(D + "logits_scaling"); },
         "granite: required KV \"stt.granite.decoder.logits_scaling\" missing or wrong type"},
        {"tie as a string", nullptr, [](FixtureSpec& f) { f.set_str(D + "tie_word_embeddings", "yes"); },
         "granite: optional KV \"stt.granite.decoder.tie_word_embeddings\" has wrong type"},
        // tokenizer and chat pieces
        {"no <|pad|>", nullptr, [](FixtureSpec& f) { rename_piece(f, "<|pad|>", "<|pud|>"); },
         "granite: tokenizer missing required piece \"<|pad|>\""},
        {"no <|audio|>", nullptr, [](FixtureSpec& f) { rename_piece(f, "<|audio|>", "<|audi|>"); },
         "granite: tokenizer missing required piece \"<|audio|>\""},
        {"vocabulary one short of the decoder", nullptr, [](FixtureSpec& f) { f.set_u32(D + "vocab_size", 265); },
         "granite: tokenizer vocab (264) != decoder vocab_size (265)"},
        {"no eos", nullptr, [](FixtureSpec& f) { f.remove("tokenizer.ggml.eos_token_id"); },
         "granite: tokenizer has no eos_token_id"},
        // weights
        {"Q8_0 gate beside an F16 up",
         [](GraniteGeometry& g) {
             // A Q8_0 row is made of blocks of 32 values, so the decoder is widened to 32, and
             // head_dim goes to 8 to keep 4 * 8 = 32.
             g.dec_hidden = 32;
             g.dec_head_dim = 8;
             g.matrix_type = GGML_TYPE_F16;
         },
         [](FixtureSpec& f) {
             // The gate comes back under the same name with only its type changed. Gate and up are
             // packed into one tensor at load, and a tensor has a single type, so a mixed pair
             // cannot be joined.
             f.remove_tensor("dec.blocks.0.ffn.gate.weight")
                 .add_tensor("dec.blocks.0.ffn.gate.weight", {32, 24}, GGML_TYPE_Q8_0, 0.3f);
         },
         "granite: ffn gate/up dtype mismatch at dec layer 0"},
        {"untied without an output head", [](GraniteGeometry& g) { g.tied = false; },
         [](FixtureSpec& f) { f.remove_tensor("dec.output.weight"); }, "granite: missing tensor \"dec.output.weight\""},
        {"bn variance shape", nullptr,
         [](FixtureSpec& f) {
             // The tensor is found by name and refused for its length. It sits in block 1, the
             // second of two, so a check that looked at the first block alone would miss it.
             f.remove_tensor("enc.blocks.1.conv.bn.running_var").add_tensor("enc.blocks.1.conv.bn.running_var", {16});
         },
         "granite: tensor \"enc.blocks.1.conv.bn.running_var\" shape mismatch"},
        {"encoder layers past the tensors", nullptr, [](FixtureSpec& f) { f.set_u32(E + "n_layers", 100); },
         "granite: missing tensor \"enc.blocks.99.norm_ff1.weight\""},
        {"projector layers past the tensors", nullptr, [](FixtureSpec& f) { f.set_u32(P + "n_layers", 30); },
         "granite: missing tensor \"proj.qformer.blocks.29.self_attn.q.weight\""},
        {"decoder layers past the tensors", nullptr, [](FixtureSpec& f) { f.set_u32(D + "n_layers", 100); },
         "granite: missing tensor \"dec.blocks.99.norm_attn.weight\""},
        // what the graphs cannot run
        {"input_dim not two frames", nullptr, [](FixtureSpec& f) { f.set_u32(E + "input_dim", 18); },
         "granite: stt.granite.encoder.input_dim (18) != 2 * stt.frontend.num_mels (8)"},
        {"window_size 0", nullptr, [](FixtureSpec& f) { f.set_u32("stt.granite.window_size", 0); },
         "granite: stt.granite.window_size = 0 is out of range [1, 4096]"},
        {"downsample_rate 0", nullptr, [](FixtureSpec& f) { f.set_u32("stt.granite.downsample_rate", 0); },
         "granite: stt.granite.downsample_rate = 0 is out of range [1, 6]"},
        {"downsample_rate 20 over windows of 15", nullptr,
         [](FixtureSpec& f) { f.set_u32("stt.granite.window_size", 15).set_u32("stt.granite.downsample_rate", 20); },
         "granite: stt.granite.downsample_rate = 20 is out of range [1, 15]"},
        {"2 queries per window", nullptr, [](FixtureSpec& f) { f.set_u32("stt.granite.downsample_rate", 3); },
         "granite: stt.granite.window_size / stt.granite.downsample_rate (6 / 3 = 2) is not a multiple of the 3 "
         "learned queries"},
        {"even conv kernel", nullptr, [](FixtureSpec& f) { f.set_u32(E + "conv_kernel_size", 4); },
         "granite: stt.granite.encoder.conv_kernel_size (4) must be odd"},
        {"odd decoder head_dim", nullptr,
         [](FixtureSpec& f) { f.set_u32(D + "n_heads", 16).set_u32(D + "head_dim", 1); },
         "granite: stt.granite.decoder.head_dim (1) must be even"},
        {"capture entry 0", nullptr,
         [](FixtureSpec& f) {
             // Entry 0 passes the [0, 2) range check and the width of 32 agrees with one capture,
             // so this needs the separate check that blocks count from 1.
             f.set_arr_i32(E + "cat_hidden_layers", {0}).set_u32(P + "encoder_hidden_size", 32);
         },
         "granite: stt.granite.encoder.cat_hidden_layers entry 0 captures no block (blocks count from 1)"},
        {"capture list past any encoder", nullptr,
         [](FixtureSpec& f) {
             // Without repeats this list is a single capture, so the cap applies to the raw
             // length. The projector width is left at 16, which would not match either: the cap
             // has to be checked before the width.
             f.set_arr_i32(E + "cat_hidden_layers", std::vector<int32_t>(5000, 1));
         },
         "granite: stt.granite.encoder.cat_hidden_layers holds 5000 entries (at most 1024)"},
        {"hidden x feedforward_mult past int32", nullptr,
         [](FixtureSpec& f) {
             // One head of 65536 keeps heads * head_dim equal to hidden, so the earlier encoder
             // check passes.
             f.set_u32(E + "hidden", 65536).set_u32(E + "n_heads", 1).set_u32(E + "head_dim", 65536);
             // 65536 * 40000 = 2621440000 is above 2147483647. The projector width follows hidden
             // because this fixture has no captures.
             f.set_u32(E + "feedforward_mult", 40000).set_u32(P + "encoder_hidden_size", 65536);
         },
         "granite: stt.granite.encoder.hidden * feedforward_mult = 2621440000 is out of range [1, 2147483647]"},
        {"hidden x conv_expansion past int32", nullptr,
         [](FixtureSpec& f) {
             f.set_u32(E + "hidden", 65536).set_u32(E + "n_heads", 1).set_u32(E + "head_dim", 65536);
             // Half the factor of the case above, but this product is doubled: 65536 * 20000 * 2
             // is again 2621440000.
             f.set_u32(E + "conv_expansion", 20000).set_u32(P + "encoder_hidden_size", 65536);
         },
         "granite: stt.granite.encoder.hidden * conv_expansion * 2 = 2621440000 is out of range [1, 2147483647]"},
        {"relative table past int32", nullptr, [](FixtureSpec& f) { f.set_u32(E + "max_pos_emb", 0x7fffffff); },
         "granite: stt.granite.encoder.2 * max_pos_emb + 1 = 4294967295 is out of range [1, 2147483647]"},
        {"hidden x (1 + k) past int32", nullptr,
         [](FixtureSpec& f) {
             // The smallest overflow of the width: 2^30 * (1 + 1) = 2^31, one more than a signed
             // 32-bit integer holds.
             f.set_u32(E + "hidden", 1u << 30).set_u32(E + "n_heads", 1).set_u32(E + "head_dim", 1u << 30);
             // 0x7fffffff is the largest width the key can give and still falls one short. The
             // product must be formed in 64 bits, or it would wrap to a negative number and the
             // message would show that instead.
             f.set_arr_i32(E + "cat_hidden_layers", {1}).set_u32(P + "encoder_hidden_size", 0x7fffffff);
         },
         "granite: prj.encoder_hidden_size (2147483647) does not match hidden*(1+|cat_hidden_layers|) = 1073741824 * "
         "(1 + 1) = 2147483648"},
        {"more decoder layers than its step graph holds", nullptr,
         [](FixtureSpec& f) { f.set_u32(D + "n_layers", 121); },
         "granite: stt.granite.decoder.n_layers = 121 is out of range [1, 120]"},
        {"context_size past the cap", nullptr,
         [](FixtureSpec& f) { f.set_u32(E + "context_size", 2000).set_u32(E + "max_pos_emb", 4000); },
         "granite: stt.granite.encoder.context_size = 2000 is out of range [1, 1024]"},
        {"infinite embedding multiplier", nullptr,
         [](FixtureSpec& f) { f.set_f32(D + "embedding_multiplier", INFINITY); },
         "granite: stt.granite.decoder.embedding_multiplier = inf is out of range"},
        {"NaN RMSNorm epsilon", nullptr, [](FixtureSpec& f) { f.set_f32(D + "rms_norm_eps", NAN); },
         "granite: stt.granite.decoder.rms_norm_eps = nan is out of range"},
        {"audio id past the vocabulary", nullptr, [](FixtureSpec& f) { f.set_u32("stt.granite.audio_token_id", 264); },
         "granite: stt.granite.audio_token_id = 264 is out of range [0, 263]"},
        // the front-end configuration, before the override tables and the build
        {"hop_length 8", nullptr, [](FixtureSpec& f) { f.set_u32("stt.frontend.hop_length", 8); },
         "granite: stt.frontend.hop_length = 8 is out of range [16, 2147483647]"},
        {"hop_length 0", nullptr, [](FixtureSpec& f) { f.set_u32("stt.frontend.hop_length", 0); },
         "granite: hop_length = 0"},
        {"win_length past n_fft with an override window", nullptr,
         [](FixtureSpec& f) {
             f.set_u32("stt.frontend.win_length", 1 << 20);
             // Four values do not fit a window length of 1048576 either, yet the message expected
             // is the one about win_length, so the configuration has to be judged before the
             // tensor is used.
             f.add_tensor("frontend.window", {4});
         },
         "granite: win_length = 1048576"},
    };
    for (const Mutation& c : cases) {
        SCOPED_TRACE(c.what);
        GraniteGeometry g;
        (c.geometry != nullptr ? c.geometry : no_change)(g);
        // A fresh fixture for each case, so no change carries over to the next. The geometry has
        // to be set by now, since the tensor shapes are derived from it.
        FixtureSpec f = make_granite_fixture(g);
        if (c.mutate != nullptr) c.mutate(f);
        orvel::test::expect_load_refused(f, c.what, c.msg);
    }
}

// Owns a loaded model and the directory its file was written to.
struct Loaded {
    TempDir dir;
    orvel_model* model = nullptr;
    // A destructor's body runs before the members are destroyed, so the model is freed while its
    // directory object still exists.
    ~Loaded() { orvel_model_free(model); }
    // The cast is unchecked: call this only after a load that returned OK for a Granite file.
    GraniteModel& gm() { return *static_cast<GraniteModel*>(model); }
};

// The counterpart of the refusals: fixtures that must load, each with a check on what the model
// then holds. The first case leaves the fixture unchanged and pins the defaults.
TEST(GraniteLoad, AcceptedVariantsAndWhatTheyGive) {
    struct Case {
        const char* what;
        void (*geometry)(GraniteGeometry&);
        void (*mutate)(FixtureSpec&);
        void (*check)(GraniteModel&);
    };
    const Case cases[] = {
        {"no word-timestamp key", no_change, [](FixtureSpec&) {},
         [](GraniteModel& m) {
             // A missing word-timestamp key counts as false. The cases below get 0 from an
             // explicit false and 3 from true.
             EXPECT_EQ(m.caps.max_timestamp_kind, 0);
             EXPECT_TRUE(m.caps.translate);
             EXPECT_EQ(m.caps.sample_rate, 16000);
             EXPECT_EQ(m.variant, "granite-speech");
             EXPECT_EQ(m.hparams.mel_norm, "htk");
             EXPECT_TRUE(m.hparams.cat_hidden_layers.empty());
             // The expected ids come from the fixture's own vocabulary, so they stay right when
             // pieces are added or moved there.
             EXPECT_EQ(m.chat.start_of_role, orvel::test::granite_fixture_piece("<|start_of_role|>"));
             EXPECT_EQ(m.hparams.pad_token_id, orvel::test::granite_fixture_piece("<|pad|>"));
             EXPECT_EQ(m.hparams.eos_token_id, orvel::test::granite_fixture_piece("<|end_of_text|>"));
             EXPECT_NE(m.features & (1ull << 3), 0u);
             EXPECT_EQ(m.backend_name, "CPU");
         }},
        {"word timestamps false", no_change,
         [](FixtureSpec& f) { f.set_bool("stt.capability.word_timestamps", false); },
         [](GraniteModel& m) { EXPECT_EQ(m.caps.max_timestamp_kind, 0); }},
        {"word timestamps true", no_change, [](FixtureSpec& f) { f.set_bool("stt.capability.word_timestamps", true); },
         [](GraniteModel& m) { EXPECT_EQ(m.caps.max_timestamp_kind, 3); }},
        {"no <|start_of_role|>", no_change,
         [](FixtureSpec& f) { rename_piece(f, "<|start_of_role|>", "<|start_of_rule|>"); },
         [](GraniteModel& m) {
             // Unlike <|pad|> and <|audio|>, this piece is optional: its absence gives an id of -1
             // and the load goes on. The other role piece is looked up on its own and must still
             // be found.
             EXPECT_EQ(m.chat.start_of_role, -1);
             EXPECT_GE(m.chat.end_of_role, 0);
         }},
        {"tied, with an output head present", no_change,
         [](FixtureSpec& f) { f.add_tensor("dec.output.weight", {16, 264}); },
         [](GraniteModel& m) { EXPECT_EQ(m.weights.output, nullptr); }},
        {"untied", [](GraniteGeometry& g) { g.tied = false; }, [](FixtureSpec&) {},
         [](GraniteModel& m) { EXPECT_NE(m.weights.output, nullptr); }},
        {"swish, explicit htk, a variant", no_change,
         [](FixtureSpec& f) {
             // "swish" is accepted as another name for silu, and naming "htk" outright gives the
             // same result as leaving the key out.
             f.set_str(D + "hidden_act", "swish").set_str("stt.frontend.mel_norm", "htk");
             // Replaces the default "granite-speech" that the first case expects.
             f.set_str("stt.variant", "granite-speech-3.3");
         },
         [](GraniteModel& m) { EXPECT_EQ(m.variant, "granite-speech-3.3"); }},
        {"a repeated capture", [](GraniteGeometry& g) { g.cat_layers = {1, 1}; }, [](FixtureSpec&) {},
         [](GraniteModel& m) { EXPECT_EQ(m.hparams.prj_encoder_hidden_size, 32); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraniteGeometry g;
        c.geometry(g);
        FixtureSpec f = make_granite_fixture(g);
        c.mutate(f);
        Loaded l;
        // Set up before the load so that a failure can print the messages logged on the way.
        LogCapture log;
        ASSERT_EQ(load(f, l.dir, &l.model), ORVEL_STATUS_OK) << log.joined();
        c.check(l.gm());
    }
}

// Only the hyper-parameters matter to these functions, so the test fills in a struct by hand and
// can try values that the loader refuses, such as a window of 0.
TEST(GraniteLoad, AudioLimitAndContextLimits) {
    struct Case {
        const char* what;
        int32_t window, downsample, hop, rate, positions;
        int64_t max_audio_ms;
        bool limited;
        double ms_per_token;
    };
    // The first row worked through: 4096 - 64 - 256 leaves 3776 positions for audio. At 15 / 5 = 3
    // tokens a window that is 1258 whole windows, the two spare positions going unused. A window
    // covers 15 * 2 frames of 10 ms, so 1258 * 300 ms = 377400 ms.
    const Case cases[] = {
        {"real geometry", 15, 5, 160, 16000, 4096, 377400, true, 100.0},
        {"no positions left past the prompt", 15, 5, 160, 16000, 320, 0, true, 100.0},
        {"downsample_rate 0 counts three queries", 15, 0, 160, 16000, 4096, 377400, true, 100.0},
        {"downsample_rate past the window", 15, 20, 160, 16000, 4096, 0, false, 0.0},
        {"window 0", 0, 5, 160, 16000, 4096, 0, false, 0.0},
        {"hop 0", 15, 5, 0, 16000, 4096, 0, false, 0.0},
        // 32 bits would wrap here: 15 * 160 * 5592298 * 2000 is 2.7e13.
        {"the longest context", 15, 5, 160, 16000, 1 << 24, 1677689400, true, 100.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fields not set below keep the struct's defaults.
        GraniteHParams hp;
        hp.window_size = c.window;
        hp.downsample_rate = c.downsample;
        hp.hop_length = c.hop;
        hp.sample_rate = c.rate;
        hp.dec_max_position_embeddings = c.positions;
        hp.dec_n_kv_heads = 8;
        hp.dec_head_dim = 64;
        hp.dec_n_layers = 40;
        // 0 has two meanings here: no room for audio when positions are 320, which is just the two
        // reserves, and no limit when the window, the hop or the queries per window come to 0. The
        // ctx_limited flag below tells them apart.
        EXPECT_EQ(orvel::granite::granite_max_audio_ms(hp), c.max_audio_ms);
        orvel_model::ContextLimits lim;
        orvel::granite::set_context_limits(hp, lim);
        EXPECT_EQ(lim.ctx_limited, c.limited);
        // With no limit derived, the remaining fields carry no promise, so they are not checked.
        if (!c.limited) continue;
        EXPECT_EQ(lim.max_ctx, c.positions);
        EXPECT_EQ(lim.prompt_reserve, 64);
        EXPECT_EQ(lim.gen_reserve, 256);
        // A window of 300 ms shared by 3 tokens. With downsample_rate 0 the count of 3 is assumed,
        // which is why that case gives the same 100 ms.
        EXPECT_DOUBLE_EQ(lim.ms_per_token, c.ms_per_token);
        // Keys and values, for 8 key/value heads of 64 in 40 layers: 40960 elements for each
        // position.
        EXPECT_EQ(lim.kv_elems_per_pos, 2 * 8 * 64 * 40);
    }
}

// The folded pair equals gamma / sqrt(var + 1e-5) and beta - mean * scale,
// in double precision from the written values; the packed gate/up holds the
// gate's bytes, then the up's.
TEST(GraniteLoad, FoldedBatchNormAndPackedGateUp) {
    // Two matrix types, because the packed tensor must keep the type of its parts and its bytes
    // must be copied without conversion.
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        GraniteGeometry g;
        g.matrix_type = type;
        // More than one decoder block, so a packing that mixed up the blocks would be caught.
        g.dec_layers = 2;
        const FixtureSpec f = make_granite_fixture(g);
        Loaded l;
        LogCapture log;
        ASSERT_EQ(load(f, l.dir, &l.model), ORVEL_STATUS_OK) << log.joined();
        GraniteModel& m = l.gm();
        for (int b = 0; b < g.enc_layers; ++b) {
            const std::string p = "enc.blocks." + std::to_string(b) + ".conv.bn.";
            // These are the values written to the file, so the expected result does not depend on
            // anything the loader computed.
            const auto& gam = f.tensor(p + "weight").values;
            const auto& bet = f.tensor(p + "bias").values;
            const auto& mu = f.tensor(p + "running_mean").values;
            const auto& var = f.tensor(p + "running_var").values;
            const auto& blk = m.weights.enc_blocks[static_cast<size_t>(b)];
            ASSERT_NE(blk.bn_scale, nullptr);
            std::vector<float> scale(gam.size()), shift(gam.size());
            ASSERT_EQ(static_cast<size_t>(ggml_nelements(blk.bn_scale)), gam.size());
            // The tensors live in a backend's buffer, so they are read through the backend, not
            // through their data pointer.
            ggml_backend_tensor_get(blk.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
            ggml_backend_tensor_get(blk.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
            for (size_t c = 0; c < gam.size(); ++c) {
                // Batch norm at inference is gamma * (x - mean) / sqrt(var + eps) + beta, which is
                // scale * x + shift. The eps keeps the root above zero for a channel with no
                // variance. With gamma 1, var 0.25, beta 0.5 and mean 0.1 the scale is about 2 and
                // the shift about 0.3.
                const double s = gam[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
                EXPECT_NEAR(scale[c], s, 1e-6) << c;
                // The shift is checked against the double-precision scale, so the tolerance has to
                // cover the rounding of the stored floats.
                EXPECT_NEAR(shift[c], bet[c] - mu[c] * s, 1e-6) << c;
            }
        }
        for (int i = 0; i < g.dec_layers; ++i) {
            const std::string p = "dec.blocks." + std::to_string(i) + ".ffn.";
            const auto& gate = f.tensor(p + "gate.weight").raw;
            const auto& up = f.tensor(p + "up.weight").raw;
            const ggml_tensor* packed = m.weights.dec_blocks[static_cast<size_t>(i)].gate_up;
            ASSERT_NE(packed, nullptr);
            EXPECT_EQ(packed->type, type);
            EXPECT_EQ(packed->ne[0], g.dec_hidden);
            // The two matrices are joined along the second dimension. Rows lie one after another
            // in memory, so this is the same as putting one tensor's bytes behind the other's.
            EXPECT_EQ(packed->ne[1], 2 * g.dec_intermediate);
            // Must hold before the comparisons below, which read both parts out of the one buffer.
            ASSERT_EQ(ggml_nbytes(packed), gate.size() + up.size());
            std::vector<uint8_t> bytes(ggml_nbytes(packed));
            ggml_backend_tensor_get(packed, bytes.data(), 0, bytes.size());
            EXPECT_EQ(0, std::memcmp(bytes.data(), gate.data(), gate.size()));
            // The order counts: with gate and up swapped, the type, shape and size checks above
            // would still pass while the two halves traded roles.
            EXPECT_EQ(0, std::memcmp(bytes.data() + gate.size(), up.data(), up.size()));
        }
    }
}

// A session's parameters carry their own size, and a field is read only when that size covers it.
TEST(GraniteLoad, SessionsTakeTheContextCapFromTheirRecord) {
    Loaded l;
    LogCapture log;
    ASSERT_EQ(load(make_granite_fixture(GraniteGeometry{}), l.dir, &l.model), ORVEL_STATUS_OK) << log.joined();
    struct Case {
        uint64_t struct_size;
        int32_t n_ctx, want;
    };
    // The same n_ctx is given twice. With the full size it is taken; a record of 16 bytes ends too
    // early for it, so the 500 is ignored and the cap stays 0.
    for (const Case& c : {Case{sizeof(orvel_session_params), 500, 500}, Case{16, 500, 0}}) {
        // The defaults are filled in first; the size and the cap are then overwritten, and the
        // other way round they could be lost.
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        sp.struct_size = c.struct_size;
        sp.n_ctx = c.n_ctx;
        orvel_session* s = nullptr;
        ASSERT_EQ(orvel::granite::init_context(l.model, &sp, &s), ORVEL_STATUS_OK);
        auto* gs = static_cast<orvel::granite::GraniteSession*>(s);
        EXPECT_EQ(gs->n_ctx, c.want);
        EXPECT_EQ(gs->kv.k, nullptr); // the runs size the cache
        // Freed inside the loop, and so before the model it was made from, which lives until the
        // end of the test.
        orvel_session_free(s);
    }
    // A bare base-class model is not a Granite model. It must be turned away before any cast to
    // one, and the session pointer stays null, so there is nothing to free.
    orvel_model other;
    orvel_session* s = nullptr;
    EXPECT_EQ(orvel::granite::init_context(&other, nullptr, &s), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

} // namespace
