// The Qwen3-ASR audio encoder: chunk arithmetic, the host-side inputs, the
// graph's values against an independent PyTorch float64 forward pass over the
// same weights (through the tensor dumps), and the batched graph against the
// single-utterance one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/qwen3_asr/encoder.h"
#include "models/qwen3_asr/model.h"
#include "qwen3_asr_fixture.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::qwen3_asr::EncoderGraph;
using orvel::qwen3_asr::EncoderTiming;
using orvel::qwen3_asr::QwenAsrHParams;
using orvel::qwen3_asr::QwenAsrModel;
using orvel::qwen3_asr::QwenAsrSession;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::QwenAsrGeometry;
using orvel::test::TempDir;

// Follows audio from mel frames to encoder rows, first as plain arithmetic and then through the
// graphs. The timing computed from a frame count fixes the chunk packing, the position table and
// the mask, and so the shapes a graph expects. The helpers load a small model, fill those inputs
// and read the result back. One test hands its dumps to a Python reference, another compares a
// padded batch with separate runs, and the last builds the largest encoder allowed. Each graph
// lives in the session's compute context until the next reset, so results are copied out first.
TEST(QwenAsrEncoderTiming, ChunkArithmetic) {
    struct Case {
        int32_t T, n_window;
        EncoderTiming want;
    };
    // With a window of 50 a chunk has 100 frames, so 250 frames make 3 chunks, the last with 50.
    // Full chunks give 13 rows and the last one 7: padded to full size that is 3 * 13 = 39, of
    // which 13 + 13 + 7 = 33 are real. An exact multiple such as 300 ends in a full chunk, not an
    // empty one. Zero or negative lengths are passed through as given, and the counts become 0.
    const Case cases[] = {
        {1, 50, {1, 100, 1, 1, 13, 1, 13, 1}},
        {250, 50, {250, 100, 3, 50, 13, 7, 39, 33}},
        {300, 50, {300, 100, 3, 100, 13, 13, 39, 39}},
        {47, 10, {47, 20, 3, 7, 3, 1, 9, 7}},
        {0, 50, {0, 100, 0, 0, 0, 0, 0, 0}},
        {-3, 50, {-3, 100, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.T);
        QwenAsrHParams hp;
        hp.enc_n_window = c.n_window;
        const EncoderTiming t = orvel::qwen3_asr::compute_encoder_timing(c.T, hp);
        EXPECT_EQ(t.n_mel_frames, c.want.n_mel_frames);
        EXPECT_EQ(t.chunk_frames, c.want.chunk_frames);
        EXPECT_EQ(t.n_chunks, c.want.n_chunks);
        EXPECT_EQ(t.last_chunk_frames, c.want.last_chunk_frames);
        EXPECT_EQ(t.per_chunk_aftercnn, c.want.per_chunk_aftercnn);
        EXPECT_EQ(t.last_chunk_aftercnn, c.want.last_chunk_aftercnn);
        EXPECT_EQ(t.padded_tokens, c.want.padded_tokens);
        EXPECT_EQ(t.n_audio_tokens, c.want.n_audio_tokens);
        // The mask is square over the real rows, not the padded ones: 33 rows give 1089 entries.
        // The clamp keeps a negative count from turning into a huge unsigned size.
        EXPECT_EQ(orvel::qwen3_asr::build_cu_seqlens_mask(t, hp).size(),
                  static_cast<size_t>(std::max(0, t.n_audio_tokens)) * std::max(0, t.n_audio_tokens));
    }
    // For these odd widths the table keeps its full size of 5 rows but holds only zeros.
    for (int32_t d : {1, 3, 7}) {
        const auto pe = orvel::qwen3_asr::build_sinusoid_pe(d, 5, 10000.0f);
        ASSERT_EQ(pe.size(), static_cast<size_t>(5 * d));
        EXPECT_TRUE(std::all_of(pe.begin(), pe.end(), [](float v) { return v == 0.0f; })) << d;
    }
}

// The accessors cast and dereference without a check, so the fixture must have been loaded before
// they are used.
struct Loaded : orvel::test::LoadedFixture {
    QwenAsrModel& qm() { return *static_cast<QwenAsrModel*>(model); }
    QwenAsrSession& qs() { return *static_cast<QwenAsrSession*>(session); }
};

// Writes the fixture, loads it on the CPU and opens a session. The scheduler backends are set up
// here as well, because the tests take their schedulers straight from the session.
void load_into(Loaded& l, const QwenAsrGeometry& g) {
    l.spec = orvel::test::make_qwen3_asr_fixture(g);
    ASSERT_TRUE(l.spec.write(l.dir / "m.gguf"));
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    LogCapture log;
    ASSERT_EQ(orvel_model_load_file((l.dir / "m.gguf").c_str(), &p, &l.model), ORVEL_STATUS_OK) << log.joined();
    ASSERT_EQ(orvel_session_init(l.model, nullptr, &l.session), ORVEL_STATUS_OK);
    ASSERT_EQ(l.qs().sched_backends.init(l.qm().backends, "qwen3_asr"), ORVEL_STATUS_OK);
}

// The values are laid out band by band, T frames for each, which matches the shape written to
// mel.npy. A fixed seed makes the input repeatable.
std::vector<float> random_mel(int32_t n_mels, int32_t T, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<float> mel(static_cast<size_t>(n_mels) * static_cast<size_t>(T));
    for (float& v : mel) v = uni(rng);
    return mel;
}

// The mask tensor may be half or single precision depending on the graph, so the data is converted
// to match. Half precision has an infinity of its own, so blocked entries stay blocked after the
// conversion.
void set_mask(ggml_tensor* t, const std::vector<float>& m) {
    ASSERT_EQ(static_cast<size_t>(ggml_nelements(t)), m.size());
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(m.size());
        ggml_fp32_to_fp16_row(m.data(), h.data(), static_cast<int64_t>(m.size()));
        ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
    } else {
        ggml_backend_tensor_set(t, m.data(), 0, ggml_nbytes(t));
    }
}

