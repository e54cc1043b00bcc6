// MedASR loading: refusals of bad or hostile files (status and message), the
// variant and capabilities, the rotary range in milliseconds, the batch-norm
// folding against numpy, and an encoder at the layer bound inside the runs'
// fixed compute context.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/model.h"
#include "ggml.h"
#include "medasr_fixture.h"
#include "models/medasr/encoder.h"
#include "models/medasr/model.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::medasr::MedAsrModel;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::MedAsrGeometry;
using orvel::test::TempDir;

// Owns the handle that load fills. The destructor runs after refused loads too, when m is still
// null. A copy would hold the same handle and free it a second time, so the struct is passed by
// reference.
struct Model {
    orvel_model* m = nullptr;
    ~Model() { orvel_model_free(m); }
    // An unchecked downcast: it holds for a handle that came from a MedASR file and a load that
    // succeeded, so callers assert the status first.
    MedAsrModel& ma() { return *static_cast<MedAsrModel*>(m); }
};

// Writes the fixture into dir and loads it back through the public API, so a test covers the
// reading of the file as well. The status goes back unjudged because some callers want a refusal.
// Callers declare the TempDir before the Model: locals are destroyed in reverse order, so the
// model is freed before the directory object goes.
orvel_status load(const FixtureSpec& f, const TempDir& dir, Model& out) {
    const auto path = dir / "m.gguf";
    // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns a status.
    EXPECT_TRUE(f.write(path));
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    return orvel_model_load_file(path.c_str(), &p, &out.m);
}

