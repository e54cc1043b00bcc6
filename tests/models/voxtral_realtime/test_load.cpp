// Loading Voxtral Realtime models: the metadata refusals with their
// messages, the weight catalogue, the tokenizer copies and special ids,
// capabilities, the packed decoder FFN, and session creation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/model.h"
#include "ggml-backend.h"
#include "models/voxtral_realtime/model.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"
#include "voxtral_realtime_fixture.h"

namespace {

using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::make_voxtral_rt_fixture;
using orvel::test::TempDir;
using orvel::test::VoxtralRtGeometry;
using orvel::voxtral_realtime::Model;
using orvel::voxtral_realtime::Session;

// E, P, D and T are prefixes that the tests join to a short key name, so E + "d_model" gives the
// full key; PAD is already a whole key. They sit at namespace scope so that the lambdas in the
// tables can use them without a capture, which a plain function pointer would not allow.
const std::string E = "stt.voxtral_realtime.encoder.";
const std::string P = "stt.voxtral_realtime.projector.";
const std::string D = "stt.voxtral_realtime.decoder.";
const std::string T = "stt.voxtral_realtime.time.";
const std::string PAD = "stt.voxtral_realtime.streaming_pad_token_id";

// Passes the status back unasserted, so a caller can assert on it and add its own log text. After
// ORVEL_STATUS_OK the caller owns the model in out and releases it with orvel_model_free.
orvel_status load(const FixtureSpec& f, const TempDir& dir, orvel_model** out) {
    return orvel::test::load_fixture(f, dir, out);
}

// A tensor re-added with another type and the same shape (random values).
void retype(FixtureSpec& f, const std::string& name, ggml_type type) {
    // The shape is copied before the tensor is removed, because f.tensor(name) refers to the entry
    // that remove_tensor drops. Removing first also keeps the name from appearing twice in the
    // spec.
    const std::vector<int64_t> ne = f.tensor(name).ne;
    f.remove_tensor(name).add_tensor(name, ne, type, 0.3f);
}

// One broken model file. The geom hook runs before the fixture is built, so metadata and tensors
// change together and still agree; mutate edits the finished spec, which is how a key or tensor
// comes to disagree with the rest. Both are plain function pointers, so the lambdas stored here
// cannot capture anything.
struct Refusal {
    const char* what;
    void (*geom)(VoxtralRtGeometry&);
    void (*mutate)(FixtureSpec&);
    const char* msg;
};

// Fills the geom slot of rows that keep the default sizes. The loops call geom without testing it,
// so a null pointer there would crash.
void no_geom(VoxtralRtGeometry&) {}

// The message matters as much as the refusal: many rows could be turned down by more than one
// check, and only the text shows which one fired. With n_heads and n_kv_heads both 0 the
// positivity check answers, but n_heads 32 with n_kv_heads 0 gets past it and is caught by the
// equality check instead.
TEST(VoxtralRtLoad, RefusalsCarryStatus4AndTheirMessage) {
    // Rows that set several keys do so to get past earlier checks. With d_model 70000, input_dim
    // becomes 140000 = 70000 * 2, so the projector product agrees and the range check is the one
    // that speaks. The default sizes appear in the messages: 16 * 2 = 32 for the projector, 4
    // units per token times hop 20000 = 80000. A delay of 0x80000000 is reported as -2147483648
    // because the unsigned value ends up in a signed 32-bit integer.
    const Refusal cases[] = {
        // the checks, in order
        {"encoder d_model 0", no_geom, [](FixtureSpec& f) { f.set_u32(E + "d_model", 0); },
         "voxtral_realtime: encoder hparams must be positive"},
        {"encoder n_heads 0 and n_kv_heads 0", no_geom,
         [](FixtureSpec& f) { f.set_u32(E + "n_heads", 0).set_u32(E + "n_kv_heads", 0); },
         "voxtral_realtime: encoder hparams must be positive"},
        {"encoder sliding_window 0", no_geom, [](FixtureSpec& f) { f.set_u32(E + "sliding_window", 0); },
         "voxtral_realtime: encoder hparams must be positive"},
        {"encoder n_kv_heads 0 with n_heads 32", no_geom,
         [](FixtureSpec& f) { f.set_u32(E + "n_heads", 32).set_u32(E + "n_kv_heads", 0); },
         "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
        {"projector input_dim 20", no_geom, [](FixtureSpec& f) { f.set_u32(P + "input_dim", 20); },
         "voxtral_realtime: projector input_dim (20) != enc_d_model*downsample (32)"},
        {"decoder n_kv_heads 0", no_geom, [](FixtureSpec& f) { f.set_u32(D + "n_kv_heads", 0); },
         "voxtral_realtime: decoder hparams must be positive"},
        {"decoder intermediate 0", no_geom, [](FixtureSpec& f) { f.set_u32(D + "intermediate_size", 0); },
         "voxtral_realtime: decoder hparams must be positive"},
        {"3 heads over 2 kv heads", no_geom, [](FixtureSpec& f) { f.set_u32(D + "n_heads", 3); },
         "voxtral_realtime: n_heads (3) not divisible by n_kv_heads (2)"},
        {"tie false", no_geom, [](FixtureSpec& f) { f.set_bool(D + "tie_word_embeddings", false); },
         "voxtral_realtime: decoder expects tied lm_head"},
        {"decoder gelu", no_geom, [](FixtureSpec& f) { f.set_str(D + "hidden_act", "gelu"); },
         "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
        {"encoder relu", no_geom, [](FixtureSpec& f) { f.set_str(E + "hidden_act", "relu"); },
         "voxtral_realtime: unsupported encoder hidden_act \"relu\""},
        {"projector silu", no_geom, [](FixtureSpec& f) { f.set_str(P + "hidden_act", "silu"); },
         "voxtral_realtime: unsupported projector hidden_act \"silu\""},
        {"time embed_dim 20", no_geom, [](FixtureSpec& f) { f.set_u32(T + "embed_dim", 20); },
         "voxtral_realtime: time_embed_dim (20) != dec_hidden (16)"},
        {"frontend fbank", no_geom, [](FixtureSpec& f) { f.set_str("stt.frontend.type", "fbank"); },
         "voxtral_realtime: unsupported frontend type \"fbank\""},
        // keys
        {"pad id stored signed", no_geom, [](FixtureSpec& f) { f.set_i32(PAD, 32); },
         "voxtral_realtime: streaming_pad_token_id wrong type"},
        {"encoder rope_theta missing", no_geom, [](FixtureSpec& f) { f.remove(E + "rope_theta"); },
         "voxtral_realtime: required KV \"stt.voxtral_realtime.encoder.rope_theta\" missing or wrong type"},
        {"global_log_mel_max missing", no_geom, [](FixtureSpec& f) { f.remove("stt.frontend.global_log_mel_max"); },
         "required KV \"stt.frontend.global_log_mel_max\" missing"},
        {"pad_mode an integer", no_geom, [](FixtureSpec& f) { f.set_u32("stt.frontend.pad_mode", 1); },
         "optional KV \"stt.frontend.pad_mode\" has wrong type"},
        // tokenizer and special ids
        {"vocab_size 300 for 289 pieces", no_geom, [](FixtureSpec& f) { f.set_u32(D + "vocab_size", 300); },
         "voxtral_realtime: tokenizer vocab (289) != decoder vocab_size (300)"},
        {"no bos", no_geom, [](FixtureSpec& f) { f.remove("tokenizer.ggml.bos_token_id"); },
         "voxtral_realtime: tokenizer missing bos/eos id"},
        {"no eos", no_geom, [](FixtureSpec& f) { f.remove("tokenizer.ggml.eos_token_id"); },
         "voxtral_realtime: tokenizer missing bos/eos id"},
        {"pad id 2^31", no_geom, [](FixtureSpec& f) { f.set_u32(PAD, 0x80000000u); },
         "voxtral_realtime: invalid streaming_pad token id"},
        {"pad id past the vocabulary", no_geom, [](FixtureSpec& f) { f.set_u32(PAD, 289); },
         "stt.voxtral_realtime.streaming_pad_token_id = 289 is out of range [0, 288]"},
        // catalogue
        {"Q8_0 gate over an F16 up in decoder layer 3",
         [](VoxtralRtGeometry& g) {
             // Q8_0 stores values in blocks of 32, so a row must be a multiple of 32 long; the
             // default width of 16 could not hold a Q8_0 gate. Four layers make index 3 exist, and
             // F16 matrices leave the up tensor at F16 once the gate alone is retyped.
             g.hidden = 32;
             g.dec_layers = 4;
             g.matrix_type = GGML_TYPE_F16;
         },
         [](FixtureSpec& f) { retype(f, "dec.blocks.3.ffn.gate.weight", GGML_TYPE_Q8_0); },
         "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 3"},
        {"F16 gate over an F32 up in encoder layer 1", no_geom,
         [](FixtureSpec& f) { retype(f, "enc.blocks.1.ffn.gate.weight", GGML_TYPE_F16); },
         "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 1"},
        {"inv_freq of 7", no_geom,
         [](FixtureSpec& f) {
             // The name stays and only the length changes, so the shape check is reached and not
             // the missing-tensor one. The expected length is half the embedding width: 8 for the
             // default 16, which makes 7 one short.
             f.remove_tensor("dec.time_embed.inv_freq").add_tensor("dec.time_embed.inv_freq", {7});
         },
         "tensor \"dec.time_embed.inv_freq\" shape mismatch"},
        {"encoder K bias-free weight missing", no_geom,
         [](FixtureSpec& f) { f.remove_tensor("enc.blocks.1.attn.k.weight"); },
         "voxtral_realtime: missing tensor \"enc.blocks.1.attn.k.weight\""},
        // what the checks leave open
        {"downsample_factor 0 (input_dim 0)", no_geom,
         [](FixtureSpec& f) { f.set_u32(P + "downsample_factor", 0).set_u32(P + "input_dim", 0); },
         "stt.voxtral_realtime.projector.downsample_factor = 0 is out of range"},
        {"audio_length_per_tok 0", no_geom, [](FixtureSpec& f) { f.set_u32(P + "audio_length_per_tok", 0); },
         "stt.voxtral_realtime.projector.audio_length_per_tok = 0 is out of range"},
        {"ada_hidden 0", no_geom, [](FixtureSpec& f) { f.set_u32(T + "ada_hidden", 0); },
         "stt.voxtral_realtime.time.ada_hidden = 0 is out of range"},
        {"audio_length_per_tok 6 for downsample 2", no_geom,
         [](FixtureSpec& f) { f.set_u32(P + "audio_length_per_tok", 6); },
         "voxtral_realtime: audio_length_per_tok (6) != 2 * downsample_factor (2)"},
        {"decoder max_position_embeddings 0", no_geom,
         [](FixtureSpec& f) { f.set_u32(D + "max_position_embeddings", 0); },
         "stt.voxtral_realtime.decoder.max_position_embeddings = 0 is out of range"},
        {"decoder sliding_window 0", no_geom, [](FixtureSpec& f) { f.set_u32(D + "sliding_window", 0); },
         "stt.voxtral_realtime.decoder.sliding_window = 0 is out of range"},
        {"delay 31", no_geom, [](FixtureSpec& f) { f.set_u32(T + "default_num_delay_tokens", 31); },
         "stt.voxtral_realtime.time.default_num_delay_tokens = 31 is out of range [0, 30]"},
        {"delay 2^31", no_geom, [](FixtureSpec& f) { f.set_u32(T + "default_num_delay_tokens", 0x80000000u); },
         "stt.voxtral_realtime.time.default_num_delay_tokens = -2147483648 is out of range"},
        {"decoder eps NaN", no_geom,
         [](FixtureSpec& f) { f.set_f32(D + "rms_norm_eps", std::numeric_limits<float>::quiet_NaN()); },
         "stt.voxtral_realtime.decoder.rms_norm_eps = nan is out of range"},
        {"encoder eps 0", no_geom, [](FixtureSpec& f) { f.set_f32(E + "rms_norm_eps", 0.0f); },
         "stt.voxtral_realtime.encoder.rms_norm_eps = 0 is out of range"},
        {"encoder rope_theta -1", no_geom, [](FixtureSpec& f) { f.set_f32(E + "rope_theta", -1.0f); },
         "stt.voxtral_realtime.encoder.rope_theta = -1 is out of range"},
        {"decoder rope_theta inf", no_geom,
         [](FixtureSpec& f) { f.set_f32(D + "rope_theta", std::numeric_limits<float>::infinity()); },
         "stt.voxtral_realtime.decoder.rope_theta = inf is out of range"},
        {"encoder head_dim 7", no_geom, [](FixtureSpec& f) { f.set_u32(E + "head_dim", 7); },
         "voxtral_realtime: encoder head_dim (7) must be even"},
        {"decoder head_dim 5", no_geom, [](FixtureSpec& f) { f.set_u32(D + "head_dim", 5); },
         "voxtral_realtime: decoder head_dim (5) must be even"},
        {"encoder d_model 70000", no_geom,
         [](FixtureSpec& f) { f.set_u32(E + "d_model", 70000).set_u32(P + "input_dim", 140000); },
         "stt.voxtral_realtime.encoder.d_model = 70000 is out of range"},
        {"encoder 300 heads of 300", no_geom,
         [](FixtureSpec& f) {
             // Both head counts move together to satisfy the n_heads == n_kv_heads rule, and 300
             // is even, so the head_dim parity rule holds too. What remains is the product, 300 *
             // 300 = 90000, which is refused although neither factor is reported by itself.
             f.set_u32(E + "n_heads", 300).set_u32(E + "n_kv_heads", 300).set_u32(E + "head_dim", 300);
         },
         "stt.voxtral_realtime.encoder.n_heads * head_dim = 90000 is out of range"},
        {"decoder 4096 heads of 4096", no_geom,
         [](FixtureSpec& f) { f.set_u32(D + "n_heads", 4096).set_u32(D + "head_dim", 4096); },
         "stt.voxtral_realtime.decoder.n_heads * head_dim = 16777216 is out of range"},
        {"hop 8", no_geom, [](FixtureSpec& f) { f.set_u32("stt.frontend.hop_length", 8); },
         "voxtral_realtime: stt.frontend.hop_length = 8 is out of range [16, 2147483647]"},
        {"hop 20000 x 4 per token", no_geom, [](FixtureSpec& f) { f.set_u32("stt.frontend.hop_length", 20000); },
         "stt.frontend.hop_length * audio_length_per_tok = 80000 is out of range"},
        {"129 encoder layers", no_geom, [](FixtureSpec& f) { f.set_u32(E + "n_layers", 129); },
         "stt.voxtral_realtime.encoder.n_layers = 129 is out of range [1, 128]"},
        {"129 decoder layers", no_geom, [](FixtureSpec& f) { f.set_u32(D + "n_layers", 129); },
         "stt.voxtral_realtime.decoder.n_layers = 129 is out of range [1, 128]"},
        {"num_mels 20 for 16 mel bins", no_geom, [](FixtureSpec& f) { f.set_u32("stt.frontend.num_mels", 20); },
         "voxtral_realtime: encoder num_mel_bins (16) != frontend num_mels (20)"},
        {"win_length 0 before the window override", no_geom,
         [](FixtureSpec& f) {
             // Both the key and the tensor are changed, and the message has to name win_length:
             // the zero must be caught before the override tensor is measured against it.
             f.set_u32("stt.frontend.win_length", 0).add_tensor("frontend.window", {400});
         },
         "voxtral_realtime: win_length"},
        {"window override of 399", no_geom, [](FixtureSpec& f) { f.add_tensor("frontend.window", {399}); },
         "frontend.window"},
    };
    // Every row starts from a new geometry and a new spec, so an edit made by one row cannot leak
    // into the next. The trace puts the row's label on any failure raised inside the helper.
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        VoxtralRtGeometry g;
        // The order is fixed: geometry, build, mutate. Sizes changed after make_voxtral_rt_fixture
        // would have no effect on the spec, and mutate needs the finished spec to edit.
        c.geom(g);
        FixtureSpec f = make_voxtral_rt_fixture(g);
        c.mutate(f);
        orvel::test::expect_load_refused(f, c.what, c.msg);
    }
}

// The counterpart of Refusal for files that must load. In place of a message it has a check that
// reads the loaded model; the reference is valid only during the call, since the loop frees the
// model right after.
struct Accepted {
    const char* what;
    void (*geom)(VoxtralRtGeometry&);
    void (*mutate)(FixtureSpec&);
    void (*check)(const Model&);
};

// Covers defaults for absent keys, values at the edge of their range, and alternative spellings.
// "swish" is kept in the hparams as written and is not rewritten to another name.
TEST(VoxtralRtLoad, AcceptedVariantsOfTheMetadata) {
    // The two embed_dim rows pin the rounding of the frequency count: 128 / 2 = 64, and 129 / 2
    // also gives 64 in integer division. They change the geometry and not a key, so the width and
    // the inv_freq tensor stay in step.
    const Accepted cases[] = {
        {"no pad id key: 32", no_geom, [](FixtureSpec& f) { f.remove(PAD); },
         [](const Model& m) {
             // The default has to arrive in both places: the value read from the metadata and the
             // resolved id kept in specials.
             EXPECT_EQ(m.hparams.streaming_pad_token_id, 32);
             EXPECT_EQ(m.specials.streaming_pad, 32);
         }},
        {"pad id 40", no_geom, [](FixtureSpec& f) { f.set_u32(PAD, 40); },
         [](const Model& m) { EXPECT_EQ(m.specials.streaming_pad, 40); }},
        {"decoder swish", no_geom, [](FixtureSpec& f) { f.set_str(D + "hidden_act", "swish"); },
         [](const Model& m) { EXPECT_EQ(m.hparams.dec_hidden_act, "swish"); }},
        {"tie absent: true", no_geom, [](FixtureSpec& f) { f.remove(D + "tie_word_embeddings"); },
         [](const Model& m) { EXPECT_TRUE(m.hparams.tie_word_embeddings); }},
        {"embed_dim 128: 64 frequencies", [](VoxtralRtGeometry& g) { g.hidden = 128; }, [](FixtureSpec&) {},
         [](const Model& m) { EXPECT_EQ(m.weights.time_inv_freq->ne[0], 64); }},
        {"embed_dim 129: 64 frequencies", [](VoxtralRtGeometry& g) { g.hidden = 129; }, [](FixtureSpec&) {},
         [](const Model& m) { EXPECT_EQ(m.weights.time_inv_freq->ne[0], 64); }},
        {"delay 0 and 30", no_geom, [](FixtureSpec& f) { f.set_u32(T + "default_num_delay_tokens", 30); },
         [](const Model& m) { EXPECT_EQ(m.hparams.default_num_delay_tokens, 30); }},
        {"no optional front-end keys", no_geom,
         [](FixtureSpec& f) { f.remove("stt.frontend.pad_mode").remove("stt.frontend.center"); },
         [](const Model& m) {
             // With their keys removed, pad_mode falls back to "reflect" and center to true. A
             // missing optional key is accepted, whereas one of the wrong type is refused, as the
             // pad_mode row of the refusal table shows.
             EXPECT_EQ(m.hparams.pad_mode, "reflect");
             EXPECT_EQ(m.hparams.mel_norm, "slaney");
             EXPECT_TRUE(m.hparams.center);
         }},
        {"Q8_0 matrices",
         [](VoxtralRtGeometry& g) {
             // Widths are set to 32 because a Q8_0 row must be made of whole blocks of 32 values.
             // The decoder's 8 heads over 4 kv heads keep the divisibility rule, 8 / 4 = 2.
             g.hidden = 32;
             g.d_model = 32;
             g.intermediate = 32;
             g.ffn_dim = 32;
             g.ada_hidden = 32;
             g.enc_heads = 4;
             g.dec_heads = 8;
             g.dec_kv_heads = 4;
             g.matrix_type = GGML_TYPE_Q8_0;
         },
         [](FixtureSpec&) {},
         [](const Model& m) { EXPECT_EQ(m.weights.dec_blocks[0].gate_up->type, GGML_TYPE_Q8_0); }},
    };
    // Same order as in the refusal test: geometry, build, mutate, then load.
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.what);
        VoxtralRtGeometry g;
        c.geom(g);
        FixtureSpec f = make_voxtral_rt_fixture(g);
        c.mutate(f);
        TempDir dir;
        // Must exist before the load, so that the loader's messages are captured and can be
        // printed if the status is not OK.
        LogCapture log;
        orvel_model* m = nullptr;
        // Fatal on purpose: after a failed load there is no model for the check to read.
        ASSERT_EQ(load(f, dir, &m), ORVEL_STATUS_OK) << log.joined();
        // static_cast does no runtime check. It is valid because the fixture describes a model of
        // this family, so the object behind the base pointer is this Model.
        c.check(*static_cast<Model*>(m));
        orvel_model_free(m);
    }
}