// Expects a tensor of 32-bit floats: the buffer is sized by element count, but the copy length is
// the tensor's size in bytes.
std::vector<float> read_back(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Builds, allocates, fills and computes the single-utterance graph; with a
// prefix, dumps its taps and its host inputs under it.
std::vector<float> run_single(Loaded& l, const std::vector<float>& mel, int32_t T, bool flash,
                              const std::string& prefix = "") {
    // The function returns a vector, which rules out the ASSERT macros. A missing graph is
    // therefore reported with EXPECT and followed by an explicit empty return, which the reference
    // test checks for.
    QwenAsrModel& m = l.qm();
    QwenAsrSession& s = l.qs();
    const QwenAsrHParams& hp = m.hparams;
    const EncoderTiming timing = orvel::qwen3_asr::compute_encoder_timing(T, hp);
    EXPECT_EQ(orvel::qwen3_asr::reset_compute_ctx(s, 16), ORVEL_STATUS_OK);
    LogCapture log;
    const EncoderGraph g = orvel::qwen3_asr::build_encoder_graph(s.compute_ctx, m.weights, hp, timing, flash);
    EXPECT_NE(g.graph, nullptr) << log.joined();
    if (g.graph == nullptr) return {};
    // With a single block the first is also the last, and the graph then offers it only as
    // block0_out.
    EXPECT_EQ(g.block_last_out == nullptr, hp.enc_n_layers == 1);
    ggml_backend_sched_t sched = s.sched_backends.sched(8192);
    EXPECT_NE(sched, nullptr);
    // Inputs get their memory when the graph is allocated, so the order is reset, allocate, fill,
    // compute.
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));

    std::vector<float> packed;
    // Cuts the mel into chunks of equal length. For 47 frames, 16 bands and 20-frame chunks that
    // is 3 * 16 * 20 = 960 values; the size is compared with the input tensor before the copy.
    orvel::qwen3_asr::pack_mel_chunks(mel.data(), hp.num_mels, T, timing, packed);
    // The table covers the rows of one chunk only, so positions start again in each chunk.
    const auto pe = orvel::qwen3_asr::build_sinusoid_pe(hp.enc_d_model, timing.per_chunk_aftercnn, 10000.0f);
    const auto mask = orvel::qwen3_asr::build_cu_seqlens_mask(timing, hp);
    EXPECT_EQ(packed.size(), static_cast<size_t>(ggml_nelements(g.mel_in)));
    ggml_backend_tensor_set(g.mel_in, packed.data(), 0, ggml_nbytes(g.mel_in));
    ggml_backend_tensor_set(g.pos_emb, pe.data(), 0, ggml_nbytes(g.pos_emb));
    set_mask(g.attn_mask, mask);
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);

    if (!prefix.empty()) {
        orvel::debug::push_name_prefix(prefix.c_str());
        char last[64];
        // With one block this name equals the first block's, but the tap is null then and skipped,
        // so nothing is dumped twice.
        std::snprintf(last, sizeof last, "enc.block.%d.out", hp.enc_n_layers - 1);
        const std::pair<const char*, ggml_tensor*> taps[] = {
            {"enc.subsample.out", g.subsample_out}, {"enc.pos_add.out", g.pos_add_out},
            {"enc.block.0.out", g.block0_out},      {last, g.block_last_out},
            {"enc.ln_post.out", g.ln_post_out},     {"enc.proj.out", g.proj_out},
        };
        for (const auto& [name, t] : taps)
            if (t != nullptr) orvel::debug::dump_tensor(name, t);
        // The packed mel and the position table are computed on the host, so they are dumped with
        // explicit shapes for the reference to check as well.
        const int64_t ps[3] = {timing.n_chunks, hp.num_mels, timing.chunk_frames};
        orvel::debug::dump_host_f32("host.mel_packed", packed.data(), static_cast<int64_t>(packed.size()), ps, 3);
        const int64_t pes[2] = {timing.per_chunk_aftercnn, hp.enc_d_model};
        orvel::debug::dump_host_f32("host.pos", pe.data(), static_cast<int64_t>(pe.size()), pes, 2);
        orvel::debug::pop_name_prefix();
    }
    // Copied out before the caller can reset the context or the scheduler for another graph.
    return read_back(g.out);
}

