// The Parakeet encoder graph: its inputs and bookkeeping for each attention
// mode, and its values against an independent PyTorch forward pass over the
// same weights, compared through the tensor dumps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/parakeet/encoder.h"
#include "models/parakeet/model.h"
#include "parakeet_fixture.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::parakeet::BufferedStreamMaskOverride;
using orvel::parakeet::EncoderBuild;
using orvel::parakeet::ParakeetModel;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::make_parakeet_fixture;
using orvel::test::ParakeetGeometry;
using orvel::test::TempDir;

// Owns a loaded model together with the directory holding its file. The destructor body runs
// before the members are destroyed, so the model is freed while the directory still exists.
struct Loaded {
    TempDir dir;
    FixtureSpec spec;
    orvel_model* model = nullptr;
    ~Loaded() { orvel_model_free(model); }
    // The cast is unchecked: it holds only after load_into has succeeded, because the fixture
    // written there is a Parakeet model.
    ParakeetModel& pk() { return *static_cast<ParakeetModel*>(model); }
};

// Writes the fixture for the geometry to disk and loads it through the public API on the CPU
// backend. It returns void because gtest's ASSERT macros return from the enclosing function
// without a value. The spec is kept in l so that the reference test can export the same weights
// again.
void load_into(Loaded& l, const ParakeetGeometry& g) {
    l.spec = make_parakeet_fixture(g);
    ASSERT_TRUE(l.spec.write(l.dir / "m.gguf"));
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    LogCapture log;
    ASSERT_EQ(orvel_model_load_file((l.dir / "m.gguf").c_str(), &p, &l.model), ORVEL_STATUS_OK) << log.joined();
}

// A metadata-only context large enough for one encoder graph.
struct MetaCtx {
    ggml_context* ctx = nullptr;
    MetaCtx() {
        ggml_init_params ip{};
        // Room for one tensor header per allowed graph node plus the graph structure itself.
        // Tensor data is not counted because no_alloc keeps it out of this context; the scheduler
        // provides it later, where a test computes the graph.
        ip.mem_size = ggml_tensor_overhead() * orvel::parakeet::kEncoderGraphNodes +
                      ggml_graph_overhead_custom(orvel::parakeet::kEncoderGraphNodes, false);
        ip.no_alloc = true;
        ctx = ggml_init(ip);
    }
    ~MetaCtx() { ggml_free(ctx); }
};

// The relative positional table: row i holds position c - i.
std::vector<float> positional_table(const orvel::parakeet::ParakeetHParams& hp, int64_t d, int64_t P) {
    // An unlimited or style 1 context uses a symmetric table centred on the middle row: P = 19
    // gives c = 9 and positions 9 down to -9. A limited context starts at its left reach instead:
    // left 70 and right 13 give P = 84 and positions 70 down to -13. This must agree with the row
    // count the encoder asks for in pos_emb_in.
    const bool full = hp.att_context_style == 1 || hp.att_context_left < 0 || hp.att_context_right < 0;
    const int64_t c = full ? (P - 1) / 2 : hp.att_context_left;
    std::vector<float> out(static_cast<size_t>(d * P), 0.0f);
    for (int64_t i = 0; i < P; ++i) {
        const float pos = static_cast<float>(c - i);
        for (int64_t k = 0; k < d / 2; ++k) {
            // Each k fills a sine and cosine pair in neighbouring columns that share one rate. The
            // rate is 1 at k = 0 and falls as k grows.
            const float w = std::exp(static_cast<float>(2 * k) * (-9.2103405f / static_cast<float>(d)));
            out[static_cast<size_t>(i * d + 2 * k)] = std::sin(pos * w);
            out[static_cast<size_t>(i * d + 2 * k + 1)] = std::cos(pos * w);
        }
    }
    return out;
}

