// The Voxtral audio encoder and projector: the builders' refusals, the
// graph's values against an independent PyTorch float64 forward pass over the
// same weights (through the tensor dumps), and the batched graph against the
// single-chunk one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/voxtral/encoder.h"
#include "models/voxtral/model.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"
#include "voxtral_fixture.h"

namespace {

using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::TempDir;
using orvel::test::VoxtralGeometry;
using orvel::voxtral::EncoderGraph;
using orvel::voxtral::VoxtralHParams;
using orvel::voxtral::VoxtralModel;
using orvel::voxtral::VoxtralSession;

// The casts are unchecked, so both accessors are valid only after load_into has loaded a Voxtral
// model and opened its session; before that they would dereference null.
struct Loaded : orvel::test::LoadedFixture {
    VoxtralModel& vm() { return *static_cast<VoxtralModel*>(model); }
    VoxtralSession& vs() { return *static_cast<VoxtralSession*>(session); }
};

// The fixture is written to disk and read back by the public loader, so the weights under test
// went through the real file path. The spec stays in the rig because the reference test later
// writes the same weights out as .npy files.
void load_into(Loaded& l, const VoxtralGeometry& g) {
    l.spec = orvel::test::make_voxtral_fixture(g);
    ASSERT_TRUE(l.spec.write(l.dir / "m.gguf"));
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    LogCapture log;
    ASSERT_EQ(orvel_model_load_file((l.dir / "m.gguf").c_str(), &p, &l.model), ORVEL_STATUS_OK) << log.joined();
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 2;
    ASSERT_EQ(orvel_session_init(l.model, &sp, &l.session), ORVEL_STATUS_OK);
    // These tests build and compute graphs directly instead of starting a run, so the scheduler's
    // backends are set up here; ready_sched depends on it.
    ASSERT_EQ(l.vs().sched_backends.init(l.vm().backends, "voxtral"), ORVEL_STATUS_OK);
}

// Frame-major: frame t's mel values are contiguous.
std::vector<float> random_mel(int32_t n_mels, int32_t T, uint32_t seed) {
    // A fixed seed makes a mel reproducible. The sizes are widened before they are multiplied, so
    // the product is formed in size_t and not in 32 bits.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<float> mel(static_cast<size_t>(n_mels) * static_cast<size_t>(T));
    for (float& v : mel) v = uni(rng);
    return mel;
}

// The vector is sized by elements and the copy by bytes, so the tensor must be contiguous F32, and
// its graph must have been computed and not yet replaced in the scheduler.
std::vector<float> read_back(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Allocates the graph so that its inputs can be written; until then they have no memory. The
// function returns a value, which rules out the fatal ASSERT macros, so failure is recorded and
// null is returned for the caller to test. The 8192 nodes are the limit the deepest encoder is
// measured against below.
ggml_backend_sched_t ready_sched(VoxtralSession& s, ggml_cgraph* graph) {
    ggml_backend_sched_t sched = s.sched_backends.sched(8192);
    EXPECT_NE(sched, nullptr);
    if (sched == nullptr) return nullptr;
    // An earlier graph's allocation must be dropped before the scheduler accepts another one.
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
    return sched;
}

// Builds, allocates, fills and computes the single-chunk graph; with a
// prefix, dumps its taps under it.
std::vector<float> run_single(Loaded& l, const std::vector<float>& mel, bool flash, const std::string& prefix = "") {
    const VoxtralHParams& hp = l.vm().hparams;
    VoxtralSession& s = l.vs();
    EXPECT_EQ(orvel::voxtral::reset_compute_ctx(s, 32), ORVEL_STATUS_OK);
    LogCapture log;
    // The encoder halves the number of frames, so the mel needs two for each source position: 12
    // frames for 6 positions. The builder refuses other lengths.
    const int32_t T = 2 * hp.max_source_positions;
    const EncoderGraph g = orvel::voxtral::build_encoder_graph(s.compute_ctx, l.vm().weights, hp, T, flash);
    EXPECT_NE(g.graph, nullptr) << log.joined();
    if (g.graph == nullptr) return {};
    EXPECT_EQ(g.block_outs.size(), static_cast<size_t>(hp.enc_n_layers));
    // The graph's result is the projector's output, not the encoder's; the encoder output is a tap
    // of its own.
    EXPECT_EQ(g.out, g.proj_out);
    EXPECT_EQ(g.out->ne[0], hp.hidden_size);
    // Each output row joins downsample_factor encoder frames, so 6 positions with a factor of 2
    // give 3 rows.
    EXPECT_EQ(g.out->ne[1], hp.max_source_positions / hp.downsample_factor);
    ggml_backend_sched_t sched = ready_sched(s, g.graph);
    if (sched == nullptr) return {};
    // The copy below takes its length from the tensor, so the mel has to hold exactly that many
    // floats.
    EXPECT_EQ(mel.size(), static_cast<size_t>(ggml_nelements(g.mel_in)));
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    // The taps are dumped while the scheduler still holds this graph, as the next allocation
    // reuses their memory. The name prefix is popped again so that later dumps do not inherit it.
    if (!prefix.empty()) {
        orvel::debug::push_name_prefix(prefix.c_str());
        char name[64];
        for (size_t i = 0; i < g.block_outs.size(); ++i) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            orvel::debug::dump_tensor(name, g.block_outs[i]);
        }
        orvel::debug::dump_tensor("enc.out", g.enc_out);
        orvel::debug::dump_tensor("proj.out", g.proj_out);
        orvel::debug::pop_name_prefix();
    }
    return read_back(g.out);
}

// A small chunk: 12 frames, 6 encoder frames, 3 rows of two frames.
VoxtralGeometry small_chunk() {
    VoxtralGeometry g;
    g.max_source_positions = 6;
    g.downsample = 2;
    return g;
}

// Each case leaves its weights and mel as .npy files and its taps as dumps, plus one manifest line
// saying where they are. The reference then recomputes all cases in one Python call, which is
// faster to start once than per case.
TEST(VoxtralEncoder, MatchesTorchReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    struct Case {
        const char* name;
        // The geometry is made by a function so each row can start from the defaults or the small
        // chunk and change a few fields; lambdas without captures convert to this pointer type.
        VoxtralGeometry (*geom)();
        bool flash;
        // Half-precision weights are allowed 3e-3, three hundred times the 1e-5 of the F32 cases,
        // because rounding in the F16 paths is that much coarser.
        double tol;
    };
    const Case cases[] = {
        {"softmax_real_chunk", [] { return VoxtralGeometry{}; }, false, 1e-5},
        {"flash_real_chunk", [] { return VoxtralGeometry{}; }, true, 1e-5},
        {"softmax_small_3blocks_4heads",
         [] {
             VoxtralGeometry g = small_chunk();
             g.enc_layers = 3;
             g.d_model = 32;
             g.enc_heads = 4;
             g.num_mels = 20;
             return g;
         },
         false, 1e-5},
        {"flash_small_1block",
         [] {
             VoxtralGeometry g = small_chunk();
             g.enc_layers = 1;
             return g;
         },
         true, 1e-5},
        {"f16_weights_softmax",
         [] {
             VoxtralGeometry g;
             g.matrix_type = GGML_TYPE_F16;
             g.conv_type = GGML_TYPE_F16;
             return g;
         },
         false, 3e-3},
        {"f16_weights_flash",
         [] {
             VoxtralGeometry g = small_chunk();
             g.matrix_type = GGML_TYPE_F16;
             g.conv_type = GGML_TYPE_F16;
             return g;
         },
         true, 3e-3},
    };
    std::string manifest;
    // The reference reads the fixture directories after the loop, so the fixtures must outlive it.
    std::vector<std::unique_ptr<Loaded>> keep;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VoxtralGeometry g = c.geom();
        keep.push_back(std::make_unique<Loaded>());
        Loaded& l = *keep.back();
        load_into(l, g);
        ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
        const int32_t T = 2 * g.max_source_positions;
        const auto mel = random_mel(g.num_mels, T, 1234);
        // The shape is frames first, matching the order random_mel fills: one row of mel values
        // per frame.
        ASSERT_TRUE(orvel::test::write_npy(l.dir / "mel.npy", mel.data(), {T, g.num_mels}));
        const std::string prefix = std::string(c.name) + ".";
        // An empty result means that no graph or scheduler was made, and the case then has no
        // dumps to compare.
        ASSERT_FALSE(run_single(l, mel, c.flash, prefix).empty());
        char line[512];
        std::snprintf(line, sizeof line, "%s %s %s n_layers=%d n_heads=%d downsample=%d tol=%g\n",
                      l.dir.path().c_str(), dump_dir.c_str(), prefix.c_str(), g.enc_layers, g.enc_heads,
                      g.downsample, c.tol);
        manifest += line;
    }
    TempDir mdir;
    ASSERT_TRUE(orvel::test::write_file(mdir / "cases.txt", manifest));
    std::string out;
    const int rc = orvel::test::run_python("models/voxtral/encoder_ref.py", {(mdir / "cases.txt").string()}, &out);
    EXPECT_EQ(rc, 0) << out;
}