TEST(QwenAsrEncoder, MatchesTorchReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    struct Case {
        const char* name;
        void (*geom)(QwenAsrGeometry&);
        int32_t frames;
        bool flash;
        double tol;
    };
    // The frame counts pick the chunk shapes: 47 is two chunks of 20 plus 7 frames, 40 is exactly
    // two chunks, and 1 is a lone partial chunk. The wide case has 26-frame chunks, so 61 = 26 +
    // 26 + 9. Storing matrices and convolutions in half precision loosens the tolerance from 1e-5
    // to 2e-3.
    const Case cases[] = {
        {"softmax_2blocks_partial", [](QwenAsrGeometry&) {}, 47, false, 1e-5},
        {"softmax_1block_whole_chunks", [](QwenAsrGeometry& g) { g.enc_layers = 1; }, 40, false, 1e-5},
        {"flash_2blocks_partial", [](QwenAsrGeometry&) {}, 47, true, 1e-5},
        {"softmax_3blocks_one_frame", [](QwenAsrGeometry& g) { g.enc_layers = 3; }, 1, false, 1e-5},
        {"f16_weights",
         [](QwenAsrGeometry& g) {
             g.matrix_type = GGML_TYPE_F16;
             g.conv_type = GGML_TYPE_F16;
         },
         47, false, 2e-3},
        {"wide_4heads",
         [](QwenAsrGeometry& g) {
             g.d_model = 32;
             g.enc_heads = 4;
             g.downsample_hidden = 3;
             g.num_mels = 20;
             g.n_window = 13;
         },
         61, true, 1e-5},
    };
    std::string manifest;
    // Keeps each model and its directory until the script has read the files, which happens after
    // the loop.
    std::vector<std::unique_ptr<Loaded>> keep;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QwenAsrGeometry g;
        c.geom(g);
        keep.push_back(std::make_unique<Loaded>());
        Loaded& l = *keep.back();
        load_into(l, g);
        ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
        const auto mel = random_mel(g.num_mels, c.frames, 1234);
        ASSERT_TRUE(orvel::test::write_npy(l.dir / "mel.npy", mel.data(), {g.num_mels, c.frames}));
        const std::string prefix = std::string(c.name) + ".";
        const auto out = run_single(l, mel, c.frames, c.flash, prefix);
        // Ends the test if no graph was built, since the reference would have no dumps to read.
        ASSERT_FALSE(out.empty());
        char line[512];
        std::snprintf(line, sizeof line, "%s %s %s n_layers=%d n_heads=%d n_window=%d tol=%g\n", l.dir.path().c_str(),
                      dump_dir.c_str(), prefix.c_str(), g.enc_layers, g.enc_heads, g.n_window, c.tol);
        manifest += line;
    }
    TempDir mdir;
    ASSERT_TRUE(orvel::test::write_file(mdir / "cases.txt", manifest));
    std::string out;
    // All cases are compared in one Python run; a nonzero exit code fails the test and its output
    // is printed.
    const int rc = orvel::test::run_python("models/qwen3_asr/encoder_ref.py", {(mdir / "cases.txt").string()}, &out);
    EXPECT_EQ(rc, 0) << out;
}