// Builds a T x T additive mask, one row per querying frame: 0 where frame i may attend to frame j,
// minus infinity elsewhere. Frames are grouped in chunks of att_context_right + 1, and a frame
// sees its whole own chunk plus L earlier chunks. With left 4 and right 1, chunk is 2 and L is 2,
// so frame 7 lies in chunk 3 and sees frames 2 to 7.
std::vector<float> chunked_mask(const orvel::parakeet::ParakeetHParams& hp, int64_t T) {
    const int64_t chunk = hp.att_context_right + 1;
    const int64_t L = hp.att_context_right >= 0 ? hp.att_context_left / chunk : 0;
    std::vector<float> m(static_cast<size_t>(T * T));
    for (int64_t i = 0; i < T; ++i) {
        const int64_t q = hp.att_context_right >= 0 ? i / chunk : 0;
        for (int64_t j = 0; j < T; ++j) {
            // The max clamps the first chunks, whose left reach would start before frame 0. In the
            // example above, frame 1 is in chunk 0, so the raw lower bound is -4 and becomes 0. A
            // last chunk running past T is cut off by the loop bound.
            const bool ok = j >= std::max<int64_t>(0, (q - L) * chunk) && j < (q + 1) * chunk;
            m[static_cast<size_t>(i * T + j)] = ok ? 0.0f : -std::numeric_limits<float>::infinity();
        }
    }
    return m;
}

