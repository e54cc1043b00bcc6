// Loading SenseVoice models: the refusals with their messages, what is
// accepted, the capabilities, and the block-count bound the graph holds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/model.h"
#include "ggml-backend.h"
#include "models/sensevoice/encoder.h"
#include "models/sensevoice/model.h"
#include "sensevoice_fixture.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::sensevoice::SenseVoiceModel;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::make_sensevoice_fixture;
using orvel::test::SenseVoiceGeometry;
using orvel::test::TempDir;

// These live at namespace scope so that the lambdas in the case tables can use them without a
// capture. A capturing lambda would not convert to the plain function pointer in Refusal and
// Accepted.
const std::string E = "stt.sensevoice.encoder.";
const std::string S = "stt.sensevoice.special.";
const std::string FE = "stt.frontend.";

orvel_status load(const FixtureSpec& f, const TempDir& dir, orvel_model** out) {
    return orvel::test::load_fixture(f, dir, out);
}

// Each case takes a fresh default fixture, changes it through mutate and expects the load to fail
// with msg somewhere in the log. As msg is matched as a substring, it may be just the telling part
// of a longer line.
struct Refusal {
    const char* what;
    void (*mutate)(FixtureSpec&);
    const char* msg; // contained in the log
};

TEST(SenseVoiceLoad, RefusalsGiveStatus4AndTheirMessage) {
    // The messages spell out numbers of the default geometry, such as d_model 16, n_heads 2 and
    // d_input 24 = 8 mels * 3 stacked frames, so a change to the fixture's defaults must be
    // carried over here. Each case should break one rule only, or an earlier check may answer with
    // another message. The woitn value 0xFFFFFFFF is reported as -1, its reading as a signed
    // 32-bit number.
    const Refusal cases[] = {
        {"n_blocks 1", [](FixtureSpec& f) { f.set_u32(E + "n_blocks", 1); },
         "sensevoice: encoder hparams invalid (n_blocks=1 tp_blocks=2 d_model=16 d_input=24 n_heads=2 d_ff=32 "
         "kernel=3 \xe2\x80\x94 kernel must be positive and odd)"},
        {"kernel 4", [](FixtureSpec& f) { f.set_u32(E + "kernel_size", 4); }, "kernel=4 \xe2\x80\x94 kernel must be"},
        {"d_model not split by heads", [](FixtureSpec& f) { f.set_u32(E + "n_heads", 3); },
         "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
        {"hop 0", [](FixtureSpec& f) { f.set_u32(FE + "hop_length", 0); },
         "sensevoice: frontend dimensions must be positive"},
        {"d_input not mels x lfr_m", [](FixtureSpec& f) { f.set_u32(E + "d_input", 25); },
         "sensevoice: encoder d_input (25) must equal num_mels (8) \xc3\x97 lfr_m (3) = 24"},
        {"attention type", [](FixtureSpec& f) { f.set_str(E + "attention_type", "full"); },
         "sensevoice: unsupported attention type \"full\" (only \"sanm\" is implemented)"},
        {"frontend type", [](FixtureSpec& f) { f.set_str(FE + "type", "mel"); },
         "sensevoice: unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {"window", [](FixtureSpec& f) { f.set_str(FE + "window", "hann"); },
         "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
        {"normalize none", [](FixtureSpec& f) { f.set_str(FE + "normalize", "none"); },
         "sensevoice: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
        {"fbank style", [](FixtureSpec& f) { f.set_str(FE + "fbank_style", "librosa"); },
         "sensevoice: unsupported fbank_style \"librosa\" (only \"kaldi_htk\" is implemented)"},
        {"no dither", [](FixtureSpec& f) { f.remove(FE + "dither"); },
         "sensevoice: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"sanm_shift missing", [](FixtureSpec& f) { f.remove(E + "sanm_shift"); },
         "sensevoice: required KV \"stt.sensevoice.encoder.sanm_shift\" missing or wrong type"},
        {"n_heads as INT32", [](FixtureSpec& f) { f.set_i32(E + "n_heads", 2); },
         "sensevoice: required KV \"stt.sensevoice.encoder.n_heads\" missing or wrong type"},
        {"snip_edges as UINT32", [](FixtureSpec& f) { f.set_u32(FE + "snip_edges", 1); },
         "sensevoice: optional KV \"stt.frontend.snip_edges\" has wrong type"},
        {"F16 embedding",
         [](FixtureSpec& f) {
             // The replacement keeps the 24 by 16 shape, so the type is the only thing left to
             // refuse. The old tensor is removed first because the new one takes its name.
             f.remove_tensor("enc.embed.weight").add_tensor("enc.embed.weight", {24, 16}, GGML_TYPE_F16);
         },
         "sensevoice: tensor \"enc.embed.weight\" type mismatch"},
        {"CTC head of another vocabulary",
         [](FixtureSpec& f) { f.remove_tensor("ctc.head.weight").add_tensor("ctc.head.weight", {16, 13}); },
         "sensevoice: tensor \"ctc.head.weight\" shape mismatch"},
        {"tp norm missing", [](FixtureSpec& f) { f.remove_tensor("enc.tp_norm.bias").add_tensor("unused", {4}); },
         "sensevoice: missing tensor \"enc.tp_norm.bias\""},
        // get_rows asserts on a row outside the 16-row table
        {"language row 16", [](FixtureSpec& f) { f.set_u32(S + "lang_en", 16); },
         "sensevoice: stt.sensevoice.special.lang_en = 16 is out of range [0, 15]"},
        {"woitn row huge", [](FixtureSpec& f) { f.set_u32(S + "woitn", 0xFFFFFFFFu); },
         "sensevoice: stt.sensevoice.special.woitn = -1 is out of range [0, 15]"},
        // block counts size the lists before any tensor is looked up
        {"n_blocks beyond the tensors", [](FixtureSpec& f) { f.set_u32(E + "n_blocks", 2000000000u); },
         "sensevoice: stt.sensevoice.encoder.n_blocks = 2000000000 is out of range [2, 5]"},
        {"tp_blocks beyond the tensors", [](FixtureSpec& f) { f.set_u32(E + "tp_blocks", 7); },
         "sensevoice: stt.sensevoice.encoder.tp_blocks = 7 is out of range [0, 2]"},
        // the front-end refuses what it cannot build
        {"sample rate 40", [](FixtureSpec& f) { f.set_u32(FE + "sample_rate", 40); },
         "sensevoice: sample_rate = 40 is out of range"},
        {"num_mels 5000",
         [](FixtureSpec& f) {
             // Three keys change together so that the earlier rule still holds: d_input 5000
             // equals 5000 mels * lfr_m 1. The refusal then has to come from the front-end's own
             // limit on the mel count.
             f.set_u32(FE + "num_mels", 5000).set_u32(FE + "lfr_m", 1).set_u32(E + "d_input", 5000);
         },
         "sensevoice: n_mels = 5000 is out of range"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // The directory, the fixture and the log are new for each case, so neither a mutation nor
        // a message can carry over into the next one.
        TempDir dir;
        FixtureSpec f = make_sensevoice_fixture({});
        c.mutate(f);
        LogCapture log;
        orvel_model* m = nullptr;
        EXPECT_EQ(load(f, dir, &m), ORVEL_STATUS_GGUF_LOAD_ERROR) << log.joined();
        // A refused load must leave the caller's pointer null, with nothing to free.
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        // The pointer is null when the case passes. If a load succeeds against expectation, this
        // releases the model before the next case.
        orvel_model_free(m);
    }
}

// The geometry describes the variant, and mutate may be null when the file needs no change beyond
// it.
struct Accepted {
    const char* what;
    SenseVoiceGeometry g;
    void (*mutate)(FixtureSpec&);
};

TEST(SenseVoiceLoad, AcceptedVariantsLoadAndRun) {
    // Q8_0 stores values in blocks of 32, so the row lengths of the quantized matrices must be
    // multiples of 32. The default widths 16 and 24 are not, hence d_model 32, d_ff 64 and lfr_m
    // 4, which makes d_input 8 mels * 4 = 32.
    SenseVoiceGeometry q8;
    q8.d_model = 32;
    q8.d_ff = 64;
    q8.lfr_m = 4;
    q8.matrix_type = GGML_TYPE_Q8_0;
    SenseVoiceGeometry f16;
    // Only the FSMN kernels become F16 here; the matrices keep the fixture's default type.
    f16.fsmn_type = GGML_TYPE_F16;
    SenseVoiceGeometry k11;
    k11.kernel = 11;
    SenseVoiceGeometry tp0;
    // Zero is the lower end of the accepted range. The tp list is then empty, yet the checks below
    // still expect the tp norm to be loaded.
    tp0.tp_blocks = 0;
    const Accepted cases[] = {
        {"defaults", {}, nullptr},
        {"tp_blocks 0", tp0, nullptr},
        {"kernel 11", k11, nullptr},
        {"F16 FSMN", f16, nullptr},
        {"Q8_0 matrices", q8, nullptr},
    };
    // Half a second at 16 kHz. A step of 0.05 radians per sample is a tone of about 127 Hz, well
    // within full scale at an amplitude of 0.3.
    std::vector<float> pcm(8000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FixtureSpec f = make_sensevoice_fixture(c.g);
        if (c.mutate) c.mutate(f);
        LogCapture log;
        orvel_model* m = nullptr;
        ASSERT_EQ(load(f, dir, &m), ORVEL_STATUS_OK) << log.joined();
        auto& sv = *static_cast<SenseVoiceModel*>(m);
        EXPECT_EQ(sv.weights.tp_encoders.size(), static_cast<size_t>(c.g.tp_blocks));
        // The list is one shorter than n_blocks because the first block is not part of it. Code
        // that walks the encoder must not take its size for the block count.
        EXPECT_EQ(sv.weights.encoders.size(), static_cast<size_t>(c.g.n_blocks - 1));
        EXPECT_NE(sv.weights.tp_norm_w, nullptr);
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        sp.n_threads = 2;
        orvel_session* s = nullptr;
        ASSERT_EQ(orvel_session_init(m, &sp, &s), ORVEL_STATUS_OK);
        // Null run parameters are valid and stand for the defaults.
        EXPECT_EQ(orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), ORVEL_STATUS_OK) << log.joined();
        // The session goes before the model it was created from.
        orvel_session_free(s);
        orvel_model_free(m);
    }
}

TEST(SenseVoiceLoad, CapabilitiesVariantAndFrontEnd) {
    struct Case {
        const char* what;
        std::string variant;
        bool translate_key;
        const char* want_variant;
        bool want_translate;
    };
    const Case cases[] = {
        {"no variant", "", false, "sensevoice-small", false},
        {"variant given, translate in file", "custom", true, "custom", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        SenseVoiceGeometry g;
        g.variant = c.variant;
        FixtureSpec f = make_sensevoice_fixture(g);
        // The key is written only for the case that wants it, so the other case checks that a file
        // without it reports no translation.
        if (c.translate_key) f.set_bool("stt.capability.translate", true);
        orvel_model* m = nullptr;
        ASSERT_EQ(load(f, dir, &m), ORVEL_STATUS_OK);
        auto& sv = *static_cast<SenseVoiceModel*>(m);
        EXPECT_EQ(sv.variant, c.want_variant);
        EXPECT_EQ(sv.caps.translate, c.want_translate);
        EXPECT_EQ(sv.caps.sample_rate, 16000);
        EXPECT_EQ(sv.caps.max_audio_ms, 30000);
        EXPECT_EQ(sv.caps.max_timestamp_kind, 0);
        // Masking with bits 3 and 5 and comparing with the same mask demands that both are set,
        // and lets the remaining feature bits be anything.
        EXPECT_EQ(sv.features & ((1ull << 3) | (1ull << 5)), (1ull << 3) | (1ull << 5));
        EXPECT_EQ(sv.hparams.vocab_size, orvel::test::kSvVocab);
        // Fatal, because the checks that follow read through this pointer.
        ASSERT_NE(sv.frontend, nullptr);
        // CMVN read back from its tensors
        EXPECT_FLOAT_EQ(sv.frontend->params.cmvn_shift[0], -10.0f);
        // Index 23 is the last of the 24 stacked feature values (8 mels * 3 frames). Together with
        // index 0 above, both ends of the CMVN vectors are covered.
        EXPECT_FLOAT_EQ(sv.frontend->params.cmvn_scale[23], 0.3f);
        EXPECT_TRUE(sv.frontend->params.upscale_samples);
        orvel_session* s = nullptr;
        ASSERT_EQ(orvel_session_init(m, nullptr, &s), ORVEL_STATUS_OK);
        orvel_session_limits lim{};
        // The caller fills in the size of its struct before asking for the limits.
        lim.struct_size = sizeof lim;
        ASSERT_EQ(orvel_session_get_limits(s, &lim), ORVEL_STATUS_OK);
        EXPECT_EQ(lim.max_audio_ms, 30000);
        orvel_session_free(s);
        orvel_model_free(m);
    }
}

TEST(SenseVoiceLoad, InitContextRefusesAnotherFamilysModel) {
    // This model is never loaded and has no weights, so the call has to refuse on the null arch
    // alone, and it must leave the session pointer null.
    orvel::sensevoice::SenseVoiceModel foreign;
    foreign.arch = nullptr;
    orvel_session* s = nullptr;
    EXPECT_EQ(orvel::sensevoice::init_context(&foreign, nullptr, &s), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

// The largest block count the load accepts must still fit one graph and its
// compute context, in the batched masked form (the one with most nodes).
TEST(SenseVoiceLoad, GraphAtTheBlockBoundFits) {
    TempDir dir;
    orvel_model* m = nullptr;
    ASSERT_EQ(load(make_sensevoice_fixture({}), dir, &m), ORVEL_STATUS_OK);
    auto& sv = *static_cast<SenseVoiceModel*>(m);
    // Hyperparameters and weights are copied so that the block counts can be raised without
    // touching the loaded model. The copies still refer to tensors the model owns, which is why it
    // is freed last.
    orvel::sensevoice::SenseVoiceHParams hp = sv.hparams;
    orvel::sensevoice::SenseVoiceWeights w = sv.weights;
    const int32_t total = orvel::sensevoice::kMaxTotalBlocks;
    // Subtracting gives the tp blocks whatever halving drops, so the two counts always add up to
    // the limit: a total of 71 would split into 35 and 36.
    hp.n_blocks = total / 2;
    hp.tp_blocks = total - hp.n_blocks;
    // Repeating one loaded block is enough, as the graph is built but never computed. The list
    // gets n_blocks - 1 entries to match the loader, and the default fixture must supply at least
    // one block of each kind to copy.
    w.encoders.assign(static_cast<size_t>(hp.n_blocks - 1), sv.weights.encoders[0]);
    w.tp_encoders.assign(static_cast<size_t>(hp.tp_blocks), sv.weights.tp_encoders[0]);
    for (bool masks : {false, true}) {
        ggml_init_params ip{};
        ip.mem_size = orvel::sensevoice::kComputeCtxBytes;
        ip.no_alloc = true;
        ggml_context* ctx = ggml_init(ip);
        // The batch has to be larger than one, since a single utterance builds no masks even when
        // asked. The frame count can stay small because no tensor data is allocated.
        const auto g = orvel::sensevoice::build_encoder_graph(ctx, w, hp, 7, 3, masks);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_LE(ggml_graph_n_nodes(g.graph), orvel::sensevoice::kEncoderGraphNodes);
        // Printed on success too, so the room left in nodes and context bytes can be read from the
        // test output when blocks gain operations.
        std::printf("masks=%d nodes=%d ctx used=%zu of %zu\n", masks, ggml_graph_n_nodes(g.graph), ggml_used_mem(ctx),
                    ip.mem_size);
        ggml_free(ctx);
    }
    orvel_model_free(m);
}

} // namespace