// Each utterance's valid rows of the batched graph equal its own graph's
// output: the mask hides the padding chunks of the shorter one.
TEST(QwenAsrEncoder, BatchedRowsEqualSingleGraphs) {
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "softmax");
        Loaded l;
        load_into(l, QwenAsrGeometry{});
        const QwenAsrHParams& hp = l.qm().hparams;
        const int32_t M = hp.num_mels, W = 2 * hp.enc_n_window;
        // With 20-frame chunks, 55 = 20 + 20 + 15 and 97 = 4 * 20 + 17. Both end in a partial
        // chunk, and the shorter one leaves two whole chunks of its slot as padding.
        const int32_t lengths[2] = {55, 97}; // 3 and 5 chunks
        std::vector<std::vector<float>> mels, singles;
        for (int b = 0; b < 2; ++b) {
            mels.push_back(random_mel(M, lengths[b], 77 + b));
            // The single runs come first and are kept as plain vectors, because the batched build
            // below resets the compute context they used.
            singles.push_back(run_single(l, mels[b], lengths[b], flash));
        }
        const int32_t n_chunks_max = 5;
        QwenAsrSession& s = l.qs();
        ASSERT_EQ(orvel::qwen3_asr::reset_compute_ctx(s, 16), ORVEL_STATUS_OK);
        LogCapture log;
        const auto g = orvel::qwen3_asr::build_encoder_graph_batched(s.compute_ctx, l.qm().weights, hp, n_chunks_max,
                                                                     2, flash);
        ASSERT_NE(g.graph, nullptr) << log.joined();
        // Every utterance gets a slot of equal size, 5 chunks of 3 rows, whatever its own length.
        const int64_t S = g.rows_per_slot;
        ASSERT_EQ(S, 5 * 3);
        ggml_backend_sched_t sched = s.sched_backends.sched(8192);
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));

        // The zeros remain wherever an utterance has no chunk, here the last two of the first
        // slot. The second slot starts at 5 * 16 * 20 = 1600.
        std::vector<float> mel_in(static_cast<size_t>(2) * n_chunks_max * M * W, 0.0f), mask(2 * S * S);
        int32_t rows[2];
        for (int b = 0; b < 2; ++b) {
            const EncoderTiming t = orvel::qwen3_asr::compute_encoder_timing(lengths[b], hp);
            rows[b] = t.n_audio_tokens;
            std::vector<float> packed;
            orvel::qwen3_asr::pack_mel_chunks(mels[b].data(), M, lengths[b], t, packed);
            std::copy(packed.begin(), packed.end(), mel_in.begin() + static_cast<std::ptrdiff_t>(b) * n_chunks_max * M * W);
            // Only the column decides: each row of a slot sees that slot's valid rows and nothing
            // else. Padding rows get the same view, because a row with every entry at -INFINITY
            // would turn into NaN in the soft-max.
            for (int64_t i = 0; i < S; ++i)
                for (int64_t j = 0; j < S; ++j)
                    mask[static_cast<size_t>((b * S + i) * S + j)] = j < rows[b] ? 0.0f : -INFINITY;
        }
        ggml_backend_tensor_set(g.mel_in, mel_in.data(), 0, ggml_nbytes(g.mel_in));
        const auto pe = orvel::qwen3_asr::build_sinusoid_pe(hp.enc_d_model, g.per_chunk_aftercnn, 10000.0f);
        ggml_backend_tensor_set(g.pos_emb, pe.data(), 0, ggml_nbytes(g.pos_emb));
        set_mask(g.attn_mask, mask);
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
        const auto out = read_back(g.out);
        const int64_t O = hp.enc_output_dim;
        for (int b = 0; b < 2; ++b) {
            // The single output must have as many values as the valid rows, or the comparison loop
            // would index past its end.
            ASSERT_EQ(singles[b].size(), static_cast<size_t>(rows[b] * O));
            double worst = 0.0;
            // Slot b starts at b * S * O in the batched output. Only its valid rows are compared,
            // as the padding rows have no counterpart in the single run.
            for (int64_t i = 0; i < rows[b] * O; ++i)
                worst = std::max(worst, std::fabs(static_cast<double>(out[static_cast<size_t>(b * S * O + i)]) -
                                                  singles[b][static_cast<size_t>(i)]));
            EXPECT_LT(worst, 1e-5) << "utterance " << b;
        }
    }
}