// Bad arguments must give an unusable build and a log message naming the cause, rather than a
// crash or a silent failure.
TEST(ParakeetEncoder, RefusalsAreLogged) {
    Loaded l;
    ParakeetGeometry g;
    g.n_layers = 1;
    load_into(l, g);
    const struct {
        // Each msg is matched as a substring, so the two invalid-frame cases together pin the
        // start and the end of the same kind of message.
        const char* what;
        int32_t frames;
        int32_t subsampling;
        int32_t mels;
        const char* msg;
    } cases[] = {
        {"no frames", 0, 8, 16, "parakeet encoder: invalid arg (ctx="},
        {"negative frames", -3, 8, 16, "n_mel_frames=-3)"},
        {"subsampling 4", 40, 4, 16, "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
        {"100 mels", 40, 8, 100, "parakeet encoder: n_mels=100 not divisible by subsampling_factor=8"},
    };
    for (const auto& c : cases) {
        // Works on a copy of the hyperparameters, so one loaded model serves each case and a bad
        // value does not leak into the next.
        auto hp = l.pk().hparams;
        hp.subsampling_factor = c.subsampling;
        hp.num_mels = c.mels;
        MetaCtx mc;
        LogCapture log;
        const EncoderBuild eb =
            orvel::parakeet::build_encoder_graph(mc.ctx, l.pk().weights, hp, c.frames, 0, nullptr, nullptr, 1, false);
        // A refusal is recognised by any one of these being null; the test does not demand that
        // all three are.
        EXPECT_TRUE(eb.out == nullptr || eb.graph == nullptr || eb.mel_in == nullptr) << c.what;
        EXPECT_TRUE(log.contains(c.msg)) << c.what << ": " << log.joined();
    }
    // The remaining refusal is a null context with otherwise valid arguments. The new LogCapture
    // makes sure the message comes from this call.
    LogCapture log;
    const EncoderBuild eb =
        orvel::parakeet::build_encoder_graph(nullptr, l.pk().weights, l.pk().hparams, 40, 0, nullptr, nullptr, 1, false);
    EXPECT_EQ(eb.graph, nullptr);
    EXPECT_TRUE(log.contains("parakeet encoder: invalid arg (ctx=")) << log.joined();
}

// Which inputs a build creates, their shapes, and the kept block outputs.
TEST(ParakeetEncoder, InputsAndBookkeeping) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing; each one
        // changes the default geometry in place.
        void (*geom)(ParakeetGeometry&);
        int32_t frames;
        int32_t n_batch;
        bool padded;
        bool with_override;
        // Valid encoder frames handed to the mask override; it has no effect when with_override is
        // false.
        int32_t valid;
        int64_t want_P;  // positional rows
        bool want_chunk_mask;
        bool want_conv_mask;
        bool want_attn_pad;
    };
    // 80 mel frames give 40, 20, 10 encoder frames.
    const Case cases[] = {
        {"full context", [](ParakeetGeometry&) {}, 80, 1, false, false, 0, 19, false, false, false},
        {"limited context (70, 13)",
         [](ParakeetGeometry& g) {
             // The table size follows the context and not the clip: 70 + 1 + 13 = 84 rows,
             // although there are just 10 encoder frames.
             g.att_left = 70;
             g.att_right = 13;
         },
         80, 1, false, false, 0, 84, false, false, false},
        {"causal", [](ParakeetGeometry& g) {
             // The 21 rows expected here are the full range for 11 encoder frames, offsets 10 to
             // -10, even though attention is limited. The causal geometry gives one frame more
             // than the 10 of the symmetric one.
             g.att_style = "chunked_limited";
             g.att_left = 4;
             g.att_right = 1;
             g.conv_left = 4;
             g.conv_right = 0;
         },
         80, 1, false, false, 0, 2 * 11 - 1, false, false, false},
        {"style 2 offline: no chunked mask",
         [](ParakeetGeometry& g) {
             // Without an override this style is sized like a limited context, 8 + 1 + 2 = 11
             // rows, and gets no chunk mask.
             g.att_style = "chunked_limited_with_rc";
             g.att_left = 8;
             g.att_right = 2;
             g.chunk_left = {8};
             g.chunk_chunk = {2};
             g.chunk_right = {2};
         },
         80, 1, false, false, 0, 11, false, false, false},
        {"style 2 buffered window",
         [](ParakeetGeometry& g) {
             // Same geometry as the offline case, but the override switches the build to a full
             // table of 2 * 10 - 1 = 19 rows and adds the chunk mask. Only 7 of the 10 frames are
             // valid, so the convolution mask is needed as well; the later case with 10 valid
             // frames gets none.
             g.att_style = "chunked_limited_with_rc";
             g.att_left = 8;
             g.att_right = 2;
             g.chunk_left = {8};
             g.chunk_chunk = {2};
             g.chunk_right = {2};
         },
         80, 1, false, true, 7, 19, true, true, false},
        {"override with every frame valid", [](ParakeetGeometry&) {}, 80, 1, false, true, 10, 19, false, false, false},
        {"padded batch", [](ParakeetGeometry&) {}, 80, 3, true, false, 0, 19, false, true, true},
        {"batch of equal lengths", [](ParakeetGeometry&) {}, 80, 3, false, false, 0, 19, false, false, false},
        {"padded flag on one item", [](ParakeetGeometry&) {}, 80, 1, true, false, 0, 19, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ParakeetGeometry g;
        c.geom(g);
        Loaded l;
        load_into(l, g);
        MetaCtx mc;
        // Left, chunk and right sizes match the style 2 cases above. It is built for each case but
        // passed only where with_override is set.
        BufferedStreamMaskOverride ov{8, 2, 2, c.valid};
        LogCapture log;
        const EncoderBuild eb = orvel::parakeet::build_encoder_graph(
            mc.ctx, l.pk().weights, l.pk().hparams, c.frames, 0, nullptr, c.with_override ? &ov : nullptr, c.n_batch,
            c.padded);
        ASSERT_NE(eb.graph, nullptr) << log.joined();
        const int64_t B = std::max(c.n_batch, 1);
        // Taken from the graph rather than fixed at 10, because the causal case yields a different
        // length.
        const int64_t T = eb.final->ne[1];
        EXPECT_EQ(eb.mel_in->ne[0], c.frames);
        EXPECT_EQ(eb.mel_in->ne[3], B);
        EXPECT_EQ(eb.pos_emb_in->ne[0], g.d_model);
        EXPECT_EQ(eb.pos_emb_in->ne[1], c.want_P);
        EXPECT_EQ(eb.chunked_mask_in != nullptr, c.want_chunk_mask);
        EXPECT_EQ(eb.conv_pad_mask_in != nullptr, c.want_conv_mask);
        EXPECT_EQ(eb.attn_pad_mask_in != nullptr, c.want_attn_pad);
        if (c.want_attn_pad) {
            // The tensor name tells the two sources of a convolution mask apart: the padded batch
            // uses this one, the buffered window uses conv.pad_mask.in. The masks inside the
            // pre-encoder are expected for the padded batch alone.
            EXPECT_STREQ(ggml_get_name(eb.conv_pad_mask_in), "conv.pad_mask.batch.in");
            EXPECT_EQ(eb.conv_pad_mask_in->ne[2], B);
            EXPECT_EQ(eb.attn_pad_mask_in->ne[3], B);
            for (ggml_tensor* m : eb.pre_encode_masks) EXPECT_NE(m, nullptr);
        } else {
            for (ggml_tensor* m : eb.pre_encode_masks) EXPECT_EQ(m, nullptr);
            if (c.want_conv_mask) {
                EXPECT_STREQ(ggml_get_name(eb.conv_pad_mask_in), "conv.pad_mask.in");
            }
        }
        if (c.want_chunk_mask) {
            EXPECT_EQ(eb.chunked_mask_in->ne[0], T);
            EXPECT_EQ(eb.chunked_mask_in->ne[1], T);
        }
        // With no prompts configured nothing follows the final encoder tensor, so it is also the
        // graph's output.
        EXPECT_EQ(eb.out, eb.final);
        EXPECT_EQ(eb.out->ne[2], B);
        EXPECT_STREQ(ggml_get_name(eb.final), "enc.final");
        EXPECT_STREQ(ggml_get_name(eb.mel_in), "mel.in");
        EXPECT_STREQ(ggml_get_name(eb.block0_after_attn), "enc.block.0.after_attn");
        // With two blocks the middle and the last index are both 1, yet the two are tracked
        // through separate fields.
        EXPECT_EQ(eb.mid_index, 1);
        EXPECT_EQ(eb.last_index, 1);
        EXPECT_EQ(eb.mid_out, eb.block_outputs[1]);
        EXPECT_EQ(eb.last_out, eb.final);
        EXPECT_EQ(eb.block0_out, eb.block_outputs[0]);
    }
}

