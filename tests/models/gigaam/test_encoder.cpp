// The GigaAM encoder graph: its inputs and bookkeeping, its values against an
// independent PyTorch float64 forward pass over the same weights (through the
// tensor dumps), flash attention against soft-max, and the deepest encoder
// the loader admits still fitting the run's fixed context and graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/debug.h"
#include "ggml-backend.h"
#include "gigaam_fixture.h"
#include "models/gigaam/encoder.h"
#include "models/gigaam/model.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::gigaam::EncoderBuild;
using orvel::gigaam::GigaamModel;
using orvel::test::FixtureSpec;
using orvel::test::GigaamGeometry;
using orvel::test::LogCapture;
using orvel::test::TempDir;

// Owns the fixture's temporary directory and the model loaded from it. The destructor body runs
// before the members are destroyed, so the model is freed while its file's directory still exists.
// Tests declare this before any session holder, and reverse destruction then frees the session
// ahead of the model.
struct Loaded {
    TempDir dir;
    FixtureSpec spec;
    orvel_model* model = nullptr;
    ~Loaded() { orvel_model_free(model); }
    // An unchecked downcast: it may be used only after load_into has filled model, and it relies
    // on the fixture being a GigaAM file.
    GigaamModel& gm() { return *static_cast<GigaamModel*>(model); }
};

// Writes the fixture for g and loads it back through the public API. It returns void because the
// ASSERT macros need that; a fatal failure ends this helper, not the test that called it. The spec
// stays in l, so a test can export the same weights for the Python reference.
void load_into(Loaded& l, const GigaamGeometry& g) {
    l.spec = orvel::test::make_gigaam_fixture(g);
    ASSERT_TRUE(l.spec.write(l.dir / "m.gguf"));
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    LogCapture log;
    ASSERT_EQ(orvel_model_load_file((l.dir / "m.gguf").c_str(), &p, &l.model), ORVEL_STATUS_OK) << log.joined();
}

// The same metadata-only context the runs use.
struct MetaCtx {
    ggml_context* ctx = nullptr;
    // With no_alloc the context holds only tensor and graph metadata. Tensor data gets its memory
    // later, when compute() has the scheduler allocate the graph.
    MetaCtx() {
        ggml_init_params ip{};
        ip.mem_size = orvel::gigaam::kComputeCtxBytes;
        ip.no_alloc = true;
        ctx = ggml_init(ip);
    }
    // Frees the graph and the tensor structs with it, so the pointers in an EncoderBuild are valid
    // only while its MetaCtx lives.
    ~MetaCtx() { ggml_free(ctx); }
};

// Scans the nodes in order. The casts are there because the ggml accessors take a non-const graph;
// nothing is modified.
bool has_op(const ggml_cgraph* g, ggml_op op) {
    for (int i = 0; i < ggml_graph_n_nodes(const_cast<ggml_cgraph*>(g)); ++i)
        if (ggml_graph_node(const_cast<ggml_cgraph*>(g), i)->op == op) return true;
    return false;
}

// The seed fixes the features, so a failing comparison can be repeated. Callers pass frames times
// bands as n and lay the values out band by band.
std::vector<float> random_mel(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<float> mel(n);
    for (float& v : mel) v = uni(rng);
    return mel;
}

// Computes a built graph on a session's scheduler over the given features.
struct Computed {
    // The session's scheduler owns the memory behind the computed tensors, so values() and the
    // dumps must read them before this holder is destroyed.
    orvel_session* s = nullptr;
    ~Computed() { orvel_session_free(s); }
};

// Runs a graph built with l's weights. Only the features and positions are filled, so the build
// must have no padding masks, and it needs at least one block because positions is null without
// blocks. On return the output tensors can be read for as long as c lives.
void compute(Loaded& l, Computed& c, const EncoderBuild& eb, const std::vector<float>& mel) {
    ASSERT_EQ(orvel_session_init(l.model, nullptr, &c.s), ORVEL_STATUS_OK);
    auto* gs = static_cast<orvel::gigaam::GigaamSession*>(c.s);
    ASSERT_EQ(gs->sched_backends.init(l.gm().backends, "gigaam"), ORVEL_STATUS_OK);
    ggml_backend_sched_t sched = gs->sched_backends.sched(orvel::gigaam::kEncoderGraphNodes);
    ASSERT_NE(sched, nullptr);
    // Clears assignments and allocations left in the scheduler, which ggml requires before a new
    // graph is allocated.
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, eb.graph));
    // The upload below copies ggml_nbytes(mel_in) bytes out of mel, so a shorter vector would be
    // read past its end. For 37 frames of 16 bands both sides are 592 floats, or 2368 bytes. This
    // has to follow the allocation, since the tensors have no data before it.
    ASSERT_EQ(ggml_nbytes(eb.mel_in), mel.size() * sizeof(float));
    ggml_backend_tensor_set(eb.mel_in, mel.data(), 0, ggml_nbytes(eb.mel_in));
    // Positions count subsampled frames, not mel frames: 40 input frames leave 10, so the tensor
    // receives 0 to 9.
    std::vector<int32_t> pos(static_cast<size_t>(eb.positions->ne[0]));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(eb.positions, pos.data(), 0, ggml_nbytes(eb.positions));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, eb.graph), GGML_STATUS_SUCCESS);
}

