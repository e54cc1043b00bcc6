// Loading Moonshine model files: every refusal with its status and message,
// the files that must load, the capabilities, the session's flash choice,
// and the frame, rotary and padding arithmetic the graphs rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/backends.h"
#include "models/moonshine/graphs.h"
#include "models/moonshine/hparams.h"
#include "models/moonshine/model.h"
#include "moonshine_fixture.h"

namespace {

using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::MoonshineCase;
using orvel::test::MoonshineGeometry;

// Builds a small valid model file in memory, changes its geometry or a few keys and tensors,
// writes and loads it, and checks what the loader reports. The first table expects refusals,
// recognised by status and log text; the second expects success and reads the capabilities back.
// The remaining tests open sessions under different backend kinds to read their flash flags, and
// call the size helpers directly with numbers that can be worked out by hand. The changes must
// come before the load, since opening a case is what writes the file.
const std::string P = "stt.moonshine.";
// Every refusal row expects this one status, so only the log message tells the causes apart.
constexpr orvel_status E4 = ORVEL_STATUS_GGUF_LOAD_ERROR;

// Each row starts from a fixture that loads as it stands and spoils one thing, so the refusal can
// be traced to that change.
TEST(MoonshineLoad, RefusalsNameTheirCause) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas cannot capture; they reach the key prefix P
        // because it is a namespace-scope variable.
        void (*mutate)(FixtureSpec&);
        // Looked up within the captured log, so a row may give just a fragment of the message, as
        // the decoder rotary row does.
        const char* msg;
    };
    // The numbers in the messages follow from the default geometry: width 24, 2 heads of size 12,
    // vocabulary 12 and so ids 0 to 11. Strides 2, 2, 2 multiply to 8, below the 16 required. A
    // rotary factor of 0.1 gives 1.2 of 12 dimensions, which rounds down to the even number 0;
    // with 12 decoder heads the head size is 2, and 0.9 of it also comes to 0. A decoder width of
    // 32 still divides by 2 heads, so that row gets as far as the width comparison.
    const Case cases[] = {
        {"encoder n_layers missing", [](FixtureSpec& f) { f.remove(P + "encoder.n_layers"); },
         "moonshine: required KV \"stt.moonshine.encoder.n_layers\" missing or wrong type"},
        {"encoder n_kv_heads a string", [](FixtureSpec& f) { f.set_str(P + "encoder.n_kv_heads", "2"); },
         "moonshine: KV stt.moonshine.encoder.n_kv_heads has wrong type"},
        {"decoder n_kv_heads a string", [](FixtureSpec& f) { f.set_str(P + "decoder.n_kv_heads", "2"); },
         "moonshine: KV stt.moonshine.decoder.n_kv_heads has wrong type"},
        {"rotary factor a u32", [](FixtureSpec& f) { f.set_u32(P + "partial_rotary_factor", 1); },
         "moonshine: KV stt.moonshine.partial_rotary_factor has wrong type"},
        {"tie flag a u32", [](FixtureSpec& f) { f.set_u32(P + "decoder.tie_word_embeddings", 1); },
         "moonshine: optional KV \"stt.moonshine.decoder.tie_word_embeddings\" has wrong type"},
        {"channels missing", [](FixtureSpec& f) { f.remove(P + "conv_stem.channels"); },
         "moonshine: missing required KV stt.moonshine.conv_stem.channels"},
        {"channels a scalar", [](FixtureSpec& f) { f.set_u32(P + "conv_stem.channels", 24); },
         "moonshine: KV stt.moonshine.conv_stem.channels is not an array"},
        {"strides of floats", [](FixtureSpec& f) { f.set_arr_f32(P + "conv_stem.strides", {4, 2, 2}); },
         "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 6)"},
        {"encoder heads 0", [](FixtureSpec& f) { f.set_u32(P + "encoder.n_heads", 0); },
         "moonshine: encoder hparams must be positive"},
        {"encoder heads 5", [](FixtureSpec& f) { f.set_u32(P + "encoder.n_heads", 5); },
         "moonshine: enc d_model (24) not divisible by n_heads (5)"},
        {"vocab 0", [](FixtureSpec& f) { f.set_u32(P + "decoder.vocab_size", 0); },
         "moonshine: decoder hparams must be positive"},
        {"decoder heads 5", [](FixtureSpec& f) { f.set_u32(P + "decoder.n_heads", 5); },
         "moonshine: dec d_model (24) not divisible by n_heads (5)"},
        {"widths differ", [](FixtureSpec& f) { f.set_u32(P + "decoder.d_model", 32); },
         "moonshine: encoder d_model (24) != decoder d_model (32); cross-attn would mismatch"},
        {"encoder relu", [](FixtureSpec& f) { f.set_str(P + "encoder.activation", "relu"); },
         "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
        {"decoder gelu", [](FixtureSpec& f) { f.set_str(P + "decoder.activation", "gelu"); },
         "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
        {"untied head", [](FixtureSpec& f) { f.set_bool(P + "decoder.tie_word_embeddings", false); },
         "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)"},
        {"attention bias", [](FixtureSpec& f) { f.set_bool(P + "attention_bias", true); },
         "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)"},
        {"rotary 0", [](FixtureSpec& f) { f.set_f32(P + "partial_rotary_factor", 0.0f); },
         "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"rotary 1.5", [](FixtureSpec& f) { f.set_f32(P + "partial_rotary_factor", 1.5f); },
         "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"mel front-end", [](FixtureSpec& f) { f.set_str("stt.frontend.type", "mel"); },
         "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        {"8 kHz", [](FixtureSpec& f) { f.set_u32("stt.frontend.sample_rate", 8000); },
         "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"two channels", [](FixtureSpec& f) { f.set_arr_u32(P + "conv_stem.channels", {24, 24}); },
         "moonshine: conv stem expected 3 entries each (channels=2, kernel_sizes=3, strides=3)"},
        {"last channel doubled", [](FixtureSpec& f) { f.set_arr_u32(P + "conv_stem.channels", {24, 32, 48}); },
         "moonshine: conv stem channels [24, 32, 48] disagree with enc_d_model=24"},
        {"two groups", [](FixtureSpec& f) { f.set_u32(P + "conv_stem.groupnorm_num_groups", 2); },
         "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
        {"eos missing", [](FixtureSpec& f) { f.remove(P + "eos_token_id"); },
         "moonshine: required KV \"stt.moonshine.eos_token_id\" missing or wrong type"},
        {"pad id 2^31", [](FixtureSpec& f) { f.set_u32(P + "pad_token_id", 0x80000000u); },
         "moonshine: special token IDs must be set"},
        // bounds that keep ggml's asserts and the integer arithmetic safe
        {"stride 0", [](FixtureSpec& f) { f.set_arr_u32(P + "conv_stem.strides", {4, 0, 2}); },
         "moonshine: stt.moonshine.conv_stem.strides[1] = 0 is out of range [1, 4096]"},
        {"total stride 8", [](FixtureSpec& f) { f.set_arr_u32(P + "conv_stem.strides", {2, 2, 2}); },
         "moonshine: stt.moonshine.conv_stem.strides [2, 2, 2] give a total stride of 8, below 16"},
        {"kernel 0", [](FixtureSpec& f) { f.set_arr_u32(P + "conv_stem.kernel_sizes", {0, 4, 3}); },
         "moonshine: stt.moonshine.conv_stem.kernel_sizes[0] = 0 is out of range [1, 4096]"},
        {"middle channels 0", [](FixtureSpec& f) { f.set_arr_u32(P + "conv_stem.channels", {24, 0, 24}); },
         "moonshine: stt.moonshine.conv_stem.channels[1] = 0 is out of range [1, 8192]"},
        {"rotary NaN",
         [](FixtureSpec& f) { f.set_f32(P + "partial_rotary_factor", std::numeric_limits<float>::quiet_NaN()); },
         "moonshine: stt.moonshine.partial_rotary_factor = nan is out of range"},
        {"rotary rounds to 0 in the encoder", [](FixtureSpec& f) { f.set_f32(P + "partial_rotary_factor", 0.1f); },
         "moonshine: stt.moonshine.partial_rotary_factor = 0.1 rotates 0 of the encoder's 12 head dimensions (at "
         "least 2 needed)"},
        {"rotary rounds to 0 in the decoder", [](FixtureSpec& f) { f.set_u32(P + "decoder.n_heads", 12); },
         "rotates 0 of the decoder's 2 head dimensions"},
        {"start id = vocab", [](FixtureSpec& f) { f.set_u32(P + "decoder_start_token_id", 12); },
         "moonshine: stt.moonshine.decoder_start_token_id = 12 is out of range [0, 11]"},
        {"eos id beyond vocab", [](FixtureSpec& f) { f.set_u32(P + "eos_token_id", 99); },
         "moonshine: stt.moonshine.eos_token_id = 99 is out of range [0, 11]"},
        {"rope theta 0", [](FixtureSpec& f) { f.set_f32(P + "rope_theta", 0.0f); },
         "moonshine: stt.moonshine.rope_theta = 0 is out of range"},
        {"rope theta inf",
         [](FixtureSpec& f) { f.set_f32(P + "rope_theta", std::numeric_limits<float>::infinity()); },
         "moonshine: stt.moonshine.rope_theta = inf is out of range"},
        {"group norm eps negative", [](FixtureSpec& f) { f.set_f32(P + "conv_stem.groupnorm_eps", -1.0f); },
         "moonshine: stt.moonshine.conv_stem.groupnorm_eps = -1 is out of range"},
        {"positions 70000", [](FixtureSpec& f) { f.set_u32(P + "decoder.max_position_embeddings", 70000); },
         "moonshine: stt.moonshine.decoder.max_position_embeddings = 70000 is out of range [1, 1024]"},
        {"head padding 300", [](FixtureSpec& f) { f.set_u32(P + "pad_head_dim_to_multiple_of", 300); },
         "moonshine: stt.moonshine.pad_head_dim_to_multiple_of = 300 is out of range [0, 256]"},
        {"65 encoder layers", [](FixtureSpec& f) { f.set_u32(P + "encoder.n_layers", 65); },
         "moonshine: stt.moonshine.encoder.n_layers = 65 is out of range [1, 64]"},
        // the catalogue
        {"a third encoder block claimed", [](FixtureSpec& f) { f.set_u32(P + "encoder.n_layers", 3); },
         "moonshine: missing tensor \"enc.blocks.2.norm_attn.weight\""},
        {"fc1 of the wrong width",
         [](FixtureSpec& f) {
             // The gated feed-forward holds two halves of 32 in one matrix, so 64 rows are
             // expected and 32 is a single half. The old tensor is removed first so that the name
             // occurs once.
             f.remove_tensor("dec.blocks.1.ffn.fc1.weight").add_tensor("dec.blocks.1.ffn.fc1.weight", {24, 32});
         },
         "moonshine: tensor \"dec.blocks.1.ffn.fc1.weight\" shape mismatch: expected ne[1]=64, got 32"},
        {"F16 norm weight",
         [](FixtureSpec& f) {
             // The length stays 24, so the shape is right and the type is the only thing left to
             // refuse.
             f.remove_tensor("enc.final_norm.weight").add_tensor("enc.final_norm.weight", {24}, GGML_TYPE_F16);
         },
         "moonshine: tensor \"enc.final_norm.weight\" type mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new case per row gives each its own directory and handles, which are released at the
        // end of the iteration.
        MoonshineCase mc;
        mc.spec = orvel::test::make_moonshine_fixture(mc.g);
        c.mutate(mc.spec);
        // Created before the load, because the message is logged while the file is being opened.
        LogCapture log;
        EXPECT_EQ(mc.open(), E4);
        // The handle starts out null and a refused load must leave it so, since the case's
        // destructor passes whatever it holds to the free function.
        EXPECT_EQ(mc.model, nullptr);
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
    }
}

TEST(MoonshineLoad, AcceptedFilesAndCapabilities) {
    struct Case {
        const char* what;
        // Applied before the fixture is built, so keys and tensor shapes change together and the
        // file stays consistent.
        void (*geom)(MoonshineGeometry&);
        // Applied to the finished fixture, so it changes keys without touching the tensors.
        void (*mutate)(FixtureSpec&);
        // 250 ms for each decoder position: 24 positions give 6000 ms and 448 give 112000 ms.
        int64_t max_audio_ms;
    };
    // The rows hold values near a rule's edge that must still load: a rotary factor of exactly 1.0
    // is inside (0, 1], the middle channel count need not match the model width, and the
    // n_kv_heads keys may be absent, or present with 1 while there are 2 heads.
    const Case cases[] = {
        {"as written (no n_kv_heads keys)", [](MoonshineGeometry&) {}, [](FixtureSpec&) {}, 24 * 250},
        {"middle channels 7", [](MoonshineGeometry& g) { g.c1 = 7; }, [](FixtureSpec&) {}, 24 * 250},
        {"rotary 1.0", [](MoonshineGeometry& g) { g.rotary = 1.0f; }, [](FixtureSpec&) {}, 24 * 250},
        {"448 positions", [](MoonshineGeometry& g) { g.max_pos = 448; }, [](FixtureSpec&) {}, 112000},
        {"translate claimed", [](MoonshineGeometry&) {},
         [](FixtureSpec& f) { f.set_bool("stt.capability.translate", true); }, 24 * 250},
        {"n_kv_heads given", [](MoonshineGeometry&) {},
         [](FixtureSpec& f) { f.set_u32(P + "encoder.n_kv_heads", 1).set_u32(P + "decoder.n_kv_heads", 1); },
         24 * 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MoonshineCase mc;
        c.geom(mc.g);
        mc.spec = orvel::test::make_moonshine_fixture(mc.g);
        c.mutate(mc.spec);
        LogCapture log;
        ASSERT_EQ(mc.open(), ORVEL_STATUS_OK) << log.joined();
        orvel_capabilities caps;
        orvel_capabilities_init(&caps);
        ASSERT_EQ(orvel_model_get_capabilities(mc.model, &caps), ORVEL_STATUS_OK);
        EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms);
        EXPECT_EQ(caps.sample_rate, 16000);
        // Holds even for the row whose file claims translation: the key in the file does not
        // switch the capability on.
        EXPECT_FALSE(caps.translate);
        EXPECT_EQ(caps.max_timestamp_kind, 0);
        EXPECT_STREQ(orvel_model_variant_string(mc.model), "moonshine");
        EXPECT_FALSE(orvel_model_supports(mc.model, ORVEL_FEATURE_PNC));
    }
}

// The flags are read straight after the session is created, so both the backend kind and the
// environment variable have to be set before that call.
TEST(MoonshineLoad, MetalSessionsStartWithDecoderFlashOff) {
    MoonshineCase mc;
    mc.spec = orvel::test::make_moonshine_fixture(mc.g);
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    const struct {
        orvel::BackendKind kind;
        // Value for ORVEL_FORCE_FLASH, or null to leave the variable unset.
        const char* force;
        // Expected flags for encoder and decoder. Only the decoder differs between rows: it is off
        // on Metal unless forced.
        bool enc, dec;
    } cases[] = {
        {orvel::BackendKind::Cpu, nullptr, true, true},
        {orvel::BackendKind::Metal, nullptr, true, false},
        {orvel::BackendKind::Metal, "1", true, true},
        {orvel::BackendKind::Vulkan, nullptr, true, true},
    };
    for (const auto& c : cases) {
        orvel::testing::set_backend_kind_override(c.kind);
        if (c.force != nullptr) setenv("ORVEL_FORCE_FLASH", c.force, 1);
        orvel_session* s = nullptr;
        ASSERT_EQ(orvel_session_init(mc.model, nullptr, &s), ORVEL_STATUS_OK);
        // The flags belong to the Moonshine session type and are not reachable through the base
        // handle.
        auto* ms = static_cast<orvel::moonshine::MoonshineSession*>(s);
        EXPECT_EQ(ms->enc_flash, c.enc) << static_cast<int>(c.kind);
        EXPECT_EQ(ms->dec_flash, c.dec) << static_cast<int>(c.kind) << (c.force ? " forced" : "");
        orvel_session_free(s);
        // The environment outlives the iteration; without this the Vulkan row would run with the
        // value set by the row before it.
        unsetenv("ORVEL_FORCE_FLASH");
    }
    orvel::testing::clear_backend_kind_override();
}

TEST(MoonshineLoad, FrameRotaryAndPaddingArithmetic) {
    // Just the kernels and strides are filled in, which is all the frame count is tested with; the
    // other helpers take plain numbers.
    orvel::moonshine::MoonshineHParams hp;
    hp.conv_kernel_sizes = {8, 4, 3};
    hp.conv_strides = {4, 2, 2};
    // Each stage turns n into (n - kernel) / stride + 1, rounded down, or 0 when n is below the
    // kernel. 1000 samples become 249, then 123, then 61 frames. 8 samples pass the first stage as
    // 1, which is below the second kernel of 4, so the result is 0. The last row has 52 samples:
    // 12, then 5, then 2.
    const struct {
        int32_t n, want;
    } frames[] = {{1000, 61}, {7, 0}, {0, 0}, {-5, 0}, {8, 0}, {8 + 4 * 7 + 4 * 2 * 2, 2}};
    for (const auto& c : frames) EXPECT_EQ(orvel::moonshine::encoder_t_enc(hp, c.n), c.want) << c.n;
    // Two kernels against three strides: lists of unequal length give 0 frames.
    hp.conv_kernel_sizes = {8, 4};
    EXPECT_EQ(orvel::moonshine::encoder_t_enc(hp, 1000), 0);

    // Head size times factor, rounded down to an even number because rotation works on pairs: 64 *
    // 0.9 is 57.6, which gives 56, and 12 * 0.9 is 10.8, which gives 10.
    const struct {
        int32_t h;
        float f;
        int32_t want;
    } rot[] = {{36, 0.9f, 32}, {64, 0.9f, 56}, {12, 0.9f, 10}, {12, 1.0f, 12}, {12, 0.1f, 0}};
    for (const auto& c : rot) EXPECT_EQ(orvel::moonshine::rotary_dims(c.h, c.f), c.want) << c.h << " " << c.f;

    // Rounds the head size h up to a multiple of m: 36 with 8 gives 40, and 40 stays as it is. A
    // multiple of 0 means no padding.
    const struct {
        int32_t h, m, want;
    } pad[] = {{36, 8, 40}, {36, 0, 36}, {40, 8, 40}, {12, 8, 16}, {1, 256, 256}};
    for (const auto& c : pad) EXPECT_EQ(orvel::moonshine::padded_head_dim(c.h, c.m), c.want) << c.h << " " << c.m;

    // The length goes up to the next power of two, with 64 as the smallest. 448 shows that it is
    // not merely a multiple of 64: that would leave it at 448, but 512 is expected. Exact powers
    // such as 64 and 65536 are kept.
    const struct {
        int32_t q, want;
    } kv[] = {{1, 64}, {40, 64}, {64, 64}, {65, 128}, {448, 512}, {65536, 65536}};
    for (const auto& c : kv) EXPECT_EQ(orvel::moonshine::step_kv_len(c.q), c.want) << c.q;
}

} // namespace
