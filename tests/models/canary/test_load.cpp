// Loading a Canary model: every refusal with its message, and what a load
// makes of the file (variant, eos, capabilities, languages, front-end
// overrides, the folded batch norm and the F32 pointwise copies on the CPU).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "canary_fixture.h"
#include "core/model.h"
#include "ggml-backend.h"
#include "models/canary/encoder.h"
#include "models/canary/model.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::canary::CanaryModel;
using orvel::test::CanaryGeometry;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::make_canary_fixture;
using orvel::test::TempDir;

// Holds one load attempt and its results; load_spec fills it and the tests read it. The destructor
// body runs before the members are destroyed, so the model is released while dir still exists. The
// struct owns the model pointer, so pass it by reference: a copy would free the same model twice.
// After a refused load the pointer stays null and is passed to orvel_model_free like that.
struct Loaded {
    TempDir dir;
    orvel_model* model = nullptr;
    orvel_status status = ORVEL_STATUS_OK;
    std::string log;
    ~Loaded() { orvel_model_free(model); }
    // The cast is unchecked and dereferences model, so call this only after a load has been
    // asserted to return ORVEL_STATUS_OK.
    CanaryModel& cm() { return *static_cast<CanaryModel*>(model); }
};

// Writes the spec to a file and loads it through the public API, leaving status, model and log in
// l. It returns void because ASSERT_TRUE expands to a plain return, which a function with a result
// would not compile with.
void load_spec(Loaded& l, const FixtureSpec& f) {
    ASSERT_TRUE(f.write(l.dir / "m.gguf"));
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    // Pinned to the CPU because PointwiseWeightsBecomeF32OnTheCpu checks behaviour tied to that
    // backend.
    p.backend = ORVEL_BACKEND_CPU;
    // Must exist before the load call, and its text must be copied into l.log before the function
    // returns, since the capture is a local.
    LogCapture log;
    l.status = orvel_model_load_file((l.dir / "m.gguf").c_str(), &p, &l.model);
    l.log = log.joined();
}

FixtureSpec base() { return make_canary_fixture(CanaryGeometry{}); }

// Builds the fixture from a changed geometry, whereas base().set_u32 changes one key of a finished
// fixture and leaves its tensors as they were. Use this when keys and tensors should change
// together. The parameter is a plain function pointer, so the lambdas passed in cannot capture
// anything.
FixtureSpec geometry(void (*g)(CanaryGeometry&)) {
    CanaryGeometry geo;
    g(geo);
    return make_canary_fixture(geo);
}

// Each row of the refusal table expects this same status, so the message is what tells one refusal
// from another.
constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;

