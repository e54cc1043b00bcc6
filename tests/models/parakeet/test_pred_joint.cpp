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

// The decoders take layer 0's input product from a memo for tokens already
// seen and the joint's prediction half from the predictor step: both must
// give exactly what the plain step and joint give, bit for bit, whatever the
// width (ggml's dot products have a vector body and a tail), depth, thread
// count, and with the memo full or filled from other weights.
TEST(ParakeetPredJoint, MemoAndSplitJointGiveTheSameBits) {
    struct Case {
        const char* what;
        int32_t hidden, layers, threads;
        bool stale_memo; // the memo starts filled from another network
    };
    const Case cases[] = {
        {"narrow, one layer", 12, 1, 1, false},
        {"a vector body and a tail, two layers", 45, 2, 3, false},
        {"whole vectors only, memo from other weights", 64, 2, 2, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        const int32_t H = tc.hidden, V = 9, D = 7, J = 11, T = 3;
        const Net net = orvel::test::random_net(40 + H, 0, H, tc.layers, V, D, J, {0, 1}, "tanh", 0.0f);
        HostDecoderWeights w;
        ASSERT_TRUE(orvel::test::upload_net(net, w));
        const std::vector<float> enc = orvel::test::random_enc(8, T, D);
        // Repeats (memo hits), the start and an id outside the table (never kept).
        const std::vector<int32_t> tokens = {-1, 3, 5, 3, V - 1, 5, 3, V + 4, 0, 3, -1, 0};

        PredGraph plain_pg, fused_pg;
        orvel::parakeet::build_pred_graph(plain_pg, w.predictor, tc.threads);
        orvel::parakeet::build_pred_graph(fused_pg, w.predictor, tc.threads, &w.joint);
        ASSERT_TRUE(plain_pg.ready);
        ASSERT_TRUE(fused_pg.ready);
        ASSERT_EQ(plain_pg.joint_proj, nullptr);
        ASSERT_NE(fused_pg.joint_proj, nullptr);
        JointGraph plain_jg, fused_jg;
        orvel::parakeet::build_joint_graph(plain_jg, w.joint, plain_pg.backend);
        orvel::parakeet::build_joint_graph(fused_jg, w.joint, fused_pg.backend);
        ASSERT_TRUE(plain_jg.ready);
        ASSERT_TRUE(fused_jg.ready);
        std::vector<float> proj;
        ASSERT_TRUE(orvel::parakeet::precompute_enc_proj_ggml(w.joint, plain_pg.backend, enc.data(), T, D, proj));

        orvel::parakeet::TokenInputMemo memo;
        HostDecoderWeights other;
        if (tc.stale_memo) {
            ASSERT_TRUE(orvel::test::upload_net(orvel::test::random_net(99, 0, H, 1, V, D, J, {}, "tanh", 0.0f), other));
            PredGraph og;
            orvel::parakeet::build_pred_graph(og, other.predictor, 1);
            LstmState zi, zo;
            zi.reset(1, H);
            zo.reset(1, H);
            std::vector<float> sc;
            for (int32_t t : {3, 5, 0}) orvel::parakeet::predictor_step_ggml(other.predictor, og, t, zi, zo, sc, &memo);
            ASSERT_NE(memo.find(3), nullptr);
        }

        LstmState a_in, a_out, b_in, b_out;
        for (LstmState* s : {&a_in, &a_out, &b_in, &b_out}) s->reset(tc.layers, H);
        std::vector<float> a_scratch, b_scratch, a_logits, b_logits, b_proj(static_cast<size_t>(J));
        for (size_t s = 0; s < tokens.size(); ++s) {
            SCOPED_TRACE("step " + std::to_string(s));
            const float* top = orvel::parakeet::predictor_step_ggml(w.predictor, plain_pg, tokens[s], a_in, a_out,
                                                                    a_scratch);
            orvel::parakeet::predictor_step_ggml(w.predictor, fused_pg, tokens[s], b_in, b_out, b_scratch, &memo,
                                                 b_proj.data());
            EXPECT_EQ(a_out.h, b_out.h);
            EXPECT_EQ(a_out.c, b_out.c);
            EXPECT_EQ(std::vector<float>(a_scratch.begin(), a_scratch.begin() + H),
                      std::vector<float>(b_scratch.begin(), b_scratch.begin() + H));
            const float* e = proj.data() + (s % T) * static_cast<size_t>(J);
            orvel::parakeet::joint_step(w.joint, plain_jg, e, top, a_logits);
            orvel::parakeet::joint_step_projected(w.joint, fused_jg, e, b_proj.data(), b_logits);
            EXPECT_EQ(a_logits, b_logits);
            // Alternate so that the recurrent inputs differ from step to step.
            if (s % 2 == 0) {
                std::swap(a_in, a_out);
                std::swap(b_in, b_out);
            }
        }
        // Every token of the table seen is kept; the start and ids outside are not.
        for (int32_t t : {0, 3, 5, V - 1}) EXPECT_NE(memo.find(t), nullptr) << t;
        for (int32_t t : {-1, 1, V, V + 4}) EXPECT_EQ(memo.find(t), nullptr) << t;
    }
}

// The memo never holds more than its byte bound, and refuses ids outside the
// vocabulary it was made for.
TEST(ParakeetPredJoint, TokenMemoIsBounded) {
    struct Case {
        int32_t vocab, width;
        size_t rows; // rows it may hold
    };
    const Case cases[] = {
        {10, 2560, 10},
        {1025, 2560, 1025},          // a whole 640-wide vocabulary
        {100000, 64, (16u << 20) / 256}, // bounded by bytes, not by the vocabulary
    };
    int dummy = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vocab);
        orvel::parakeet::TokenInputMemo memo;
        memo.reset(&dummy, c.vocab, c.width);
        size_t kept = 0;
        for (int32_t t = 0; t < c.vocab; ++t) {
            float* row = memo.add(t);
            if (row == nullptr) break;
            row[0] = static_cast<float>(t);
            ++kept;
        }
        EXPECT_EQ(kept, c.rows);
        EXPECT_LE(memo.rows.size() * sizeof(float), size_t{16} << 20);
        EXPECT_EQ(memo.add(0), nullptr); // already kept
        ASSERT_NE(memo.find(static_cast<int32_t>(kept) - 1), nullptr);
        EXPECT_EQ(memo.find(static_cast<int32_t>(kept) - 1)[0], static_cast<float>(kept - 1));
        for (int32_t t : {-1, c.vocab, INT32_MAX, INT32_MIN}) {
            EXPECT_EQ(memo.add(t), nullptr);
            EXPECT_EQ(memo.find(t), nullptr);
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
