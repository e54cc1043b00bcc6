// Loading GigaAM models: the metadata refusals with their messages (the
// hostile values among them, refused before they size anything), the
// default variant, each head's own keys and tensors, the capabilities and
// the host copies of the head.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model.h"
#include "core/registry.h"
#include "gigaam_fixture.h"
#include "models/gigaam/model.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::gigaam::GigaamModel;
using orvel::test::FixtureSpec;
using orvel::test::GigaamGeometry;
using orvel::test::LogCapture;
using orvel::test::make_gigaam_fixture;
using orvel::test::TempDir;

// Prefix of the encoder's keys. It is a std::string so that E + "n_heads" concatenates, and it
// sits at namespace scope so that the captureless lambdas below can use it.
const std::string E = "stt.gigaam.encoder.";

orvel_status load(const FixtureSpec& f, const TempDir& dir, orvel_model** out) {
    return orvel::test::load_fixture(f, dir, out);
}

// One way to spoil a valid fixture and the error it must cause. mutate is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct Mutation {
    const char* what;
    void (*mutate)(FixtureSpec&);
    const char* msg; // the one error message
};

// Turns the default fixture into a CTC model by adding that head's keys and tensors. feat_in 16
// matches the default d_model, and 6 classes match the tensor shapes. The transducer's keys and
// tensors stay in the spec. Cases that spoil a CTC key must call this first, or its values would
// overwrite theirs.
void as_ctc(FixtureSpec& f) {
    f.set_str("stt.gigaam.head_kind", "ctc").set_u32("stt.gigaam.head.feat_in", 16).set_u32("stt.gigaam.head.num_classes", 6);
    f.add_tensor("head.ctc.weight", {1, 16, 6}).add_tensor("head.ctc.bias", {6});
}