// Zero chunks cannot be tried through this table, because a B of 0 selects the single-chunk
// builder; the batched refusal uses -1 instead.
TEST(VoxtralEncoder, BuildersRefuseBadArguments) {
    Loaded l;
    load_into(l, VoxtralGeometry{});
    const VoxtralHParams& hp = l.vm().hparams;
    struct Case {
        const char* what;
        int32_t T;
        int32_t B; // 0: the single-chunk builder
        bool flash;
        const char* msg;
    };
    // An odd length is refused before it is halved. Even lengths are halved and compared with the
    // 1500 positions: 2998 gives 1499 and 3002 gives 1501, so both the short and the long side are
    // covered by the nearest even value.
    const Case cases[] = {
        {"odd", 2999, 0, true, "voxtral encoder: invalid n_mel_frames=2999 (must be positive even)"},
        {"none", 0, 0, false, "voxtral encoder: invalid n_mel_frames=0 (must be positive even)"},
        {"two frames short", 2998, 0, true,
         "voxtral encoder: T_enc=1499 != max_source_positions=1500 (mel must be padded to 3000 frames)"},
        {"batched without flash", 3000, 2, false,
         "voxtral encoder(batched): invalid arg (n_mel_frames=3000, n_chunks=2, use_flash=0)"},
        {"batched, no chunks", 3000, -1, true,
         "voxtral encoder(batched): invalid arg (n_mel_frames=3000, n_chunks=-1, use_flash=1)"},
        {"batched, odd", 2999, 1, true,
         "voxtral encoder(batched): invalid arg (n_mel_frames=2999, n_chunks=1, use_flash=1)"},
        {"batched, two frames long", 3002, 1, true,
         "voxtral encoder(batched): T_enc=1501 != max_source_positions=1500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(orvel::voxtral::reset_compute_ctx(l.vs(), 32), ORVEL_STATUS_OK);
        LogCapture log;
        const EncoderGraph g =
            c.B == 0 ? orvel::voxtral::build_encoder_graph(l.vs().compute_ctx, l.vm().weights, hp, c.T, c.flash)
                     : orvel::voxtral::build_encoder_graph_batched(l.vs().compute_ctx, l.vm().weights, hp, c.T,
                                                                   c.B, c.flash);
        // A refusal leaves the whole result empty, so no caller can pick up a tensor from a graph
        // that was not finished.
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_EQ(g.mel_in, nullptr);
        EXPECT_EQ(g.out, nullptr);
        EXPECT_EQ(g.enc_out, nullptr);
        EXPECT_TRUE(g.block_outs.empty());
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
    }
}

// Chunk b of the batched graph equals chunk b through the single graph.
TEST(VoxtralEncoder, BatchedRowsEqualSingleGraphs) {
    Loaded l;
    load_into(l, VoxtralGeometry{});
    const VoxtralHParams& hp = l.vm().hparams;
    const int32_t T = 2 * hp.max_source_positions;
    const size_t per = static_cast<size_t>(hp.num_mel_bins) * T;
    for (int32_t B : {1, 3}) {
        SCOPED_TRACE(B);
        // The chunks are laid one after another in a single buffer, which is the order the batched
        // input expects.
        std::vector<float> all;
        std::vector<std::vector<float>> singles;
        for (int32_t b = 0; b < B; ++b) {
            // The seeds 50, 51 and 52 give every chunk its own content, so swapped or mixed chunks
            // show up as differences.
            const auto mel = random_mel(hp.num_mel_bins, T, 50 + static_cast<uint32_t>(b));
            all.insert(all.end(), mel.begin(), mel.end());
            // This resets the context and the scheduler, so all single results have to be
            // collected before the batched graph is built. Flash attention is used because the
            // batched builder accepts nothing else.
            singles.push_back(run_single(l, mel, true));
        }
        VoxtralSession& s = l.vs();
        ASSERT_EQ(orvel::voxtral::reset_compute_ctx(s, 64), ORVEL_STATUS_OK);
        LogCapture log;
        const EncoderGraph g =
            orvel::voxtral::build_encoder_graph_batched(s.compute_ctx, l.vm().weights, hp, T, B, true);
        ASSERT_NE(g.graph, nullptr) << log.joined();
        // The batched graph offers no taps; its final output is all there is to compare.
        EXPECT_EQ(g.enc_out, nullptr);
        EXPECT_TRUE(g.block_outs.empty());
        // The copy below reads as many bytes as the tensor has, so a size mismatch must stop the
        // test here.
        ASSERT_EQ(static_cast<size_t>(ggml_nelements(g.mel_in)), per * static_cast<size_t>(B));
        ggml_backend_sched_t sched = ready_sched(s, g.graph);
        ASSERT_NE(sched, nullptr);
        ggml_backend_tensor_set(g.mel_in, all.data(), 0, ggml_nbytes(g.mel_in));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
        const auto out = read_back(g.out);
        // This counts the floats of one chunk's output, so chunk b starts at b * rows in the
        // batched result.
        const size_t rows = singles[0].size();
        ASSERT_EQ(out.size(), rows * static_cast<size_t>(B));
        for (int32_t b = 0; b < B; ++b) {
            // The largest absolute difference is kept, so one bad value fails the chunk and cannot
            // be averaged away.
            double worst = 0.0;
            for (size_t i = 0; i < rows; ++i)
                worst = std::max(worst, std::fabs(static_cast<double>(out[b * rows + i]) - singles[b][i]));
            EXPECT_LT(worst, 1e-5) << "chunk " << b;
        }
    }
}

// The deepest encoder the hyper-parameters admit fits the graph's node
// budget in both attention modes and batched (ggml aborts past it).
TEST(VoxtralEncoder, DeepestEncoderFitsTheGraph) {
    VoxtralGeometry g = small_chunk();
    g.enc_layers = 128;
    Loaded l;
    load_into(l, g);
    const VoxtralHParams& hp = l.vm().hparams;
    for (bool flash : {false, true}) {
        ASSERT_EQ(orvel::voxtral::reset_compute_ctx(l.vs(), 32), ORVEL_STATUS_OK);
        // The 12 frames are twice the small chunk's 6 positions, the one length the builder
        // accepts.
        const EncoderGraph eg = orvel::voxtral::build_encoder_graph(l.vs().compute_ctx, l.vm().weights, hp, 12, flash);
        ASSERT_NE(eg.graph, nullptr);
        // The bound is the node count ready_sched asks its scheduler for, so a graph that passes
        // here also fits there.
        EXPECT_LT(ggml_graph_n_nodes(eg.graph), 8192);
    }
    ASSERT_EQ(orvel::voxtral::reset_compute_ctx(l.vs(), 32), ORVEL_STATUS_OK);
    const EncoderGraph bg = orvel::voxtral::build_encoder_graph_batched(l.vs().compute_ctx, l.vm().weights, hp, 12, 3,
                                                                        true);
    // Reaching this line with a graph is the check for the batched form, as too many nodes would
    // have aborted the process.
    ASSERT_NE(bg.graph, nullptr);
}

} // namespace