// Each row changes the fixture in one of two places. geom edits the geometry before the fixture is
// built, so keys and tensors still agree with each other; mutate edits the finished fixture, so a
// key or tensor can contradict the rest.
TEST(MedAsrLoad, Refusals) {
    struct Case {
        const char* what;
        // Runs before make_medasr_fixture. With hidden = 12 and 4 heads the fixture is built at
        // that size, and what the loader objects to is the head width of 3.
        void (*geom)(MedAsrGeometry&);
        // Runs on the built fixture. Setting n_layers to 65 here changes the key and adds no
        // blocks, so the expected range message also shows that the check comes before the search
        // for the missing tensors.
        void (*mutate)(FixtureSpec&);
        orvel_status want;
        // Looked up as a part of the captured log, so a row may leave out the prefix or the tail
        // of a message, such as the range that follows "is out of range".
        const char* msg;
    };
    const std::string e = "stt.medasr.encoder.";
    auto none = [](MedAsrGeometry&) {};
    auto keep = [](FixtureSpec&) {};
    // The numbers in the messages follow from the rows. 512 % 6 is 2, so six heads are refused,
    // while 512 / 8 = 64 is even and loads. Zero heads must be caught before the modulo, which
    // would divide by zero. 4000000000 is reported as a signed 32-bit value: 4000000000 -
    // 4294967296 = -294967296, which a lower bound of 1 also rejects. The vocabulary has 10
    // entries, so a blank id of 10 is one past the last, 9.
    const Case cases[] = {
        {"hidden 512, 6 heads", [](MedAsrGeometry& g) { g.hidden = 512; g.n_heads = 6; g.n_layers = 1; }, keep,
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: invariant hidden % n_heads != 0 (hidden=512, n_heads=6)"},
        {"no heads", none, [](FixtureSpec& f) { f.set_u32("stt.medasr.encoder.n_heads", 0); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=0)"},
        {"three subsampling layers", none, [](FixtureSpec& f) { f.set_u32("stt.medasr.encoder.sub_n_layers", 3); },
         ORVEL_STATUS_GGUF_LOAD_ERROR,
         "medasr: unsupported subsampling shape (n_layers=3, stride=2) \xe2\x80\x94 only 2 stride-2 convs implemented"},
        {"stride 1", none, [](FixtureSpec& f) { f.set_u32("stt.medasr.encoder.sub_stride", 1); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: unsupported subsampling shape (n_layers=2, stride=1)"},
        {"linear rope", none, [](FixtureSpec& f) { f.set_str("stt.medasr.encoder.rope_type", "linear"); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: unsupported rope_type=linear (expected default)"},
        {"missing last key", none, [](FixtureSpec& f) { f.remove("stt.frontend.mel_upper_hz"); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: required KV \"stt.frontend.mel_upper_hz\" missing or wrong type"},
        {"u32 key stored as int32", none, [](FixtureSpec& f) { f.set_i32("stt.medasr.ctc.vocab_size", 10); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: required KV \"stt.medasr.ctc.vocab_size\" missing or wrong type"},
        {"block 3 without running_var", [](MedAsrGeometry& g) { g.n_layers = 4; },
         [](FixtureSpec& f) { f.remove_tensor("enc.blocks.3.conv_bn.running_var"); }, ORVEL_STATUS_GGUF_LOAD_ERROR,
         "medasr: missing tensor \"enc.blocks.3.conv_bn.running_var\""},
        {"misshapen CTC projection", none,
         [](FixtureSpec& f) {
             // The last dimension is 11 where the 10-entry vocabulary calls for 10. The old tensor
             // is removed first so that the name appears once and the shape is the sole
             // difference.
             f.remove_tensor("ctc.proj.weight").add_tensor("ctc.proj.weight", {1, 16, 11});
         },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: tensor \"ctc.proj.weight\" shape mismatch"},
        // Hostile values, bounded before they size anything.
        {"65 layers", none, [](FixtureSpec& f) { f.set_u32("stt.medasr.encoder.n_layers", 65); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: stt.medasr.encoder.n_layers = 65 is out of range [1, 64]"},
        {"no layers", none, [](FixtureSpec& f) { f.set_u32("stt.medasr.encoder.n_layers", 0); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: stt.medasr.encoder.n_layers = 0 is out of range [1, 64]"},
        {"rope_theta NaN", none, [](FixtureSpec& f) { f.set_f32("stt.medasr.encoder.rope_theta", std::nanf("")); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: stt.medasr.encoder.rope_theta = nan is out of range"},
        {"residual weight inf", none,
         [](FixtureSpec& f) { f.set_f32("stt.medasr.encoder.conv_residual_w1", INFINITY); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: stt.medasr.encoder.conv_residual_w1 = inf is out of range"},
        {"log floor -1", none, [](FixtureSpec& f) { f.set_f32("stt.frontend.log_clamp_min", -1.0f); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: stt.frontend.log_clamp_min = -1 is out of range"},
        {"4e9 layers", none, [](FixtureSpec& f) { f.set_u32("stt.medasr.encoder.n_layers", 4000000000u); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "stt.medasr.encoder.n_layers = -294967296 is out of range"},
        {"hidden 0", none, [](FixtureSpec& f) { f.set_u32("stt.medasr.encoder.hidden", 0); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: stt.medasr.encoder.hidden = 0 is out of range [1, 16384]"},
        {"intermediate 0", none, [](FixtureSpec& f) { f.set_u32("stt.medasr.encoder.intermediate", 0); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "stt.medasr.encoder.intermediate = 0 is out of range"},
        {"conv kernel 0", none, [](FixtureSpec& f) { f.set_u32("stt.medasr.encoder.conv_kernel", 0); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "stt.medasr.encoder.conv_kernel = 0 is out of range"},
        {"sub kernel 0", none, [](FixtureSpec& f) { f.set_u32("stt.medasr.encoder.sub_kernel", 0); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "stt.medasr.encoder.sub_kernel = 0 is out of range"},
        {"sub channels 0", none, [](FixtureSpec& f) { f.set_u32("stt.medasr.encoder.sub_channels", 0); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "stt.medasr.encoder.sub_channels = 0 is out of range"},
        {"blank beyond the vocabulary", none, [](FixtureSpec& f) { f.set_u32("stt.medasr.ctc.blank_id", 10); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: stt.medasr.ctc.blank_id = 10 is out of range [0, 9]"},
        {"negative layer-norm epsilon", [](MedAsrGeometry& g) { g.layer_norm_eps = -1e-6f; }, keep,
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: stt.medasr.encoder.layer_norm_eps = -1e-06 is out of range [0, 1]"},
        {"NaN layer-norm epsilon", [](MedAsrGeometry& g) { g.layer_norm_eps = std::nanf(""); }, keep,
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: stt.medasr.encoder.layer_norm_eps = nan is out of range"},
        {"mel bins differ from the front-end's", none,
         [](FixtureSpec& f) { f.set_u32("stt.medasr.encoder.num_mel_bins", 20); }, ORVEL_STATUS_GGUF_LOAD_ERROR,
         "medasr: encoder.num_mel_bins = 20 differs from stt.frontend.num_mels = 16"},
        {"odd head width", [](MedAsrGeometry& g) { g.hidden = 12; g.n_heads = 4; }, keep,
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: head width hidden / n_heads = 3 is odd"},
        {"window longer than the FFT", [](MedAsrGeometry& g) { g.win_length = 600; }, keep,
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: win_length = 600 is out of range [1, 512]"},
        {"hop 0", [](MedAsrGeometry& g) { g.hop_length = 0; }, keep, ORVEL_STATUS_GGUF_LOAD_ERROR,
         "medasr: hop_length = 0 is out of range"},
        {"sample rate 0", [](MedAsrGeometry& g) { g.sample_rate = 0; }, keep, ORVEL_STATUS_GGUF_LOAD_ERROR,
         "medasr: sample_rate = 0 is out of range"},
        {"FFT length 0", [](MedAsrGeometry& g) { g.n_fft = 0; g.win_length = 1; }, keep,
         ORVEL_STATUS_GGUF_LOAD_ERROR, "medasr: n_fft = 0 is out of range"},
        {"hidden 512, 8 heads loads", [](MedAsrGeometry& g) { g.hidden = 512; g.n_heads = 8; g.n_layers = 1; }, keep,
         ORVEL_STATUS_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Geometry, fixture, directory and model are new for each row, so no edit carries over
        // into the next one.
        MedAsrGeometry g;
        c.geom(g);
        FixtureSpec f = orvel::test::make_medasr_fixture(g);
        c.mutate(f);
        TempDir dir;
        Model m;
        // Has to exist before the load, as the messages are logged during it.
        LogCapture log;
        EXPECT_EQ(load(f, dir, m), c.want) << log.joined();
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        // A refused load must leave the caller's pointer null; a handle left there would be freed
        // by the Model destructor.
        if (c.want != ORVEL_STATUS_OK) {
            EXPECT_EQ(m.m, nullptr);
        }
    }
}

// The audio limit is the rotary range in encoder frames times the length of a frame. A hop of 160
// samples at 16 kHz is 10 ms, and two stride-2 convolutions make that 40 ms, so 5000 positions
// give 5000 * 40 = 200000 ms.
TEST(MedAsrLoad, VariantCapabilitiesAndRange) {
    struct Case {
        const char* what;
        // When it is empty the model must report the family name, "medasr", as its variant.
        std::string variant;
        // Zero stands for a file without a limit on positions; the capability then reports 0 ms
        // and the load still succeeds.
        int32_t max_pos_emb;
        const char* want_variant;
        int64_t want_ms;
    };
    const Case cases[] = {
        {"no stt.variant", "", 5000, "medasr", 200000},
        {"the file's variant", "medasr-en", 5000, "medasr-en", 200000},
        {"no rotary range", "", 0, "medasr", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MedAsrGeometry g;
        g.variant = c.variant;
        g.max_pos_emb = c.max_pos_emb;
        TempDir dir;
        Model m;
        LogCapture log;
        // ASSERT, because the lines below dereference the model.
        ASSERT_EQ(load(orvel::test::make_medasr_fixture(g), dir, m), ORVEL_STATUS_OK) << log.joined();
        EXPECT_EQ(m.ma().variant, c.want_variant);
        orvel_capabilities caps;
        orvel_capabilities_init(&caps);
        ASSERT_EQ(orvel_model_get_capabilities(m.m, &caps), ORVEL_STATUS_OK);
        EXPECT_EQ(caps.sample_rate, 16000);
        EXPECT_EQ(caps.max_timestamp_kind, 4);
        EXPECT_FALSE(caps.lang_detect);
        EXPECT_FALSE(caps.translate);
        EXPECT_FALSE(caps.streaming);
        EXPECT_EQ(caps.max_audio_ms, c.want_ms);
        EXPECT_EQ(orvel::medasr::medasr_ms_per_encoder_frame(m.ma().hparams), 40);
        EXPECT_NE(m.ma().tokenizer(), nullptr);
        EXPECT_TRUE(m.ma().weights.raw_bn.empty()) << "the raw list is emptied once folded";
        EXPECT_NE(m.ma().frontend, nullptr);
    }
}

// The folded pair of every channel against numpy's float32 formula; channel
// 0 of block 0 is the hand case gamma 2, beta 1, mu 3, var 3.99999.
TEST(MedAsrLoad, FoldedBatchNormMatchesNumpy) {
    // The default geometry is kept, and its hidden size is later the length of each folded vector
    // written out.
    MedAsrGeometry g;
    FixtureSpec f = orvel::test::make_medasr_fixture(g);
    const std::string b = "enc.blocks.0.conv_bn.";
    for (const auto& [name, v] : std::vector<std::pair<std::string, float>>{
             {"weight", 2.0f}, {"bias", 1.0f}, {"running_mean", 3.0f}, {"running_var", 3.99999f}}) {
        // The whole tensor is copied, changed at channel 0 and set again, so the other channels
        // keep their generated values and the comparison with numpy covers more than the hand
        // case.
        std::vector<float> vals = f.tensor(b + name).values;
        vals[0] = v;
        f.set_tensor_values(b + name, vals);
    }
    TempDir dir;
    Model m;
    LogCapture log;
    ASSERT_EQ(load(f, dir, m), ORVEL_STATUS_OK) << log.joined();
    // Written after the edits, so the script reads the same raw tensors the loader folded.
    ASSERT_TRUE(f.write_npy(dir.path()));
    const auto& bn = m.ma().bn;
    // The default fixture has two blocks. ASSERT guards the indexing of block 0 below.
    ASSERT_EQ(bn.scale.size(), 2u);
    // Folding turns the normalisation into x * scale + shift. Scale is gamma / sqrt(var + eps);
    // with eps = 1e-5 the root is sqrt(3.99999 + 0.00001) = 2, so 2 / 2 = 1.
    EXPECT_NEAR(bn.scale[0][0], 1.0f, 1e-6);
    // Shift is beta - mu * scale = 1 - 3 * 1 = -2. The tolerance is wider than for the scale
    // because the scale's rounding error is multiplied by mu.
    EXPECT_NEAR(bn.shift[0][0], -2.0f, 1e-5);
    for (size_t i = 0; i < bn.scale.size(); ++i) {
        const std::string s = "folded." + std::to_string(i);
        // The writer gets a bare pointer, so both vectors must hold g.hidden floats, one per
        // channel.
        ASSERT_TRUE(orvel::test::write_npy(dir / (s + ".scale.npy"), bn.scale[i].data(), {g.hidden}));
        ASSERT_TRUE(orvel::test::write_npy(dir / (s + ".shift.npy"), bn.shift[i].data(), {g.hidden}));
    }
    std::string out;
    // The comparison happens in the script: a non-zero exit code fails the test, and its captured
    // output becomes the failure message.
    EXPECT_EQ(orvel::test::run_python("models/medasr/fold_ref.py", {dir.path().string(), "2"}, &out), 0) << out;
}

// At the layer bound the whole encoder, in every form a run builds, fits the
// runs' 4 MiB context and 8192-node graph (ggml aborts on either overflow).
TEST(MedAsrLoad, LayerBoundFitsTheComputeContext) {
    // An even kernel takes the convolution module's padded path, with more nodes.
    for (const int kernel : {5, 4}) {
        // Depth is at the bound while the widths are tiny. Node count and metadata grow with the
        // number of layers, not with tensor sizes, so a small file is enough. The widths still
        // have to pass the loader: 8 / 2 gives an even head width of 4.
        MedAsrGeometry g;
        g.n_layers = orvel::medasr::kMaxLayers;
        g.hidden = 8;
        g.n_heads = 2;
        g.intermediate = 8;
        g.sub_channels = 4;
        g.num_mels = 8;
        g.conv_kernel = kernel;
        TempDir dir;
        Model m;
        LogCapture log;
        ASSERT_EQ(load(orvel::test::make_medasr_fixture(g), dir, m), ORVEL_STATUS_OK) << log.joined();
        // The two forms are a single item without padding masks and a batch of three with them.
        for (const auto& [batch, masks] : {std::pair<int, bool>{1, false}, {3, true}}) {
            SCOPED_TRACE("kernel " + std::to_string(kernel) + ", batch " + std::to_string(batch));
            ggml_init_params ip{};
            ip.mem_size = orvel::medasr::kComputeCtxBytes;
            // Tensor data is not allocated, so the context memory goes to tensor headers and the
            // graph, which is what the byte limit has to cover. The graph is built here and not
            // computed.
            ip.no_alloc = true;
            ggml_context* ctx = ggml_init(ip);
            const orvel::medasr::EncoderBuild eb =
                orvel::medasr::build_encoder_graph(ctx, m.ma().weights, m.ma().hparams, 3000, nullptr, batch, masks);
            ASSERT_NE(eb.graph, nullptr) << log.joined();
            // Strictly below the limit, so at least one node is left over at the deepest model the
            // loader accepts.
            EXPECT_LT(ggml_graph_n_nodes(eb.graph), static_cast<int>(orvel::medasr::kEncoderGraphNodes));
            EXPECT_EQ(eb.block_outputs.size(), static_cast<size_t>(orvel::medasr::kMaxLayers));
            // The mask tensor must exist exactly when masks were asked for.
            EXPECT_EQ(eb.attn_pad_mask != nullptr, masks);
            // Prints how much room is left, so that a change which adds nodes per block can be
            // judged before it reaches the limit.
            std::printf("kernel %d batch %d: %d nodes, %zu of %zu context bytes\n", kernel, batch,
                        ggml_graph_n_nodes(eb.graph), ggml_used_mem(ctx), orvel::medasr::kComputeCtxBytes);
            // Freed inside the loop, so each form is measured against an empty context.
            ggml_free(ctx);
        }
    }
}

} // namespace