// Every refusal is status 4 with exactly one error message.
TEST(GigaamLoad, RefusalsCarryTheirMessage) {
    // A row may change two keys so that an earlier check passes and the intended one is reached.
    // "no classes" zeroes the predictor's vocab along with the joint's classes, since a mismatch
    // has its own message. d_model 0 gets past the multiple test because 0 % n_heads is 0, which
    // leaves the range check to catch it. With both mel counts at 0, the error names feat_in. A
    // stored 2^31 is reported as the signed 32-bit value -2147483648.
    const Mutation cases[] = {
        {"head kind RNNT", [](FixtureSpec& f) { f.set_str("stt.gigaam.head_kind", "RNNT"); },
         "gigaam: unsupported stt.gigaam.head_kind=RNNT"},
        {"head kind with a trailing space", [](FixtureSpec& f) { f.set_str("stt.gigaam.head_kind", "rnnt "); },
         "gigaam: unsupported stt.gigaam.head_kind=rnnt "},
        {"n_heads 0", [](FixtureSpec& f) { f.set_u32(E + "d_model", 768).set_u32(E + "n_heads", 0); },
         "gigaam: invariant d_model % n_heads != 0 (d_model=768, n_heads=0)"},
        {"n_heads 7", [](FixtureSpec& f) { f.set_u32(E + "d_model", 768).set_u32(E + "n_heads", 7); },
         "gigaam: invariant d_model % n_heads != 0 (d_model=768, n_heads=7)"},
        {"CTC feat_in differs from d_model",
         [](FixtureSpec& f) {
             as_ctc(f);
             // Overrides the 16 that as_ctc has just set, so feat_in disagrees with the encoder's
             // width of 16.
             f.set_u32("stt.gigaam.head.feat_in", 8);
         },
         "gigaam: ctc head.feat_in (8) != encoder.d_model (16)"},
        {"predictor vocab differs from the classes", [](FixtureSpec& f) { f.set_u32("stt.gigaam.predictor.vocab", 7); },
         "gigaam: pred_vocab (7) != joint_n_classes (6)"},
        {"relative attention", [](FixtureSpec& f) { f.set_str(E + "self_attention_model", "rel_pos"); },
         "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        {"batch norm", [](FixtureSpec& f) { f.set_str(E + "conv_norm_type", "batch_norm"); },
         "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        {"no dither", [](FixtureSpec& f) { f.remove("stt.frontend.dither"); },
         "gigaam: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"no pos_emb_max_len", [](FixtureSpec& f) { f.remove(E + "pos_emb_max_len"); },
         "gigaam: required KV \"stt.gigaam.encoder.pos_emb_max_len\" missing or wrong type"},
        {"center as a string", [](FixtureSpec& f) { f.set_str("stt.frontend.center", "no"); },
         "gigaam: optional KV \"stt.frontend.center\" has wrong type"},
        {"two predictor layers, one stored", [](FixtureSpec& f) { f.set_u32("stt.gigaam.predictor.n_layers", 2); },
         "gigaam: missing tensor \"pred.lstm.1.Wx\""},
        {"block tensor missing", [](FixtureSpec& f) { f.remove_tensor("enc.blocks.1.conv.ln.bias"); },
         "gigaam: missing tensor \"enc.blocks.1.conv.ln.bias\""},
        // bounds and combinations that would abort in ggml or fail every run
        {"n_layers 65", [](FixtureSpec& f) { f.set_u32(E + "n_layers", 65); },
         "gigaam: stt.gigaam.encoder.n_layers = 65 is out of range [0, 64]"},
        {"n_layers 2^31 reads negative", [](FixtureSpec& f) { f.set_u32(E + "n_layers", 0x80000000u); },
         "gigaam: stt.gigaam.encoder.n_layers = -2147483648 is out of range [0, 64]"},
        {"d_model 0 passes the multiple test", [](FixtureSpec& f) { f.set_u32(E + "d_model", 0); },
         "gigaam: stt.gigaam.encoder.d_model = 0 is out of range [1, 65536]"},
        {"d_ff 2^20", [](FixtureSpec& f) { f.set_u32(E + "d_ff", 1u << 20); },
         "gigaam: stt.gigaam.encoder.d_ff = 1048576 is out of range [1, 65536]"},
        {"predictor without layers", [](FixtureSpec& f) { f.set_u32("stt.gigaam.predictor.n_layers", 0); },
         "gigaam: stt.gigaam.predictor.n_layers = 0 is out of range [1, 1024]"},
        {"no classes",
         [](FixtureSpec& f) { f.set_u32("stt.gigaam.predictor.vocab", 0).set_u32("stt.gigaam.joint.num_classes", 0); },
         "gigaam: stt.gigaam.joint.num_classes = 0 is out of range [1, 16777216]"},
        {"CTC without classes",
         [](FixtureSpec& f) {
             as_ctc(f);
             // Set after as_ctc, which would otherwise put the class count back to 6.
             f.set_u32("stt.gigaam.head.num_classes", 0);
         },
         "gigaam: stt.gigaam.head.num_classes = 0 is out of range [1, 16777216]"},
        {"feat_in differs from num_mels", [](FixtureSpec& f) { f.set_u32(E + "feat_in", 20); },
         "gigaam: encoder.feat_in (20) != stt.frontend.num_mels (16)"},
        {"odd head width", [](FixtureSpec& f) { f.set_u32(E + "n_heads", 16); },
         "gigaam: head width d_model / n_heads = 16 / 16 = 1 must be even for the rotary embedding"},
        {"even conv kernel", [](FixtureSpec& f) { f.set_u32(E + "conv_kernel", 4); },
         "gigaam: stt.gigaam.encoder.conv_kernel = 4 must be odd"},
        {"even subsampling kernel", [](FixtureSpec& f) { f.set_u32(E + "subs_kernel_size", 4); },
         "gigaam: stt.gigaam.encoder.subs_kernel_size = 4 must be odd"},
        {"n_fft 0", [](FixtureSpec& f) { f.set_u32("stt.frontend.n_fft", 0); },
         "gigaam: stt.frontend.n_fft = 0 is out of range [1, 65536]"},
        {"n_fft 2^17", [](FixtureSpec& f) { f.set_u32("stt.frontend.n_fft", 1u << 17); },
         "gigaam: stt.frontend.n_fft = 131072 is out of range [1, 65536]"},
        {"hop 0", [](FixtureSpec& f) { f.set_u32("stt.frontend.hop_length", 0); },
         "gigaam: stt.frontend.hop_length = 0 is out of range [1, 16777216]"},
        {"window longer than the FFT", [](FixtureSpec& f) { f.set_u32("stt.frontend.win_length", 401); },
         "gigaam: stt.frontend.win_length = 401 is out of range [1, 400]"},
        {"num_mels 5000", [](FixtureSpec& f) { f.set_u32("stt.frontend.num_mels", 5000); },
         "gigaam: stt.frontend.num_mels = 5000 is out of range [1, 4096]"},
        {"num_mels 0", [](FixtureSpec& f) { f.set_u32("stt.frontend.num_mels", 0).set_u32(E + "feat_in", 0); },
         "gigaam: stt.gigaam.encoder.feat_in = 0 is out of range [1, 4096]"},
    };
    for (const Mutation& c : cases) {
        TempDir dir;
        // A fresh valid fixture and directory for each row, so that one row's damage cannot cause
        // another row's error.
        FixtureSpec f = make_gigaam_fixture(GigaamGeometry{});
        c.mutate(f);
        // Must exist before the load, as it is the source of the messages counted and searched
        // below.
        LogCapture log;
        orvel_model* model = nullptr;
        // EXPECT rather than ASSERT, so that a failing row is reported by name and the remaining
        // rows still run.
        EXPECT_EQ(load(f, dir, &model), ORVEL_STATUS_GGUF_LOAD_ERROR) << c.what;
        // A refused load must leave the output pointer null, so a caller has no half-built model
        // to deal with.
        EXPECT_EQ(model, nullptr) << c.what;
        orvel_model_free(model);
        // contains() alone would still pass if a second error followed the wanted one. Counting
        // pins the loader to stopping at its first error; messages of other levels are not
        // counted.
        int n_errors = 0;
        for (const auto& m : log.messages())
            if (m.first == ORVEL_LOG_LEVEL_ERROR) ++n_errors;
        EXPECT_EQ(n_errors, 1) << c.what << ": " << log.joined();
        EXPECT_TRUE(log.contains(c.msg)) << c.what << "\n  want: " << c.msg << "\n  got:  " << log.joined();
    }
}