// Covers the smallest stack, where the middle and last block coincide with block 0, together with
// a prompt stage and disabled scaling.
TEST(ParakeetEncoder, OneBlockAndPrompt) {
    ParakeetGeometry g;
    g.n_layers = 1;
    g.num_prompts = 3;
    g.xscaling = false;
    Loaded l;
    load_into(l, g);
    MetaCtx mc;
    const EncoderBuild eb =
        orvel::parakeet::build_encoder_graph(mc.ctx, l.pk().weights, l.pk().hparams, 64, 0, nullptr, nullptr, 1, false);
    ASSERT_NE(eb.graph, nullptr);
    EXPECT_EQ(eb.mid_index, 0);
    EXPECT_EQ(eb.last_index, 0);
    // The indices fall back to 0, but no separate middle or last output is kept, so code reading
    // these two has to expect null.
    EXPECT_EQ(eb.mid_out, nullptr);
    EXPECT_EQ(eb.last_out, nullptr);
    // With prompts configured the output moves from final to prompted, while final stays available
    // under its own field.
    EXPECT_EQ(eb.out, eb.prompted);
    EXPECT_STREQ(ggml_get_name(eb.prompted), "enc.prompted");
    ASSERT_NE(eb.prompt_one_hot_in, nullptr);
    // One row of num_prompts entries per encoder frame, so the prompt is supplied for each frame
    // and not once per clip.
    EXPECT_EQ(eb.prompt_one_hot_in->ne[0], 3);
    EXPECT_EQ(eb.prompt_one_hot_in->ne[1], eb.final->ne[1]);
    // The output flag stops the graph allocator from reusing a tensor's memory for later nodes.
    // Without it on final, the prompt stage could overwrite those values before they are read.
    EXPECT_TRUE(eb.final->flags & GGML_TENSOR_FLAG_OUTPUT);
    EXPECT_TRUE(eb.prompted->flags & GGML_TENSOR_FLAG_OUTPUT);
    // without xscaling the pre-encoder output feeds block 0 directly
    for (int i = 0; i < ggml_graph_n_nodes(eb.graph); ++i)
        EXPECT_STRNE(ggml_get_name(ggml_graph_node(eb.graph, i)), "enc.pre_encode.xscaled");
    // The first operand of the first feed-forward result is the block's input, so comparing
    // pointers proves that nothing was inserted between the pre-encoder and block 0.
    EXPECT_EQ(eb.block0_after_ff1->src[0], eb.pre_encode_out);
}