// Copies a tensor to host memory. It must be F32, since the size is taken as elements times
// sizeof(float), and its graph must already have been computed.
std::vector<float> values(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Checks the built graph without computing it. That is why a made-up backend name is enough to
// select the attention path.
TEST(GigaamEncoder, InputsAndBookkeeping) {
    struct Case {
        const char* what;
        int32_t n_layers;
        int frames;
        int batch;
        bool masks;
        const char* backend;
        // Time length after the first and the second halving of the subsampler, each rounding up:
        // 9 frames give 5 and then 3, 40 give 20 and then 10, and a single frame stays 1.
        int64_t want_T1, want_T4;
        // Masks need both the request and more than one item; the second case asks for them with a
        // batch of one and gets none.
        bool want_masks;
        // Flash attention is expected for a named non-CPU backend when there are no masks. Padding
        // or a null name falls back to soft-max.
        bool want_flash;
        // Index of the block tapped in the middle, -1 for none. The rows fit n_layers / 2 - 1 in
        // integer division: 1 block gives -1, 2 and 3 blocks give 0.
        int32_t want_mid;
    };
    const Case cases[] = {
        {"one frame", 2, 1, 1, false, "CPU", 1, 1, false, false, 0},
        {"nine frames, masks asked for one item", 2, 9, 1, true, "CPU", 5, 3, false, false, 0},
        {"one block", 1, 9, 1, false, "CPU", 5, 3, false, false, -1},
        {"padded batch", 3, 40, 3, true, "CPU", 20, 10, true, false, 0},
        {"GPU-class name", 2, 40, 1, false, "FakeGPU0", 20, 10, false, true, 0},
        {"GPU-class name, equal batch", 2, 40, 2, false, "FakeGPU0", 20, 10, false, true, 0},
        {"GPU-class name, padded batch", 2, 40, 2, true, "FakeGPU0", 20, 10, true, false, 0},
        {"no backend name", 2, 40, 1, false, nullptr, 20, 10, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GigaamGeometry g;
        g.n_layers = c.n_layers;
        Loaded l;
        load_into(l, g);
        MetaCtx mc;
        LogCapture log;
        const EncoderBuild eb = orvel::gigaam::build_encoder_graph(mc.ctx, l.gm().weights, l.gm().hparams, c.frames,
                                                                   c.backend, c.batch, c.masks);
        ASSERT_NE(eb.graph, nullptr) << log.joined();
        const int64_t B = c.batch;
        EXPECT_STREQ(ggml_get_name(eb.mel_in), "mel.in");
        // ggml puts the fastest-varying dimension first, so the features are stored as all frames
        // of band 0, then band 1, and so on, with batch items outermost.
        EXPECT_EQ(eb.mel_in->ne[0], c.frames);
        EXPECT_EQ(eb.mel_in->ne[1], g.num_mels);
        EXPECT_EQ(eb.mel_in->ne[2], B);
        EXPECT_EQ(eb.subsample_out->ne[1], c.want_T4);
        EXPECT_EQ(eb.positions->ne[0], c.want_T4);
        EXPECT_EQ(eb.positions->type, GGML_TYPE_I32);
        // The four masks exist together or not at all, so the size checks below may dereference
        // them once want_masks holds.
        for (ggml_tensor* m : {eb.sub_mask1, eb.sub_mask2, eb.attn_pad_mask, eb.conv_pad_mask})
            EXPECT_EQ(m != nullptr, c.want_masks);
        if (c.want_masks) {
            EXPECT_EQ(eb.sub_mask1->ne[0], c.want_T1);
            EXPECT_EQ(eb.sub_mask2->ne[0], c.want_T4);
            EXPECT_EQ(eb.attn_pad_mask->ne[3], B);
            EXPECT_EQ(eb.conv_pad_mask->ne[2], B);
            EXPECT_STREQ(ggml_get_name(eb.attn_pad_mask), "enc.attn_pad_mask");
            EXPECT_STREQ(ggml_get_name(eb.conv_pad_mask), "enc.conv_pad_mask");
        }
        EXPECT_EQ(has_op(eb.graph, GGML_OP_FLASH_ATTN_EXT), c.want_flash);
        EXPECT_EQ(eb.mid_index, c.want_mid);
        EXPECT_EQ(eb.mid_out != nullptr, c.want_mid >= 0);
        EXPECT_EQ(eb.last_index, c.n_layers - 1);
        // front() and back() need a non-empty vector, which holds because the cases here have at
        // least one block.
        EXPECT_EQ(eb.last_out, eb.block_outputs.back());
        EXPECT_EQ(eb.block0_out, eb.block_outputs.front());
        EXPECT_EQ(eb.rnnt_encoded, eb.last_out);
        EXPECT_STREQ(ggml_get_name(eb.rnnt_encoded), "rnnt.encoded");
        // The output flag keeps the allocator from reusing this tensor's memory for later nodes,
        // so it can still be read after the run.
        EXPECT_TRUE(eb.rnnt_encoded->flags & GGML_TENSOR_FLAG_OUTPUT);
        EXPECT_STREQ(ggml_get_name(eb.out), "enc.out");
        EXPECT_EQ(eb.out, eb.enc_out);
        // enc.out is time-first, with frames in ne[0] and channels in ne[1].
        EXPECT_EQ(eb.out->ne[0], c.want_T4);
        EXPECT_EQ(eb.out->ne[1], g.d_model);
        // A negative index counts from the end, so this pins enc.out as the final node of the
        // graph.
        EXPECT_EQ(ggml_graph_node(eb.graph, -1), eb.out);
    }
}

// Zero blocks is a depth the loader accepts. The subsampler's output then stands in as the result,
// and the fields that depend on blocks stay null, so a caller must test them before use.
TEST(GigaamEncoder, WithoutBlocksThereIsNoEncodedOutput) {
    GigaamGeometry g;
    g.n_layers = 0;
    Loaded l;
    load_into(l, g);
    MetaCtx mc;
    const EncoderBuild eb =
        orvel::gigaam::build_encoder_graph(mc.ctx, l.gm().weights, l.gm().hparams, 20, "CPU", 1, false);
    ASSERT_NE(eb.graph, nullptr);
    EXPECT_EQ(eb.out, eb.subsample_out);
    EXPECT_EQ(eb.rnnt_encoded, nullptr);
    EXPECT_EQ(eb.positions, nullptr);

    // Capturing starts after the good build, so the log holds messages from the zero-frame build
    // alone. The text is matched in two pieces because a context pointer is printed between them.
    LogCapture log;
    const EncoderBuild bad = orvel::gigaam::build_encoder_graph(mc.ctx, l.gm().weights, l.gm().hparams, 0, "CPU", 1,
                                                                false);
    EXPECT_EQ(bad.graph, nullptr);
    EXPECT_TRUE(log.contains("gigaam encoder: invalid arg (ctx=")) << log.joined();
    EXPECT_TRUE(log.contains("n_mel_frames=0)")) << log.joined();
}

// The deepest encoder a file may ask for, as a padded batch (the most
// tensors), fits the run's 4 MiB context and 8192-node graph.
TEST(GigaamEncoder, DeepestAdmittedEncoderFits) {
    GigaamGeometry g;
    g.n_layers = orvel::gigaam::kMaxLayers;
    // Small widths keep the weights of this deep model small without easing the test, as the size
    // of ggml's metadata does not depend on tensor dimensions. d_model must still divide by
    // n_heads into an even head width, or the load is refused.
    g.d_model = 8;
    g.d_ff = 8;
    g.num_mels = 8;
    Loaded l;
    load_into(l, g);
    MetaCtx mc;
    const EncoderBuild eb =
        orvel::gigaam::build_encoder_graph(mc.ctx, l.gm().weights, l.gm().hparams, 50, "CPU", 4, true);
    ASSERT_NE(eb.graph, nullptr);
    EXPECT_LE(ggml_graph_n_nodes(eb.graph), static_cast<int>(orvel::gigaam::kEncoderGraphNodes));
    // Prints the actual use, so a change that eats into the headroom shows up before the limit is
    // reached.
    std::printf("%d blocks: %d nodes, %zu of %zu context bytes\n", g.n_layers, ggml_graph_n_nodes(eb.graph),
                ggml_used_mem(mc.ctx), orvel::gigaam::kComputeCtxBytes);
}

// The backend name only steers how the graph is built. Both graphs run on the backends of the same
// CPU-loaded model, with the same features, so the attention op is what differs.
TEST(GigaamEncoder, FlashAttentionEqualsSoftMax) {
    GigaamGeometry g;
    Loaded l;
    load_into(l, g);
    const int T = 37;
    const std::vector<float> mel = random_mel(static_cast<size_t>(T * g.num_mels), 5);
    std::vector<float> outs[2];
    const char* names[2] = {"CPU", "FakeGPU0"};
    for (int k = 0; k < 2; ++k) {
        MetaCtx mc;
        const EncoderBuild eb =
            orvel::gigaam::build_encoder_graph(mc.ctx, l.gm().weights, l.gm().hparams, T, names[k], 1, false);
        ASSERT_NE(eb.graph, nullptr);
        // Guards the comparison: if both builds took the same path, the outputs would agree
        // without proving anything.
        ASSERT_EQ(has_op(eb.graph, GGML_OP_FLASH_ATTN_EXT), k == 1);
        Computed c;
        compute(l, c, eb, mel);
        // Copied to the host because this pass's session and context are destroyed at the end of
        // the iteration.
        outs[k] = values(eb.rnnt_encoded);
    }
    ASSERT_EQ(outs[0].size(), outs[1].size());
    // A tolerance rather than equality, since the two paths do not round alike.
    for (size_t i = 0; i < outs[0].size(); ++i) EXPECT_NEAR(outs[0][i], outs[1][i], 1e-4) << i;
}

TEST(GigaamEncoder, MatchesTorchReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    struct Case {
        const char* name;
        int32_t n_layers;
        int frames;
        bool f16;
    };
    const Case cases[] = {
        {"one_block_T9", 1, 9, false},
        {"three_blocks_T9", 3, 9, false},
        {"three_blocks_T1", 3, 1, false},
        {"four_blocks_T50", 4, 50, false},
        {"f16_three_blocks_T33", 3, 33, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GigaamGeometry g;
        g.n_layers = c.n_layers;
        if (c.f16) g.matrix_type = g.conv_type = GGML_TYPE_F16;
        Loaded l;
        load_into(l, g);
        // Exports the fixture's tensors beside the model file, so the Python reference works from
        // the weights the model was loaded with.
        ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
        const std::vector<float> mel = random_mel(static_cast<size_t>(c.frames * g.num_mels), 1234);
        // The shape is bands by frames in row-major order, the same memory layout as mel_in with
        // frames in ne[0].
        ASSERT_TRUE(orvel::test::write_npy(l.dir / "mel.npy", mel.data(), {g.num_mels, c.frames}));

        MetaCtx mc;
        LogCapture log;
        const EncoderBuild eb = orvel::gigaam::build_encoder_graph(mc.ctx, l.gm().weights, l.gm().hparams, c.frames,
                                                                   "CPU", 1, false);
        ASSERT_NE(eb.graph, nullptr) << log.joined();
        Computed comp;
        compute(l, comp, eb, mel);

        // All cases dump into one directory; the prefix keeps them apart, as in
        // one_block_T9.enc.out.
        const std::string prefix = std::string(c.name) + ".";
        orvel::debug::push_name_prefix(prefix.c_str());
        std::vector<std::pair<std::string, const ggml_tensor*>> dumps = {
            {"enc.subsample.out", eb.subsample_out},
            {"enc.block.0.after_attn", eb.block0_after_attn},
            {"enc.block.0.after_conv", eb.block0_after_conv},
            {"enc.block.0.out", eb.block0_out},
            {"rnnt.encoded", eb.rnnt_encoded},
            {"enc.out", eb.out},
        };
        // The middle and last blocks can coincide with block 0, in which case the same name is
        // dumped again. With one block there is no middle output, and last_index is 0.
        if (eb.mid_out != nullptr) dumps.push_back({"enc.block." + std::to_string(eb.mid_index) + ".out", eb.mid_out});
        dumps.push_back({"enc.block." + std::to_string(eb.last_index) + ".out", eb.last_out});
        for (const auto& [name, t] : dumps) orvel::debug::dump_tensor(name.c_str(), t);
        // Must balance the push above, or the next case's names would carry this prefix too.
        orvel::debug::pop_name_prefix();

        std::string out;
        const std::vector<std::string> args = {
            l.dir.path().string(), orvel::debug::dump_dir(), prefix, "n_layers=" + std::to_string(g.n_layers),
            "n_heads=" + std::to_string(g.n_heads),
            // the CPU rounds activations to F16 for products with F16 weights
            std::string("tol=") + (c.f16 ? "3e-3" : "1e-5"),
        };
        // The script's exit status is the verdict, and its output becomes the failure message. F16
        // weights get a tolerance 300 times as wide, 3e-3 against 1e-5.
        EXPECT_EQ(orvel::test::run_python("models/gigaam/encoder_ref.py", args, &out), 0) << out;
        std::printf("%s:\n%s", c.name, out.c_str());
    }
}

} // namespace