// A null context is a caller's mistake and gets a different status from a bad file, which is
// reported as ORVEL_STATUS_GGUF_LOAD_ERROR. Both calls must return before they use the pointer.
TEST(GigaamLoad, NullContextIsInvalidArgument) {
    orvel::gigaam::GigaamHParams hp;
    EXPECT_EQ(orvel::gigaam::read_gigaam_hparams(nullptr, hp), ORVEL_STATUS_INVALID_ARGUMENT);
    orvel::gigaam::GigaamWeights w;
    EXPECT_EQ(orvel::gigaam::build_gigaam_weights(nullptr, hp, w), ORVEL_STATUS_INVALID_ARGUMENT);
}

// Each head needs only its own keys and tensors; the variant defaults; the
// optional centre key may be absent; the capabilities are the family's.
TEST(GigaamLoad, EachHeadLoadsWithItsOwnKeysOnly) {
    struct Case {
        const char* what;
        GigaamGeometry g;
        // Removes the optional centre key before the load. Its absence is accepted, whereas the
        // refusal table shows that a value of the wrong type is not.
        bool drop_center;
        const char* want_variant;
    };
    // rnnt keeps the geometry's defaults, while ctc changes the head, the variant and the
    // convolution type. The two rows therefore also cover a file without and with a variant name.
    GigaamGeometry rnnt, ctc;
    ctc.head = "ctc";
    ctc.variant = "v3_ctc";
    ctc.conv_type = GGML_TYPE_F16;
    const Case cases[] = {
        {"rnnt without a variant or centre key", rnnt, true, "gigaam-v3-e2e-rnnt"},
        {"ctc with a variant", ctc, false, "v3_ctc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FixtureSpec f = make_gigaam_fixture(c.g);
        if (c.drop_center) f.remove("stt.frontend.center");
        orvel_model* model = nullptr;
        LogCapture log;
        ASSERT_EQ(load(f, dir, &model), ORVEL_STATUS_OK) << log.joined();
        // A checked cast, unlike the static_cast helpers in the sibling tests: it proves that the
        // loader created a GigaamModel before its fields are read.
        auto* gm = dynamic_cast<GigaamModel*>(model);
        ASSERT_NE(gm, nullptr);
        EXPECT_EQ(gm->variant, c.want_variant);
        EXPECT_EQ(gm->caps.sample_rate, 16000);
        EXPECT_EQ(gm->caps.max_audio_ms, 25000);
        EXPECT_EQ(gm->caps.max_timestamp_kind, 4);
        EXPECT_FALSE(gm->caps.translate);
        EXPECT_FALSE(gm->caps.streaming);
        // Tests bit 3 of the feature mask, value 8, and leaves the other bits open.
        EXPECT_TRUE(gm->features & (1ull << 3));
        // The tokenizer is a member of the model and is handed out by address, so it lives exactly
        // as long as the model.
        EXPECT_EQ(gm->tokenizer(), &gm->tok);
        const bool is_ctc = c.g.head == "ctc";
        EXPECT_EQ(gm->hparams.head_is_ctc, is_ctc);
        // These two checks make the heads exclusive: the tensor pointer of the head that is not in
        // use must be null.
        EXPECT_EQ(gm->weights.ctc_w != nullptr, is_ctc);
        EXPECT_EQ(gm->weights.joint_out_w != nullptr, !is_ctc);
        EXPECT_EQ(gm->weights.blocks.size(), 2u);
        // host copies of the head, as the file holds them (F16 rounded)
        const auto& host = gm->host;
        if (is_ctc) {
            // Exact float equality is meant here, since the copy should hold the file's values
            // without any further arithmetic.
            EXPECT_EQ(host.ctc_w, f.tensor("head.ctc.weight").values);
            EXPECT_EQ(host.ctc_b, f.tensor("head.ctc.bias").values);
            // The other head's host copy stays empty; the transducer branch checks the same for
            // ctc_w.
            EXPECT_TRUE(host.pred_embed.empty());
        } else {
            EXPECT_EQ(host.pred_embed, f.tensor("pred.embed.weight").values);
            // Fatal, because the next line indexes element 0. The default predictor has one layer.
            ASSERT_EQ(host.lstm_Wh.size(), 1u);
            EXPECT_EQ(host.lstm_Wh[0], f.tensor("pred.lstm.0.Wh").values);
            EXPECT_EQ(host.joint_out_w, f.tensor("joint.out.weight").values);
            EXPECT_TRUE(host.ctc_w.empty());
        }
        // the front-end's tables come from the file
        EXPECT_EQ(gm->frontend.window, f.tensor("frontend.window").values);
        EXPECT_EQ(gm->frontend.filterbank, f.tensor("frontend.mel_filterbank").values);
        // The one-sided spectrum of a 400-point FFT has 400 / 2 + 1 = 201 bins.
        EXPECT_EQ(gm->frontend.n_bins, 201);
        orvel_model_free(model);
    }
}

// Calls the family's init_context directly with a model of another architecture. It must refuse by
// looking at the model's arch, because this plain orvel_model on the stack is not a GigaamModel
// and could not be used as one.
TEST(GigaamLoad, SessionsOnlyForItsOwnModels) {
    orvel_model other;
    other.arch = orvel::find_arch("parakeet");
    orvel_session* s = nullptr;
    EXPECT_EQ(orvel::gigaam::init_context(&other, nullptr, &s), ORVEL_STATUS_INVALID_ARGUMENT);
    // The refusal leaves the output pointer as it was, so the same variable serves the successful
    // call below.
    EXPECT_EQ(s, nullptr);

    TempDir dir;
    orvel_model* model = nullptr;
    ASSERT_EQ(load(make_gigaam_fixture(GigaamGeometry{}), dir, &model), ORVEL_STATUS_OK);
    orvel_session_params sp;
    // Fills in the defaults first, so that the thread count set next is the one field that differs
    // from them.
    orvel_session_params_init(&sp);
    sp.n_threads = 3;
    ASSERT_EQ(orvel_session_init(model, &sp, &s), ORVEL_STATUS_OK);
    // Shows that the caller's thread count reaches the session unchanged.
    EXPECT_EQ(s->n_threads, 3);
    // The public entry point has to dispatch to this family's session type, which the encoder
    // tests rely on when they static_cast to it.
    EXPECT_NE(dynamic_cast<orvel::gigaam::GigaamSession*>(s), nullptr);
    // The session was made from the model, so it is released first.
    orvel_session_free(s);
    orvel_model_free(model);
}

} // namespace