// Values against the reference, through the dumps.
TEST(ParakeetEncoder, MatchesTorchReference) {
    // The comparison goes through files, so without a dump directory the test fails here instead
    // of passing with nothing compared.
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    struct Case {
        const char* name;
        void (*geom)(ParakeetGeometry&);
        int32_t frames;
        // -1 where the geometry has no prompts; it is used as an index only when the graph has a
        // prompt input.
        int32_t prompt_id;
    };
    // 77, 90, 83 and 70 are not multiples of the subsampling factor 8, so the rounding of frame
    // counts is compared too. The cases also vary normalisation, bias, scaling, weight type and
    // head count.
    const Case cases[] = {
        {"full_bn_2blocks", [](ParakeetGeometry&) {}, 77, -1},
        {"limited_ln_1block_nobias",
         [](ParakeetGeometry& g) {
             // Asymmetric on purpose for the table: 3 + 1 + 2 = 6 rows, running from position 3 to
             // -2, so a swapped left and right would show.
             g.n_layers = 1;
             g.att_left = 3;
             g.att_right = 2;
             g.conv_norm = "layer_norm";
             g.use_bias = false;
             g.xscaling = false;
         },
         90, -1},
        {"causal_bn_2blocks",
         [](ParakeetGeometry& g) {
             g.att_style = "chunked_limited";
             g.att_left = 4;
             g.att_right = 1;
             g.conv_left = 4;
             g.conv_right = 0;
         },
         83, -1},
        {"causal_ln_1block_chunk1",
         [](ParakeetGeometry& g) {
             g.n_layers = 1;
             g.att_style = "chunked_limited";
             g.att_left = 2;
             // A right context of 0 makes the chunk a single frame, the smallest one possible.
             g.att_right = 0;
             g.conv_left = 4;
             g.conv_right = 0;
             g.conv_norm = "layer_norm";
         },
         70, -1},
        {"prompt_1block",
         [](ParakeetGeometry& g) {
             g.n_layers = 1;
             g.num_prompts = 3;
         },
         64, 2},
        {"f16_weights",
         [](ParakeetGeometry& g) {
             g.matrix_type = GGML_TYPE_F16;
             g.conv_type = GGML_TYPE_F16;
             g.pointwise_type = GGML_TYPE_F16;
         },
         77, -1},
        {"wide_3heads_kernel7",
         [](ParakeetGeometry& g) {
             // 24 splits into three heads of 8, and 24 mels remain divisible by the subsampling
             // factor of 8, which the encoder insists on.
             g.d_model = 24;
             g.n_heads = 3;
             g.conv_kernel = 7;
             g.subsampling_channels = 3;
             g.num_mels = 24;
         },
         72, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParakeetGeometry g;
        c.geom(g);
        Loaded l;
        load_into(l, g);
        // Exports the same weights the model file was written from, so the PyTorch side does not
        // depend on the GGUF loader.
        ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
        const auto& hp = l.pk().hparams;

        // The seed is fixed and the generator is made anew for each case, so a case's input does
        // not depend on which cases ran before it.
        std::mt19937 rng(1234);
        std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
        std::vector<float> mel(static_cast<size_t>(c.frames * g.num_mels));
        for (float& v : mel) v = uni(rng);
        // NumPy shapes list the slowest dimension first and ggml the fastest, so this shape is
        // ggml's frames, mels, 1, 1 reversed. The same buffer can therefore be copied into mel_in
        // unchanged.
        ASSERT_TRUE(orvel::test::write_npy(l.dir / "mel.npy", mel.data(), {1, 1, g.num_mels, c.frames}));

        orvel_session* s = nullptr;
        ASSERT_EQ(orvel_session_init(l.model, nullptr, &s), ORVEL_STATUS_OK);
        auto* ps = static_cast<orvel::parakeet::ParakeetSession*>(s);
        ASSERT_EQ(ps->sched_backends.init(l.pk().backends, "parakeet"), ORVEL_STATUS_OK);
        ggml_backend_sched_t sched = ps->sched_backends.sched(orvel::parakeet::kEncoderGraphNodes);
        ASSERT_NE(sched, nullptr);

        MetaCtx mc;
        LogCapture log;
        const EncoderBuild eb =
            orvel::parakeet::build_encoder_graph(mc.ctx, l.pk().weights, hp, c.frames, 0, nullptr, nullptr, 1, false);
        ASSERT_NE(eb.graph, nullptr) << log.joined();
        // Reset clears the scheduler's previous assignments, then allocation gives the tensors
        // backing memory. Inputs can be written only after that, since the context itself holds no
        // data.
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, eb.graph));
        ggml_backend_tensor_set(eb.mel_in, mel.data(), 0, ggml_nbytes(eb.mel_in));
        const auto pos = positional_table(hp, eb.pos_emb_in->ne[0], eb.pos_emb_in->ne[1]);
        ggml_backend_tensor_set(eb.pos_emb_in, pos.data(), 0, ggml_nbytes(eb.pos_emb_in));
        // Optional inputs are filled only if the build created them; one left unfilled would feed
        // undefined values into the graph.
        if (eb.chunked_mask_in != nullptr) {
            const auto m = chunked_mask(hp, eb.chunked_mask_in->ne[0]);
            ggml_backend_tensor_set(eb.chunked_mask_in, m.data(), 0, ggml_nbytes(eb.chunked_mask_in));
        }
        if (eb.prompt_one_hot_in != nullptr) {
            std::vector<float> oh(static_cast<size_t>(ggml_nelements(eb.prompt_one_hot_in)), 0.0f);
            const int64_t P = eb.prompt_one_hot_in->ne[0];
            // Sets the same prompt in each frame's row. With P = 3 and prompt_id = 2 the ones land
            // at indices 2, 5, 8 and so on.
            for (int64_t t = 0; t < eb.prompt_one_hot_in->ne[1]; ++t) oh[static_cast<size_t>(t * P + c.prompt_id)] = 1.0f;
            ggml_backend_tensor_set(eb.prompt_one_hot_in, oh.data(), 0, ggml_nbytes(eb.prompt_one_hot_in));
        }
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, eb.graph), GGML_STATUS_SUCCESS);

        // The cases share one dump directory and the same tensor names, so each puts its own name
        // in front. The script receives the same prefix to find its files, and it is popped again
        // so that prefixes do not stack up.
        const std::string prefix = std::string(c.name) + ".";
        orvel::debug::push_name_prefix(prefix.c_str());
        const std::pair<const char*, ggml_tensor*> dumps[] = {
            {"enc.pre_encode.out", eb.pre_encode_out},      {"enc.block.0.after_ff1", eb.block0_after_ff1},
            {"enc.block.0.after_attn", eb.block0_after_attn}, {"enc.block.0.after_conv", eb.block0_after_conv},
            {"enc.block.0.after_ff2", eb.block0_after_ff2}, {"enc.block.0.out", eb.block0_out},
            {"enc.final", eb.final},                        {"enc.prompted", eb.prompted},
        };
        // Some tensors exist only in certain geometries, and the null check lets one table serve
        // all of the cases.
        for (const auto& [name, t] : dumps)
            if (t != nullptr) orvel::debug::dump_tensor(name, t);
        orvel::debug::pop_name_prefix();
        // Freed only after the dumps, because the session's scheduler owns the memory the tensors
        // live in.
        orvel_session_free(s);

        std::string out;
        // Passes on the geometry settings the reference needs to rebuild the same network from the
        // exported arrays; a new option that changes the computation has to be added here too.
        const std::vector<std::string> args = {
            l.dir.path().string(),
            dump_dir,
            prefix,
            "d_model=" + std::to_string(g.d_model),
            "n_heads=" + std::to_string(g.n_heads),
            "kernel=" + std::to_string(g.conv_kernel),
            "n_layers=" + std::to_string(g.n_layers),
            std::string("xscaling=") + (g.xscaling ? "1" : "0"),
            "style=" + g.att_style,
            "att_left=" + std::to_string(g.att_left),
            "att_right=" + std::to_string(g.att_right),
            "conv_left=" + std::to_string(g.conv_left),
            "conv_right=" + std::to_string(g.conv_right),
            std::string("conv_ln=") + (g.conv_norm == "layer_norm" ? "1" : "0"),
            std::string("use_prompt=") + (g.num_prompts > 0 ? "1" : "0"),
            "prompt_id=" + std::to_string(c.prompt_id),
            // the CPU rounds activations to F16 for products with F16 weights
            std::string("tol=") + (g.matrix_type == GGML_TYPE_F32 ? "1e-4" : "2e-3"),
        };
        // The script does the comparison and reports it through its exit code. EXPECT lets the
        // remaining cases run after a mismatch, and the printout below keeps the script's output
        // visible on success as well.
        EXPECT_EQ(orvel::test::run_python("models/parakeet/encoder_ref.py", args, &out), 0) << out;
        std::printf("%s:\n%s", c.name, out.c_str());
    }
}

} // namespace
