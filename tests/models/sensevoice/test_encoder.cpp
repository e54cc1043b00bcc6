// The SenseVoice encoder graph against an independent PyTorch float64
// forward pass over the same weights, through the dumps of one run; and the
// batched graph's flash and masked forms against each other.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "layers/batch.h"
#include "layers/host_attention.h"
#include "layers/sanm.h"
#include "models/sensevoice/encoder.h"
#include "models/sensevoice/model.h"
#include "sensevoice_fixture.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::sensevoice::EncoderGraph;
using orvel::sensevoice::SenseVoiceModel;
using orvel::test::LogCapture;
using orvel::test::SenseVoiceGeometry;

using Loaded = orvel::test::SenseVoiceLoaded;
using orvel::test::speech_like;

// The fixture of `g` loaded without a session, its weights beside it as
// .npy for the reference.
void load_into(Loaded& l, const SenseVoiceGeometry& g) {
    orvel::test::load_sensevoice(l, g, false);
    // A fatal ASSERT inside the loader returns only from the loader itself, so the failure has to
    // be looked up here before the fixture is used. The tests that call load_into repeat the check
    // for the same reason.
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
}

TEST(SenseVoiceEncoder, MatchesTorchReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    struct Case {
        const char* name;
        SenseVoiceGeometry g;
        int samples;
    };
    // Two is the smallest n_blocks the load accepts. The encoders list holds n_blocks - 1 entries,
    // so this case leaves exactly one in it.
    SenseVoiceGeometry two;
    two.n_blocks = 2;
    SenseVoiceGeometry five;
    five.n_blocks = 5;
    five.tp_blocks = 3;
    SenseVoiceGeometry tp0;
    tp0.tp_blocks = 0;
    SenseVoiceGeometry f16;
    f16.matrix_type = GGML_TYPE_F16;
    f16.fsmn_type = GGML_TYPE_F16;
    const Case cases[] = {
        {"default", {}, 9000},
        {"one_frame", {}, 400}, // one stacked frame: five rows
        {"n_blocks_2", two, 6000},
        {"blocks_5_tp_3", five, 7000},
        {"tp_0", tp0, 5000},
        {"f16", f16, 6000},
    };
    // One interpreter for every case: importing torch dominates the time.
    std::vector<std::string> args;
    // The fixtures outlive the loop because the Python reference reads their directories only
    // after the last case has run. Holding them by pointer keeps each Loaded at its address while
    // the vector grows.
    std::vector<std::unique_ptr<Loaded>> models;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        models.push_back(std::make_unique<Loaded>());
        Loaded& l = *models.back();
        load_into(l, c.g);
        if (HasFatalFailure()) return;
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        sp.n_threads = 2;
        orvel_session* s = nullptr;
        ASSERT_EQ(orvel_session_init(l.model, &sp, &s), ORVEL_STATUS_OK);
        orvel_run_params rp;
        orvel_run_params_init(&rp);
        rp.language = "en";
        // Every case dumps into the same directory, so the case name in the prefix keeps the files
        // apart. The script gets the same prefix to find them again.
        const std::string prefix = std::string("sv_") + c.name + "_";
        const std::vector<float> pcm = speech_like(c.samples, 7);
        orvel::debug::push_name_prefix(prefix.c_str());
        LogCapture log;
        const orvel_status st = orvel_run(s, pcm.data(), c.samples, &rp);
        // Popped before the status is asserted: a failing ASSERT leaves the test at once and would
        // otherwise leave the prefix in force.
        orvel::debug::pop_name_prefix();
        ASSERT_EQ(st, ORVEL_STATUS_OK) << log.joined();
        const auto* ss = static_cast<orvel::sensevoice::SenseVoiceSession*>(s);
        // 400 samples make one stacked frame, and four prefix rows join it: 1 + 4 = 5 rows of
        // kSvVocab values each.
        if (c.samples == 400) {
            EXPECT_EQ(ss->log_probs.size(), static_cast<size_t>(5 * orvel::test::kSvVocab));
        }
        orvel_session_free(s);

        // The argument groups of the cases are joined with "--" between them and none before the
        // first, so one script call receives them all.
        if (!args.empty()) args.push_back("--");
        // The first three arguments go by position, the rest as key=value pairs. The geometry
        // comes from the same struct that built the fixture, and lid and textnorm must name the
        // rows the run picks: "en" is requested above and itn stays at its default. If the run
        // parameters change, these two must follow.
        const std::vector<std::string> one = {
            l.dir.path().string(),
            dump_dir,
            prefix,
            "n_blocks=" + std::to_string(c.g.n_blocks),
            "tp_blocks=" + std::to_string(c.g.tp_blocks),
            "d_model=" + std::to_string(c.g.d_model),
            "n_heads=" + std::to_string(c.g.n_heads),
            "kernel=" + std::to_string(c.g.kernel),
            "lid=" + std::to_string(orvel::test::kSvRowEn),
            "textnorm=" + std::to_string(orvel::test::kSvRowWoItn),
            // the CPU rounds activations to F16 for products with F16 weights
            std::string("tol=") + (c.g.matrix_type == GGML_TYPE_F32 ? "1e-4" : "5e-3"),
        };
        args.insert(args.end(), one.begin(), one.end());
    }
    std::string out;
    // EXPECT and not ASSERT, so the script's output is printed below after a failure as well as
    // after a success.
    EXPECT_EQ(orvel::test::run_python("models/sensevoice/sensevoice_ref.py", args, &out), 0) << out;
    std::printf("%s", out.c_str());
}