TEST(VoxtralRtLoad, ModelHeaderCapabilitiesAndSpecials) {
    // The variant goes in through the geometry before the build, while mutate edits the finished
    // spec, so a row can choose either way of changing the file.
    struct Case {
        const char* what;
        std::string variant;
        void (*mutate)(FixtureSpec&);
        const char* want_variant;
        bool want_streaming;
    };
    // The two capability rows behave differently. Streaming follows the file, so false there turns
    // it off; translate is reported as false even when the file says true.
    const Case cases[] = {
        {"no variant key", "", [](FixtureSpec&) {}, "voxtral-mini-4b-realtime-2602", true},
        {"empty variant", "", [](FixtureSpec& f) { f.set_str("stt.variant", ""); }, "voxtral-mini-4b-realtime-2602",
         true},
        {"own variant", "rt-tiny", [](FixtureSpec&) {}, "rt-tiny", true},
        {"streaming false in the file", "", [](FixtureSpec& f) { f.set_bool("stt.capability.streaming", false); },
         "voxtral-mini-4b-realtime-2602", false},
        {"translate true in the file", "", [](FixtureSpec& f) { f.set_bool("stt.capability.translate", true); },
         "voxtral-mini-4b-realtime-2602", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VoxtralRtGeometry g;
        g.variant = c.variant;
        FixtureSpec f = make_voxtral_rt_fixture(g);
        c.mutate(f);
        TempDir dir;
        orvel_model* m = nullptr;
        ASSERT_EQ(load(f, dir, &m), ORVEL_STATUS_OK);
        EXPECT_STREQ(orvel_model_variant_string(m), c.want_variant);
        EXPECT_STREQ(orvel_model_arch_string(m), "voxtral_realtime");
        orvel_capabilities caps;
        orvel_capabilities_init(&caps);
        ASSERT_EQ(orvel_model_get_capabilities(m, &caps), ORVEL_STATUS_OK);
        EXPECT_EQ(caps.sample_rate, 16000);
        EXPECT_EQ(caps.max_timestamp_kind, 0);
        EXPECT_EQ(caps.max_audio_ms, 0);
        // Holds for all rows, including the one that writes translate = true into the file.
        EXPECT_FALSE(caps.translate);
        EXPECT_EQ(caps.streaming, c.want_streaming);
        EXPECT_EQ(caps.reserved_flag, 1);
        EXPECT_TRUE(orvel_model_supports(m, 3));
        const Model& vm = *static_cast<Model*>(m);
        // No context limit is recorded for this family, so the two zeros below go with ctx_limited
        // being false and do not describe a context of zero positions.
        EXPECT_FALSE(vm.limits.ctx_limited);
        EXPECT_EQ(vm.limits.max_ctx, 0);
        EXPECT_EQ(vm.limits.kv_elems_per_pos, 0);
        EXPECT_EQ(vm.specials.bos, 1);
        EXPECT_EQ(vm.specials.eos, 2);
        EXPECT_EQ(vm.specials.streaming_pad, 32);
        // A number of tokens, not an id. It equals the pad id on the line above only in value, so
        // changing one does not call for changing the other.
        EXPECT_EQ(vm.specials.n_left_pad_tokens, 32);
        // 289 pieces give valid ids 0 to 288, the range quoted in the refusal of pad id 289. The
        // -1 expected below lies outside it and so can name no piece.
        EXPECT_EQ(vm.hparams.n_vocab_pieces, 289);
        EXPECT_EQ(vm.hparams.replay_fill_id, -1);
        EXPECT_NE(vm.tokenizer(), nullptr);
        EXPECT_NE(vm.frontend, nullptr);
        orvel_model_free(m);
    }
}

// The packed tensor holds the gate's bytes, then the up's, per layer.
TEST(VoxtralRtLoad, PackedGateUpIsGateThenUp) {
    // Two element sizes, 4 bytes and 2 bytes, so a wrong offset for the second half cannot pass by
    // suiting only one of them.
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        VoxtralRtGeometry g;
        g.matrix_type = type;
        // Kept const and alive after the load, because its raw bytes are the reference that the
        // model's tensors are compared with.
        const FixtureSpec f = make_voxtral_rt_fixture(g);
        TempDir dir;
        orvel_model* m = nullptr;
        ASSERT_EQ(load(f, dir, &m), ORVEL_STATUS_OK);
        const Model& vm = *static_cast<Model*>(m);
        for (int i = 0; i < g.dec_layers; ++i) {
            const std::string p = "dec.blocks." + std::to_string(i) + ".ffn.";
            const auto& gate = f.tensor(p + "gate.weight").raw;
            const auto& up = f.tensor(p + "up.weight").raw;
            // The tensor belongs to the model, so it has to be read before orvel_model_free below.
            const ggml_tensor* packed = vm.weights.dec_blocks[static_cast<size_t>(i)].gate_up;
            ASSERT_NE(packed, nullptr);
            EXPECT_EQ(packed->type, type);
            EXPECT_EQ(packed->ne[0], g.hidden);
            // The halves are stacked along the second dimension: rows 0 to intermediate - 1 are
            // the gate, the next intermediate rows are the up. One tensor has one type, which is
            // why the loader refuses a layer whose gate and up types differ.
            EXPECT_EQ(packed->ne[1], 2 * g.intermediate);
            std::vector<uint8_t> bytes(ggml_nbytes(packed));
            // Reads through the backend call and not through the data pointer, since a tensor's
            // buffer need not lie in memory that the host can address.
            ggml_backend_tensor_get(packed, bytes.data(), 0, bytes.size());
            // ggml stores rows one after another, so stacking two matrices of equal row length is
            // the same as joining their bytes. Nothing is converted on the way, which allows an
            // exact comparison with no tolerance.
            std::vector<uint8_t> want(gate);
            want.insert(want.end(), up.begin(), up.end());
            EXPECT_EQ(bytes, want) << "layer " << i;
        }
        orvel_model_free(m);
    }
}