// The deepest encoder the hyper-parameters admit fits the graph's node
// budget, in both attention modes and batched (ggml aborts past it).
TEST(QwenAsrEncoder, DeepestEncoderFitsTheGraph) {
    QwenAsrGeometry g;
    // The other dimensions stay at their small defaults, since the number of nodes under test
    // grows with the layers.
    g.enc_layers = static_cast<int32_t>(orvel::qwen3_asr::kMaxEncoderLayers);
    Loaded l;
    load_into(l, g);
    const QwenAsrHParams& hp = l.qm().hparams;
    for (bool flash : {false, true}) {
        const EncoderTiming t = orvel::qwen3_asr::compute_encoder_timing(47, hp);
        ASSERT_EQ(orvel::qwen3_asr::reset_compute_ctx(l.qs(), 16), ORVEL_STATUS_OK);
        const EncoderGraph eg = orvel::qwen3_asr::build_encoder_graph(l.qs().compute_ctx, l.qm().weights, hp, t, flash);
        ASSERT_NE(eg.graph, nullptr);
        // The limit is the graph size the other tests pass when they ask for a scheduler, so the
        // deepest encoder fits there too.
        EXPECT_LT(ggml_graph_n_nodes(eg.graph), 8192);
        // Both builds use the same context, so the first graph is finished with before this reset.
        ASSERT_EQ(orvel::qwen3_asr::reset_compute_ctx(l.qs(), 16), ORVEL_STATUS_OK);
        const auto bg =
            orvel::qwen3_asr::build_encoder_graph_batched(l.qs().compute_ctx, l.qm().weights, hp, 3, 2, flash);
        ASSERT_NE(bg.graph, nullptr);
    }
}

} // namespace
