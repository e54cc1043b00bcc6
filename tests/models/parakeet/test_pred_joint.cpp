// The prediction network's LSTM step, the joint and the encoder projection
// against torch.nn.LSTM / torch.nn.Linear on the same weights.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "models/parakeet/decoder_fixture.h"
#include "models/parakeet/pred_joint.h"
#include "support/test_util.h"

namespace {

using orvel::parakeet::HostDecoderWeights;
using orvel::parakeet::JointGraph;
using orvel::parakeet::LstmState;
using orvel::parakeet::PredGraph;
using orvel::test::Net;

float max_abs_diff(const float* a, const float* b, size_t n) {
    float m = 0.0f;
    for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

struct TorchCase {
    const char* activation;
    int32_t layers;
    int32_t threads;
};

const TorchCase kTorchCases[] = {
    {"relu", 1, 1},
    {"sigmoid", 2, 2},
    {"tanh", 3, 4},
};

TEST(ParakeetPredJoint, StepsMatchTorch) {
    for (const TorchCase& tc : kTorchCases) {
        SCOPED_TRACE(tc.activation);
        const int32_t H = 12, V = 7, D = 10, J = 9, T = 4;
        Net net = orvel::test::random_net(17 + tc.layers, 0, H, tc.layers, V, D, J, {0, 1, 2}, tc.activation, 0.0f);
        const std::vector<float> enc = orvel::test::random_enc(5, T, D);
        // The start (−1), ordinary tokens, the blank, and the start again.
        const std::vector<int32_t> tokens = {-1, 3, 0, V - 1, 5, -1, 2};

        orvel::test::TempDir dir;
        orvel::test::write_net(dir.path(), net, enc, T);
        {
            std::ofstream f(dir / "tokens.txt");
            for (int32_t t : tokens) f << t << ' ';
        }
        std::string out;
        ASSERT_EQ(orvel::test::run_python("models/parakeet/decoder_ref.py", {"steps", dir.path().string()}, &out), 0)
            << out;
        const std::vector<float> ref_h = orvel::test::read_f32(dir / "ref_h.f32");
        const std::vector<float> ref_c = orvel::test::read_f32(dir / "ref_c.f32");
        const std::vector<float> ref_proj = orvel::test::read_f32(dir / "ref_proj.f32");
        const std::vector<float> ref_joint = orvel::test::read_f32(dir / "ref_joint.f32");
        const size_t LH = static_cast<size_t>(tc.layers) * H, N = static_cast<size_t>(net.joint_n());
        ASSERT_EQ(ref_h.size(), tokens.size() * LH);
        ASSERT_EQ(ref_joint.size(), tokens.size() * N);

        HostDecoderWeights w;
        ASSERT_TRUE(orvel::test::upload_net(net, w));
        PredGraph pg;
        orvel::parakeet::build_pred_graph(pg, w.predictor, tc.threads);
        ASSERT_TRUE(pg.ready);
        JointGraph jg;
        orvel::parakeet::build_joint_graph(jg, w.joint, pg.backend);
        ASSERT_TRUE(jg.ready);

        std::vector<float> proj;
        ASSERT_TRUE(orvel::parakeet::precompute_enc_proj_ggml(w.joint, pg.backend, enc.data(), T, D, proj));
        ASSERT_EQ(proj.size(), ref_proj.size());
        EXPECT_LT(max_abs_diff(proj.data(), ref_proj.data(), proj.size()), 1e-5f);

        LstmState in, cur;
        in.reset(tc.layers, H);
        cur.reset(tc.layers, H);
        std::vector<float> scratch, logits;
        for (size_t s = 0; s < tokens.size(); ++s) {
            SCOPED_TRACE("step " + std::to_string(s));
            const float* top = orvel::parakeet::predictor_step_ggml(w.predictor, pg, tokens[s], in, cur, scratch);
            EXPECT_EQ(top, cur.h.back().data());
            for (int32_t l = 0; l < tc.layers; ++l) {
                const size_t off = s * LH + static_cast<size_t>(l) * H;
                EXPECT_LT(max_abs_diff(cur.h[static_cast<size_t>(l)].data(), ref_h.data() + off, H), 1e-5f);
                EXPECT_LT(max_abs_diff(cur.c[static_cast<size_t>(l)].data(), ref_c.data() + off, H), 1e-5f);
            }
            const size_t t = s % T;
            orvel::parakeet::joint_step(w.joint, jg, proj.data() + t * J, top, logits);
            ASSERT_GE(logits.size(), N);
            EXPECT_LT(max_abs_diff(logits.data(), ref_joint.data() + s * N, N), 1e-4f);
            std::swap(in, cur);
        }
    }
}

// An id outside the embedding table must never be read; it is the zero
// input, like the start of a sequence.
TEST(ParakeetPredJoint, OutOfVocabTokenIsTheZeroInput) {
    const int32_t H = 6, V = 5;
    Net net = orvel::test::random_net(3, 1, H, 2, V, 4, 5, {}, "relu", 0.0f);
    HostDecoderWeights w;
    ASSERT_TRUE(orvel::test::upload_net(net, w));
    PredGraph pg;
    orvel::parakeet::build_pred_graph(pg, w.predictor, 1);
    ASSERT_TRUE(pg.ready);
    LstmState zero, start, probe;
    zero.reset(2, H);
    start.reset(2, H);
    probe.reset(2, H);
    std::vector<float> scratch;
    orvel::parakeet::predictor_step_ggml(w.predictor, pg, -1, zero, start, scratch);
    for (int32_t token : {V, V + 1, 1 << 20, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(token);
        orvel::parakeet::predictor_step_ggml(w.predictor, pg, token, zero, probe, scratch);
        EXPECT_EQ(probe.h, start.h);
        EXPECT_EQ(probe.c, start.c);
    }
    // And a real token does read its row.
    orvel::parakeet::predictor_step_ggml(w.predictor, pg, V - 2, zero, probe, scratch);
    EXPECT_NE(probe.h, start.h);
}

// Graphs are not built over records that cannot feed them, and a shape the
// encoder projection cannot multiply is refused before ggml sees it.
TEST(ParakeetPredJoint, RefusesRecordsThatCannotBuild) {
    Net net = orvel::test::random_net(4, 1, 6, 1, 5, 4, 5, {}, "tanh", 0.0f);
    HostDecoderWeights w;
    ASSERT_TRUE(orvel::test::upload_net(net, w));
    PredGraph pg;
    orvel::parakeet::build_pred_graph(pg, w.predictor, 1);
    ASSERT_TRUE(pg.ready);

    JointGraph jg;
    orvel::parakeet::build_joint_graph(jg, w.joint, nullptr);
    EXPECT_FALSE(jg.ready);

    std::vector<float> proj;
    const std::vector<float> enc = orvel::test::random_enc(1, 3, 8);
    EXPECT_FALSE(orvel::parakeet::precompute_enc_proj_ggml(w.joint, pg.backend, enc.data(), 3, 8, proj));
    EXPECT_FALSE(orvel::parakeet::precompute_enc_proj_ggml(w.joint, nullptr, enc.data(), 3, 4, proj));

    w.predictor.ready = false;
    PredGraph none;
    orvel::parakeet::build_pred_graph(none, w.predictor, 1);
    EXPECT_FALSE(none.ready);
    EXPECT_EQ(none.backend, nullptr);
}

} // namespace