// Computes one graph on a CPU backend with every tensor in one buffer.
struct Computed {
    // Holds (T + 4) * B rows, all rows of the first utterance before those of the second.
    std::vector<float> log_probs;
    // Records what the graph really built, not what the caller asked for, since a batch of one
    // gets no masks.
    bool has_masks = false;
};

// T counts stacked frames without the four prefix rows, and feats holds T * B * d_input floats,
// one utterance after the other. The order is fixed: build, allocate, fill the inputs, compute,
// copy the result out, free.
Computed compute(const SenseVoiceModel& m, int32_t T, int32_t B, bool masks, const std::vector<float>& feats) {
    Computed r;
    ggml_init_params ip{};
    ip.mem_size = orvel::sensevoice::kComputeCtxBytes;
    // The context holds only tensor descriptions; their data comes from the backend buffer
    // allocated below. Until that allocation no tensor has memory, so no input can be set earlier.
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    const EncoderGraph g = orvel::sensevoice::build_encoder_graph(ctx, m.weights, m.hparams, T, B, masks);
    EXPECT_NE(g.graph, nullptr);
    r.has_masks = g.attn_pad_mask != nullptr && g.conv_pad_mask != nullptr;
    EXPECT_EQ(g.attn_pad_mask == nullptr, g.conv_pad_mask == nullptr);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 2);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    // The sizes are compared before the copy because the copy uses the length of feats. With T =
    // 9, B = 2 and d_input = 24 both sides are 432 floats, 1728 bytes.
    EXPECT_EQ(ggml_nbytes(g.features), feats.size() * sizeof(float));
    // The position table has no batch dimension: all utterances share its T + 4 rows. For T = 9
    // and d_input = 24 that is 13 * 24 = 312 floats.
    EXPECT_EQ(ggml_nbytes(g.pe), static_cast<size_t>((T + 4) * m.hparams.d_input) * sizeof(float));
    ggml_backend_tensor_set(g.features, feats.data(), 0, feats.size() * sizeof(float));
    // One language row, two event and emotion rows and one text-norm row make up the four prefix
    // rows behind each T + 4. As indices into the 16-row embedding table they must stay within 0
    // to 15.
    const int32_t lid = 4, ee[2] = {1, 2}, tn = 15;
    ggml_backend_tensor_set(g.lid_idx, &lid, 0, 4);
    ggml_backend_tensor_set(g.event_emo_idx, ee, 0, 8);
    ggml_backend_tensor_set(g.textnorm_idx, &tn, 0, 4);
    std::vector<float> pe;
    orvel::sanm::build_sinusoidal_pe(pe, m.hparams.d_input, T + 4);
    ggml_backend_tensor_set(g.pe, pe.data(), 0, pe.size() * sizeof(float));
    if (r.has_masks) {
        // Lengths count the prefix rows too. With all of them at the full T + 4 the masks hide
        // nothing, which is what makes the masked result comparable with the flash one.
        const std::vector<int32_t> lengths(static_cast<size_t>(B), T + 4);
        EXPECT_EQ(orvel::fill_keypad_mask(g.attn_pad_mask, lengths, T + 4, B), ORVEL_STATUS_OK);
        EXPECT_EQ(orvel::fill_valid_frame_mask(g.conv_pad_mask, lengths, T + 4, B), ORVEL_STATUS_OK);
    }
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
    r.log_probs.resize(static_cast<size_t>(ggml_nelements(g.log_probs)));
    ggml_backend_tensor_get(g.log_probs, r.log_probs.data(), 0, r.log_probs.size() * sizeof(float));
    // The result has been copied into r by now, so the buffer, the backend and the context that
    // describes the tensors can all go.
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return r;
}