TEST(CanaryLoad, RefusalTable) {
    struct Case {
        const char* what;
        // A function rather than a stored spec: each row makes its own fixture when its turn
        // comes, so no change leaks into the next row. The lambdas convert to this pointer only
        // because they capture nothing.
        FixtureSpec (*make)();
        orvel_status want;
        // A fragment to be found anywhere in the joined log, not a whole line. With nullptr the
        // row checks only the status and the null model.
        const char* msg;
    };
    // A row should break one thing, or an earlier check answers with another message. The fixture
    // has width 16 and 24 tokens: 16 % 3 and 16 % 5 both leave 1, and id 24 is the first outside
    // [0, 23]. Unsigned 0x80000000 turns into -2147483648 as a signed 32-bit number, which is why
    // the huge vocabulary is reported as not positive. Hop 8 and hop 0 are stopped by different
    // checks, hence the two message forms.
    const Case cases[] = {
        // key types
        {"n_layers stored as INT32", [] { return base().set_i32("stt.canary.encoder.n_layers", 2); }, kBad,
         "canary: required KV \"stt.canary.encoder.n_layers\" missing or wrong type"},
        {"activation missing", [] { return base().remove("stt.canary.decoder.activation"); }, kBad,
         "required KV \"stt.canary.decoder.activation\" missing or wrong type"},
        {"use_bias as u32", [] { return base().set_u32("stt.canary.encoder.use_bias", 1); }, kBad,
         "canary: optional KV \"stt.canary.encoder.use_bias\" has wrong type"},
        {"pad_mode as u32", [] { return base().set_u32("stt.frontend.pad_mode", 1); }, kBad,
         "optional KV \"stt.frontend.pad_mode\" has wrong type"},
        {"f_max missing", [] { return base().remove("stt.frontend.f_max"); }, kBad,
         "required KV \"stt.frontend.f_max\" missing or wrong type"},
        // special ids
        {"startoftranscript missing", [] { return base().remove("stt.canary.special.startoftranscript_id"); }, kBad,
         "canary: required special-token KV missing: stt.canary.special.startoftranscript_id"},
        {"endoftext as string", [] { return base().set_str("stt.canary.special.endoftext_id", "2"); }, kBad,
         "canary: special-token KV stt.canary.special.endoftext_id has wrong type"},
        {"pnc as f32", [] { return base().set_f32("stt.canary.special.pnc_id", 4.0f); }, kBad,
         "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
        // language tables and pairs
        {"language id as string", [] { return base().set_str("stt.canary.special.lang.en_id", "10"); }, kBad,
         "canary: stt.canary.special.lang.en_id wrong type"},
        {"pairs not strings", [] { return base().set_arr_i32("stt.translation.pairs", {1, 2}); }, kBad, nullptr},
        // the eleven validations
        {"encoder n_heads 0", [] { return base().set_u32("stt.canary.encoder.n_heads", 0); }, kBad,
         "canary: encoder hparams must be positive"},
        {"encoder heads do not divide", [] { return base().set_u32("stt.canary.encoder.n_heads", 3); }, kBad,
         "canary: encoder d_model (16) not divisible by n_heads (3)"},
        {"decoder max_position 0", [] { return base().set_u32("stt.canary.decoder.max_position", 0); }, kBad,
         "canary: decoder hparams must be positive"},
        {"decoder heads do not divide", [] { return base().set_u32("stt.canary.decoder.n_heads", 5); }, kBad,
         "canary: decoder d_model (16) not divisible by n_heads (5)"},
        {"activation gelu", [] { return base().set_str("stt.canary.decoder.activation", "gelu"); }, kBad,
         "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {"frontend stft", [] { return base().set_str("stt.frontend.type", "stft"); }, kBad,
         "canary: unsupported frontend type \"stft\" (only \"mel\")"},
        {"window hamming", [] { return base().set_str("stt.frontend.window", "hamming"); }, kBad,
         "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
        {"normalize none", [] { return base().set_str("stt.frontend.normalize", "none"); }, kBad,
         "canary: unsupported frontend normalize \"none\""},
        {"n_fft 500", [] { return base().set_u32("stt.frontend.n_fft", 500); }, kBad,
         "canary: frontend n_fft (500) must be a power of 2"},
        {"pad_mode edge", [] { return base().set_str("stt.frontend.pad_mode", "edge"); }, kBad,
         "canary: unsupported frontend pad_mode \"edge\""},
        {"prompt_format whisper", [] { return base().set_str("stt.canary.tokenizer.prompt_format", "whisper"); },
         kBad, "canary: unsupported prompt_format \"whisper\" (only \"canary\" and \"canary2\")"},
        // front-end numbers the power-of-two test lets through
        {"n_fft 0", [] { return base().set_u32("stt.frontend.n_fft", 0); }, kBad, "canary: n_fft = 0"},
        {"n_fft 2^31", [] { return base().set_u32("stt.frontend.n_fft", 0x80000000u); }, kBad,
         "canary: frontend n_fft (-2147483648) must be a power of 2"},
        {"hop 8", [] { return base().set_u32("stt.frontend.hop_length", 8); }, kBad,
         "canary: stt.frontend.hop_length = 8 is out of range [16, 2147483647]"},
        {"hop 0", [] { return base().set_u32("stt.frontend.hop_length", 0); }, kBad, "canary: hop_length = 0"},
        {"window longer than n_fft", [] { return base().set_u32("stt.frontend.win_length", 1024); }, kBad,
         "canary: win_length = 1024"},
        {"empty band", [] { return base().set_f32("stt.frontend.f_min", 8000.0f); }, kBad, "canary: band"},
        {"filterbank of the wrong count",
         [] { return base().add_tensor("frontend.mel_filterbank", {257, 127}); }, kBad, "frontend.mel_filterbank"},
        {"filterbank not F32",
         [] { return base().add_tensor("frontend.mel_filterbank", {257, 128}, GGML_TYPE_F16); }, kBad,
         "expected F32"},
        // bounds
        {"5000 encoder layers", [] { return base().set_u32("stt.canary.encoder.n_layers", 5000); }, kBad,
         "canary: stt.canary.encoder.n_layers = 5000 is out of range"},
        {"huge decoder width", [] { return base().set_u32("stt.canary.decoder.d_model", 1u << 20); }, kBad,
         "stt.canary.decoder.d_model = 1048576 is out of range"},
        {"huge conv kernel", [] { return base().set_u32("stt.canary.encoder.conv_kernel", 4001); }, kBad,
         "stt.canary.encoder.conv_kernel = 4001 is out of range"},
        {"even conv kernel", [] { return base().set_u32("stt.canary.encoder.conv_kernel", 4); }, kBad,
         "canary: stt.canary.encoder.conv_kernel = 4 must be odd"},
        {"huge channels", [] { return base().set_u32("stt.canary.encoder.subsampling_channels", 1u << 24); }, kBad,
         "subsampling_channels = 16777216 is out of range"},
        {"huge pos_emb_max_len", [] { return base().set_u32("stt.canary.encoder.pos_emb_max_len", 1u << 30); },
         kBad, "pos_emb_max_len = 1073741824 is out of range"},
        {"huge position table", [] { return base().set_u32("stt.canary.decoder.max_position", 1u << 30); }, kBad,
         "max_position = 1073741824 is out of range"},
        {"vocab beyond 31 bits", [] { return base().set_u32("stt.canary.decoder.vocab_size", 0x80000000u); }, kBad,
         "canary: decoder hparams must be positive"},
        // ids inside the vocabulary
        {"startoftranscript = vocab", [] { return base().set_u32("stt.canary.special.startoftranscript_id", 24); },
         kBad, "canary: stt.canary.special.startoftranscript_id = 24 is out of range [0, 23]"},
        {"negative optional id", [] { return base().set_i32("stt.canary.special.pnc_id", -5); }, kBad,
         "stt.canary.special.pnc_id = -5 is out of range"},
        {"language id past vocab", [] { return base().set_u32("stt.canary.special.lang.de_id", 99); }, kBad,
         "stt.canary.special.lang.de_id = 99 is out of range"},
        {"endoftext past vocab without tokenizer eos",
         [] { return base().remove("tokenizer.ggml.eos_token_id").set_u32("stt.canary.special.endoftext_id", 40); },
         kBad, "endoftext_id = 40 is out of range"},
        // token embedding
        {"no token embedding", [] { return base().remove_tensor("dec.embed.token.weight"); }, kBad,
         "canary: missing tensor \"dec.embed.token.weight\""},
        {"token embedding one row short",
         [] { return base().remove_tensor("dec.embed.token.weight").add_tensor("dec.embed.token.weight", {16, 23}); },
         kBad, "canary: dec.embed.token.weight shape [16,23] expected [16,24]"},
        {"token embedding 3-D",
         [] {
             // Only the third dimension is wrong here. The message prints the first two, so the
             // actual and expected shapes read the same, [16,24], although the tensor is refused.
             return base().remove_tensor("dec.embed.token.weight").add_tensor("dec.embed.token.weight", {16, 24, 2});
         },
         kBad, "canary: dec.embed.token.weight shape [16,24] expected [16,24]"},
        {"token embedding I32",
         [] {
             // The shape is the right one, so the element type alone causes the refusal. Removing
             // the stored tensor first leaves the replacement as the only one under this name.
             return base().remove_tensor("dec.embed.token.weight")
                 .add_tensor("dec.embed.token.weight", {16, 24}, GGML_TYPE_I32);
         },
         kBad, "canary: dec.embed.token.weight has type i32"},
        // widths and catalogue
        {"decoder narrower than encoder without projection",
         [] {
             return geometry([](CanaryGeometry& g) {
                 // Width 8 with 2 heads divides evenly, so the head check passes and the load gets
                 // as far as comparing the decoder width with the encoder's 16.
                 g.dec_d = 8;
                 g.dec_heads = 2;
             });
         },
         kBad, "canary: encoder d_model (16) != decoder d_model (8) without encoder_decoder_proj"},
        {"projection flag without tensors",
         [] { return base().set_bool("stt.canary.decoder.encoder_decoder_proj", true); }, kBad,
         "canary: missing tensor \"enc.proj.weight\""},
        {"one more decoder layer than stored", [] { return base().set_u32("stt.canary.decoder.n_layers", 3); },
         kBad, "canary: missing tensor \"dec.layer.2.norm1.weight\""},
        {"one more encoder layer than stored", [] { return base().set_u32("stt.canary.encoder.n_layers", 3); },
         kBad, "canary: missing tensor \"enc.blocks.2.norm_ff1.weight\""},
        {"missing bias", [] { return base().remove_tensor("dec.layer.1.ffn.down.bias"); }, kBad,
         "canary: missing tensor \"dec.layer.1.ffn.down.bias\""},
        {"quantised position table",
         [] {
             // Keeps the 16 by 40 shape, so that the type is the only mismatch.
             return base().remove_tensor("dec.embed.pos_enc").add_tensor("dec.embed.pos_enc", {16, 40}, GGML_TYPE_F16);
         },
         kBad, "tensor \"dec.embed.pos_enc\" type mismatch"},
        {"head one class short",
         [] { return base().remove_tensor("dec.head.bias").add_tensor("dec.head.bias", {23}); }, kBad,
         "tensor \"dec.head.bias\" shape mismatch"},
        // tokenizer
        {"tokenizer vocabulary differs",
         [] { return base().set_arr_str("tokenizer.ggml.tokens", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}).remove("tokenizer.ggml.eos_token_id"); },
         kBad, "canary: tokenizer vocab (12) != stt.canary.decoder.vocab_size (24)"},
        {"no eos anywhere",
         [] {
             // Both sources of the end token have to go. With only the tokenizer key removed, the
             // load takes endoftext_id instead, as the "eos from endoftext" block below shows.
             return base().remove("tokenizer.ggml.eos_token_id").remove("stt.canary.special.endoftext_id");
         },
         kBad, "required special-token KV missing: stt.canary.special.endoftext_id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that each row gets its own directory, and whatever it loaded
        // is freed before the next row.
        Loaded l;
        load_spec(l, c.make());
        // EXPECT rather than ASSERT, so one failing row does not hide the results of the rows
        // after it.
        EXPECT_EQ(l.status, c.want) << l.log;
        // A refusal must not hand back a half-built model: the out pointer has to stay null along
        // with the error status.
        EXPECT_EQ(l.model, nullptr);
        if (c.msg != nullptr) {
            EXPECT_NE(l.log.find(c.msg), std::string::npos) << l.log;
        }
    }
}

TEST(CanaryLoad, WhatALoadKeeps) {
    Loaded l;
    FixtureSpec f = base();
    // en twice (lang_codes and general.languages), fr without a token.
    f.set_arr_str("general.languages", {"fr", "en", "de"}).set_arr_str("stt.translation.pairs", {"en>de", "de>en"});
    load_spec(l, f);
    // Has to be an ASSERT: cm() below dereferences the model, which is null after a refusal.
    ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
    const CanaryModel& m = l.cm();
    EXPECT_EQ(m.variant, "canary");
    EXPECT_EQ(std::string(orvel_model_arch_string(l.model)), "canary");
    EXPECT_EQ(m.hparams.eos, orvel::test::kFixtureEot);
    // -1 lies outside the valid id range [0, 23], so it cannot be confused with a real token.
    EXPECT_EQ(m.hparams.bos, -1);
    EXPECT_EQ(m.hparams.startofcontext, -1);
    EXPECT_EQ(m.hparams.transcribe, orvel::test::kFixtureTranscribe);
    // fr is dropped because it has no token id, and en appears once although two lists name it.
    // lang_ids below runs parallel to this list, so entry i of one belongs to entry i of the
    // other, and a change to the order must be made to both.
    EXPECT_EQ(m.hparams.lang_codes, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(m.hparams.lang_ids, (std::vector<int32_t>{orvel::test::kFixtureLangEn, orvel::test::kFixtureLangDe}));
    EXPECT_EQ(m.hparams.translation_pairs, (std::vector<std::string>{"en>de", "de>en"}));
    EXPECT_TRUE(m.caps.translate);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.max_timestamp_kind, 0);
    // 5000 positions x 8 x hop 160 is 6,400,000 samples, or 400 s at 16 kHz, so 400000 ms. The
    // int64_t start matters: the product with 1000 is 6.4 billion, too large for 32 bits.
    EXPECT_EQ(m.caps.max_audio_ms, int64_t{5000} * 8 * 160 * 1000 / 16000);
    EXPECT_TRUE(m.features & (1ull << 3));
    EXPECT_TRUE(m.features & (1ull << ORVEL_FEATURE_PNC));
    EXPECT_TRUE(m.limits.ctx_limited);
    EXPECT_TRUE(m.limits.fixed_max_audio);
    // The context limit equals the 40 rows of the decoder's position table.
    EXPECT_EQ(m.limits.max_ctx, 40);
    EXPECT_EQ(m.limits.gen_reserve, 512);
    // 64 elements per position: two decoder layers of width 16, times two for keys and values.
    // ProjectionAndWidths checks the same product with width 24.
    EXPECT_EQ(m.limits.kv_elems_per_pos, 2 * 16 * 2);
    EXPECT_EQ(m.weights.proj_w, nullptr);
    ASSERT_NE(m.frontend, nullptr);
    EXPECT_EQ(m.frontend->config.pad_mode, "reflect");
    // Not the spelling used in the file: the loader accepts only "hann" there and the
    // configuration carries "hann_symmetric".
    EXPECT_EQ(m.frontend->config.window, "hann_symmetric");
    // Compares addresses, so the accessor must return the model's own tokenizer and not a copy
    // with equal content.
    EXPECT_EQ(m.tokenizer(), &m.tok);
}

// Each block has its own scope, so its model is freed and its trace label dropped before the next
// block starts.
TEST(CanaryLoad, VariantsEosAndFrontEndOverrides) {
    {
        SCOPED_TRACE("variant from the file");
        Loaded l;
        CanaryGeometry g;
        g.variant = "1b-flash";
        load_spec(l, make_canary_fixture(g));
        ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
        EXPECT_EQ(l.cm().variant, "1b-flash");
    }
    {
        SCOPED_TRACE("empty variant");
        Loaded l;
        load_spec(l, base().set_str("stt.variant", ""));
        ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
        EXPECT_EQ(l.cm().variant, "canary");
    }
    {
        SCOPED_TRACE("eos from endoftext");
        Loaded l;
        // With the tokenizer key gone, endoftext_id supplies the end token. 7 is inside the
        // vocabulary; the refusal table shows 40 being rejected on the same path.
        load_spec(l, base().remove("tokenizer.ggml.eos_token_id").set_u32("stt.canary.special.endoftext_id", 7));
        ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
        EXPECT_EQ(l.cm().hparams.eos, 7);
    }
    {
        SCOPED_TRACE("filterbank and window from the file; a degenerate band is then fine");
        Loaded l;
        FixtureSpec f = base();
        // Both edges at 4000 Hz leave a band of zero width. That is accepted here because the
        // stored filterbank takes the place of one derived from the band edges.
        f.set_f32("stt.frontend.f_min", 4000.0f).set_f32("stt.frontend.f_max", 4000.0f);
        // 257 is the number of frequency bins of a 512-point transform (512 / 2 + 1), against 128
        // mel bands. The window has 400 samples; the last block shows that 399 is refused.
        f.add_tensor("frontend.mel_filterbank", {257, 128}, GGML_TYPE_F32, 0.1f)
            .add_tensor("frontend.window", {400}, GGML_TYPE_F32, 1.0f);
        load_spec(l, f);
        ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
        // Exact comparison is right here: the tensors are stored as F32, so no conversion may
        // change a value.
        EXPECT_EQ(l.cm().frontend->config.filterbank_override, f.tensor("frontend.mel_filterbank").values);
        EXPECT_EQ(l.cm().frontend->config.window_override, f.tensor("frontend.window").values);
    }
    {
        SCOPED_TRACE("no override tensors");
        Loaded l;
        load_spec(l, base());
        ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
        EXPECT_TRUE(l.cm().frontend->config.filterbank_override.empty());
        EXPECT_TRUE(l.cm().frontend->config.window_override.empty());
    }
    {
        SCOPED_TRACE("window of the wrong count");
        Loaded l;
        load_spec(l, base().add_tensor("frontend.window", {399}));
        EXPECT_EQ(l.status, kBad) << l.log;
    }
}

// Copies a tensor out through the backend, so it does not depend on the data being directly
// addressable. It reads four bytes per element, so the tensor must be F32: 16 elements ask for 64
// bytes, while an F16 tensor of that length holds 32. Check the type before calling it.
std::vector<float> read_back(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The folded pair against the stored vectors, recomputed in double.
TEST(CanaryLoad, FoldedBatchNorm) {
    Loaded l;
    const FixtureSpec f = base();
    load_spec(l, f);
    ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
    // The loop below indexes blocks 0 and 1, so a wrong count has to stop the test here.
    ASSERT_EQ(l.cm().weights.blocks.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto& b = l.cm().weights.blocks[static_cast<size_t>(i)];
        ASSERT_NE(b.bn_fused_scale, nullptr);
        ASSERT_NE(b.bn_fused_shift, nullptr);
        EXPECT_EQ(b.bn_fused_scale->type, GGML_TYPE_F32);
        const std::string p = "enc.blocks." + std::to_string(i) + ".conv.bn.";
        // g, be, mu and var are the stored scale, offset, running mean and running variance, one
        // value per channel.
        const auto& g = f.tensor(p + "weight").values;
        const auto& be = f.tensor(p + "bias").values;
        const auto& mu = f.tensor(p + "running_mean").values;
        const auto& var = f.tensor(p + "running_var").values;
        const auto scale = read_back(b.bn_fused_scale);
        const auto shift = read_back(b.bn_fused_shift);
        ASSERT_EQ(scale.size(), g.size());
        for (size_t c = 0; c < g.size(); ++c) {
            // Batch norm computes g * (x - mu) / sqrt(var + 1e-5) + be, which equals x * s + (be -
            // mu * s). With g = 2, var = 4, mu = 3 and be = 1, s is about 1 and the shift about
            // -2, so x = 5 gives 3 either way. The 1e-5 must match the constant used in folding,
            // and it keeps the divisor above zero for a channel with zero variance.
            const double s = g[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
            // The loaded values are floats while s is a double, so a small tolerance replaces
            // exact equality.
            EXPECT_NEAR(scale[c], s, 1e-6);
            EXPECT_NEAR(shift[c], be[c] - mu[c] * s, 1e-6);
        }
        // the block view hands the folded pair on and no layer-norm entries
        const auto v = orvel::canary::block_view(b);
        EXPECT_EQ(v.bn_scale, b.bn_fused_scale);
        EXPECT_EQ(v.conv_ln_w, nullptr);
    }
}

TEST(CanaryLoad, PointwiseWeightsBecomeF32OnTheCpu) {
    CanaryGeometry g;
    // Both kinds of convolution weight are stored as F16, so the depthwise one serves as the
    // control: it shows that the conversion does not spread beyond the pointwise pair.
    g.pointwise_type = GGML_TYPE_F16;
    g.conv_type = GGML_TYPE_F16;
    Loaded l;
    const FixtureSpec f = make_canary_fixture(g);
    load_spec(l, f);
    ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
    for (size_t i = 0; i < 2; ++i) {
        const auto& b = l.cm().weights.blocks[i];
        EXPECT_EQ(b.pointwise1_w->type, GGML_TYPE_F32);
        EXPECT_EQ(b.pointwise2_w->type, GGML_TYPE_F32);
        EXPECT_EQ(b.depthwise_w->type, GGML_TYPE_F16); // only the pointwise pair
        // Widening F16 to F32 is exact, so equality can be demanded as long as the fixture's
        // values are representable in F16. read_back also relies on the F32 type checked above.
        EXPECT_EQ(read_back(b.pointwise1_w),
                  f.tensor("enc.blocks." + std::to_string(i) + ".conv.pointwise1.weight").values);
    }
}

// Geometries the encoder does not build still load; their encoder build
// refuses with the geometry message.
TEST(CanaryLoad, UnsupportedEncoderGeometryLoadsAndRefusesToBuild) {
    struct Case {
        const char* what;
        void (*geom)(CanaryGeometry&);
        const char* msg;
    };
    // Each row changes one of the two numbers and leaves the other at its supported value, so the
    // message shows which one was rejected.
    const Case cases[] = {
        {"80 mels", [](CanaryGeometry& g) { g.num_mels = 80; },
         "canary encoder: unsupported geometry subsampling_factor=8 num_mels=80 (only 8/128 implemented)"},
        {"subsampling 4", [](CanaryGeometry& g) { g.subsampling_factor = 4; },
         "canary encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l;
        CanaryGeometry g;
        c.geom(g);
        load_spec(l, make_canary_fixture(g));
        ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
        ggml_init_params ip{};
        // The context is sized from the node count for this model's own hyperparameters. With
        // no_alloc set it holds only tensor and graph descriptions, so no room is needed for
        // tensor data.
        ip.mem_size = orvel::canary::graph_ctx_bytes(orvel::canary::encoder_graph_nodes(l.cm().hparams));
        ip.no_alloc = true;
        ggml_context* ctx = ggml_init(ip);
        // A second capture is needed because the one in load_spec ended with the load, and this
        // message comes from the graph build.
        LogCapture log;
        const auto eg = orvel::canary::build_encoder_graph(ctx, l.cm().weights, l.cm().hparams, 80, 0, false,
                                                           l.cm().backend_name.c_str());
        // The refusal is reported as a null graph plus a log line, so callers have to test graph
        // before using the result.
        EXPECT_EQ(eg.graph, nullptr);
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        // Freed by hand, so the checks after ggml_init are EXPECTs: an ASSERT would return early
        // and leak the context.
        ggml_free(ctx);
    }
}

TEST(CanaryLoad, ProjectionAndWidths) {
    Loaded l;
    // The decoder is wider than the encoder, 24 against 16, which is accepted only with the
    // projection switched on. Three heads divide 24 evenly, so the head check passes.
    load_spec(l, geometry([](CanaryGeometry& g) {
        g.proj = true;
        g.dec_d = 24;
        g.dec_heads = 3;
    }));
    ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
    ASSERT_NE(l.cm().weights.proj_w, nullptr);
    // ggml keeps a matrix's output size in ne[1], so this is the decoder width that the encoder
    // output is projected to.
    EXPECT_EQ(l.cm().weights.proj_w->ne[1], 24);
    EXPECT_EQ(l.cm().limits.kv_elems_per_pos, 2 * 24 * 2);
}

} // namespace

namespace {

// Tests the length formula alone, without a file or a model: pos x sub x hop samples, times 1000,
// divided by rate.
TEST(CanaryLoad, MaxAudioMs) {
    struct Case {
        const char* what;
        int32_t pos, sub, hop, rate;
        int64_t want;
    };
    // A zero position count, hop or rate gives 0 and never a division by zero. "truncated" is 1000
    // / 3, rounded down to 333. In the 64-bit row the samples are 2^60; dividing by 2^20 first
    // gives 2^40 seconds, and 2^40 x 1000 fits. With rate 1 the answer itself would be 2^60 x
    // 1000, beyond the int64 range, so it is clamped to INT64_MAX.
    const Case cases[] = {
        {"typical", 5000, 8, 160, 16000, 400000},
        {"no position limit", 0, 8, 160, 16000, 0},
        {"no hop", 5000, 8, 0, 16000, 0},
        {"no rate", 5000, 8, 160, 0, 0},
        {"truncated", 1, 1, 1, 3, 333},
        // 2^60 x 1000 passes 64 bits: exact through the split quotient
        {"beyond 64 bits before the division", 1 << 20, 1 << 10, 1 << 30, 1 << 20, (int64_t{1} << 40) * 1000},
        {"saturates", 1 << 20, 1 << 10, 1 << 30, 1, INT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvel::canary::CanaryHParams hp;
        hp.pos_emb_max_len = c.pos;
        hp.subsampling_factor = c.sub;
        hp.hop_length = c.hop;
        hp.sample_rate = c.rate;
        EXPECT_EQ(orvel::canary::canary_max_audio_ms(hp), c.want);
    }
}

} // namespace