// Leaves both variables unset when the scope ends, also when a failed ASSERT returns early, so
// that sessions created by later tests in the process are not affected.
struct EnvGuard {
    ~EnvGuard() {
        unsetenv("ORVEL_NO_FLASH");
        unsetenv("ORVEL_FORCE_FLASH");
    }
};

// One model serves all the blocks below. Each block frees its sessions itself, and the model goes
// last, after the final session.
TEST(VoxtralRtSession, ParametersPrecisionAndFlash) {
    VoxtralRtGeometry g;
    TempDir dir;
    orvel_model* m = nullptr;
    ASSERT_EQ(load(make_voxtral_rt_fixture(g), dir, &m), ORVEL_STATUS_OK);

    {
        // A model of another family is refused.
        struct Foreign : orvel_model {
        } foreign;
        // With a null arch the object cannot pass for a model of this family. init_context is
        // called directly, so its own check gives the answer, and the output pointer must still be
        // null afterwards.
        foreign.arch = nullptr;
        orvel_session* s = nullptr;
        EXPECT_EQ(orvel::voxtral_realtime::init_context(&foreign, nullptr, &s), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(s, nullptr);
    }

    struct Prec {
        int32_t precision;
        ggml_type want;
    };
    // AUTO has to resolve to F16 for the cache, the same as an explicit F16 request; only F32
    // gives a full-precision cache.
    for (const Prec& c : {Prec{ORVEL_PRECISION_AUTO, GGML_TYPE_F16}, Prec{ORVEL_PRECISION_F32, GGML_TYPE_F32},
                          Prec{ORVEL_PRECISION_F16, GGML_TYPE_F16}}) {
        SCOPED_TRACE(c.precision);
        orvel_session_params sp;
        // Must come before the fields are set, because it fills the whole record with defaults and
        // would overwrite them.
        orvel_session_params_init(&sp);
        sp.precision = c.precision;
        sp.n_ctx = 300;
        orvel_session* s = nullptr;
        ASSERT_EQ(orvel_session_init(m, &sp, &s), ORVEL_STATUS_OK);
        const Session& vs = *static_cast<Session*>(s);
        ASSERT_NE(vs.kv.k, nullptr);
        EXPECT_EQ(vs.kv.k->type, c.want);
        // The request of 300 does not shrink the cache, which has 2048 positions; the request
        // itself is kept separately in the session's n_ctx, checked below.
        EXPECT_EQ(vs.kv.n_ctx, 2048);
        // A single tensor covers all decoder layers, and its size follows the kv heads, not the
        // query heads. Starting the product with int64_t keeps the whole multiplication in 64
        // bits, matching the return type of ggml_nelements.
        EXPECT_EQ(ggml_nelements(vs.kv.k), int64_t{2048} * g.dec_kv_heads * g.dec_head_dim * g.dec_layers);
        EXPECT_EQ(vs.n_ctx, 300);
        // A new session has no stream settings yet. Since 0 is an acceptable delay in the metadata
        // range [0, 30], -1 is needed to tell "not set" from a real value.
        EXPECT_EQ(vs.stream_delay, -1);
        EXPECT_EQ(vs.stream_interval_ms, -1);
        EXPECT_EQ(vs.ada_delay, -1);
        EXPECT_EQ(vs.final_audio_tokens, -1);
        // Creating a session allocates the decoder cache checked above, but no encoder ring.
        EXPECT_EQ(vs.enc_ring.k, nullptr);
        orvel_session_free(s);
    }
    {
        // A record of the oldest layout carries no context request.
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        // Set after the init call, which would otherwise replace it. n_ctx is still written, but a
        // record of 16 bytes ends before that field, so the session must ignore the 300 and report
        // 0.
        sp.struct_size = 16;
        sp.n_ctx = 300;
        orvel_session* s = nullptr;
        ASSERT_EQ(orvel_session_init(m, &sp, &s), ORVEL_STATUS_OK);
        EXPECT_EQ(static_cast<Session*>(s)->n_ctx, 0);
        orvel_session_free(s);
    }

    // A null pointer stands for a variable that is not set, which is a different case from one set
    // to "0".
    struct Flash {
        const char* no;
        const char* force;
        bool want;
    };
    // Declared before the first setenv, so the cleanup covers every way out of the loop.
    EnvGuard guard;
    // Flash is on by default. "1" in ORVEL_NO_FLASH turns it off, "0" does not, and
    // ORVEL_FORCE_FLASH wins when both are "1".
    for (const Flash& c : {Flash{nullptr, nullptr, true}, Flash{"1", nullptr, false}, Flash{"0", nullptr, true},
                           Flash{"1", "1", true}, Flash{nullptr, "1", true}}) {
        SCOPED_TRACE(std::string(c.no ? c.no : "-") + "/" + (c.force ? c.force : "-"));
        // The unset branch matters because the environment outlives each turn of the loop: the
        // fourth row leaves ORVEL_NO_FLASH at "1", and the fifth needs it gone. The last argument
        // of setenv makes it replace an existing value.
        if (c.no) setenv("ORVEL_NO_FLASH", c.no, 1); else unsetenv("ORVEL_NO_FLASH");
        if (c.force) setenv("ORVEL_FORCE_FLASH", c.force, 1); else unsetenv("ORVEL_FORCE_FLASH");
        orvel_session* s = nullptr;
        // The variables have to be in place before this call. The model was loaded once, before
        // the loop, so differing results show that the choice is made per session and not fixed at
        // load time. Null parameters are accepted here.
        ASSERT_EQ(orvel_session_init(m, nullptr, &s), ORVEL_STATUS_OK);
        EXPECT_EQ(static_cast<Session*>(s)->enc_flash, c.want);
        EXPECT_EQ(static_cast<Session*>(s)->dec_flash, c.want);
        orvel_session_free(s);
    }
    orvel_model_free(m);
}

} // namespace