// Two utterances of one length need no masks: the flash form equals the
// masked one with every frame valid, and one mask-free utterance per slot
// equals each computed alone.
TEST(SenseVoiceEncoder, EqualLengthBatchFlashEqualsMaskedAndSingles) {
    Loaded l;
    load_into(l, {});
    if (HasFatalFailure()) return;
    const SenseVoiceModel& m = l.sv();
    const int32_t T = 9, B = 2, din = m.hparams.d_input;
    std::vector<float> feats(static_cast<size_t>(T * B * din));
    uint32_t r = 3;
    for (float& v : feats) {
        // A fixed seed gives the same features on every run, and the unsigned product wraps by
        // definition. The shift keeps the top 24 bits, which a float holds exactly, so dividing by
        // 2^24 and subtracting 0.5 gives values in [-0.5, 0.5).
        r = r * 1664525u + 1013904223u;
        v = static_cast<float>(r >> 8) / 16777216.0f - 0.5f;
    }
    const Computed flash = compute(m, T, B, false, feats);
    const Computed masked = compute(m, T, B, true, feats);
    EXPECT_FALSE(flash.has_masks);
    EXPECT_TRUE(masked.has_masks);
    const std::vector<float> first(feats.begin(), feats.begin() + T * din);
    const Computed one = compute(m, T, 1, true, first); // B = 1 builds no masks even when asked
    const std::vector<float> second(feats.begin() + T * din, feats.end());
    const Computed two = compute(m, T, 1, false, second);
    EXPECT_FALSE(one.has_masks);
    ASSERT_EQ(flash.log_probs.size(), masked.log_probs.size());
    ASSERT_EQ(flash.log_probs.size(), static_cast<size_t>((T + 4) * B * orvel::test::kSvVocab));
    // Slot 0 fills the first half of the output and slot 1 the second, so index i maps to one[i]
    // below half and to two[i - half] from there on.
    const size_t half = flash.log_probs.size() / 2;
    for (size_t i = 0; i < flash.log_probs.size(); ++i) {
        ASSERT_NEAR(flash.log_probs[i], masked.log_probs[i], 1e-4) << i;
        const float single = i < half ? one.log_probs[i] : two.log_probs[i - half];
        ASSERT_NEAR(flash.log_probs[i], single, 1e-4) << i;
    }
}

// A padded batch's compute buffer through the host operators grows with the
// length, not with its square: twice the frames, at most about twice the
// bytes (one [T, T, heads, B] score table at these lengths would be 64 MB and
// 256 MB).
TEST(SenseVoiceEncoder, PaddedBatchBufferGrowsLinearly) {
    Loaded l;
    load_into(l, {});
    if (HasFatalFailure()) return;
    const SenseVoiceModel& m = l.sv();
    // The linear bound is claimed only for the host operators; a full score table would grow with
    // the square of the length and break it.
    if (!m.weights.host || !orvel::host_attention::available()) GTEST_SKIP() << "no host operators here";
    auto buffer_bytes = [&](int32_t T) {
        ggml_init_params ip{};
        ip.mem_size = orvel::sensevoice::kComputeCtxBytes;
        ip.no_alloc = true;
        ggml_context* ctx = ggml_init(ip);
        const EncoderGraph g = orvel::sensevoice::build_encoder_graph(ctx, m.weights, m.hparams, T, 2, true);
        EXPECT_NE(g.attn_pad_mask, nullptr);
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        // The reserve plans the graph's memory and sizes the buffer, but nothing is computed, so
        // the inputs are never filled.
        EXPECT_TRUE(g.graph != nullptr && ggml_gallocr_reserve(ga, g.graph));
        const size_t bytes = ggml_gallocr_get_buffer_size(ga, 0);
        ggml_gallocr_free(ga);
        ggml_backend_free(cpu);
        ggml_free(ctx);
        return bytes;
    };
    const size_t one = buffer_bytes(2000), two = buffer_bytes(4000);
    // Two sizes of zero would satisfy the ratio check below, so an empty plan is ruled out first.
    ASSERT_GT(one, 0u);
    // Doubling T takes the rows from 2004 to 4004, a factor just under 2. The limit of 2.1 leaves
    // a little slack, while quadratic growth would come out near 4.
    EXPECT_LE(static_cast<double>(two), 2.1 * static_cast<double>(one)) << one << " -> " << two << " bytes";
}

} // namespace
