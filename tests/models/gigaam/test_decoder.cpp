// GigaAM's greedy decoders on hand-made heads: one LSTM step and one joint
// against PyTorch, the RNN-T loop's per-frame cap and predictor steps on a
// head built so every emission shows which state produced it, and the CTC
// collapse and tie rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/debug.h"
#include "models/gigaam/decoder.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::gigaam::GigaamHParams;
using orvel::gigaam::HostDecoderWeights;
using orvel::test::TempDir;

std::vector<float> random_vec(size_t n, std::mt19937& rng, float scale = 0.5f) {
    std::uniform_real_distribution<float> uni(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = uni(rng);
    return v;
}

// The step graphs at odd sizes against PyTorch, and the same bits at every
// thread count (the decoder's result must not depend on it), whether the
// joint runs in the step's computation or in its own, and whether a token's
// input product is computed or taken from the memo.
TEST(GigaamDecoder, LstmStepAndJointMatchTorch) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const int H = 13, J = 11, C = 7, d = 9;
    std::mt19937 rng(11);
    HostDecoderWeights host;
    host.lstm_Wx = {random_vec(4 * H * H, rng)};
    host.lstm_Wh = {random_vec(4 * H * H, rng)};
    host.lstm_bias = {random_vec(4 * H, rng)};
    host.joint_enc_w = random_vec(J * d, rng);
    host.joint_enc_b = random_vec(J, rng);
    host.joint_pred_w = random_vec(J * H, rng);
    host.joint_pred_b = random_vec(J, rng);
    host.joint_out_w = random_vec(C * J, rng);
    host.joint_out_b = random_vec(C, rng);
    // the first step of an utterance: a zero input, a state of its own
    const std::vector<float> x(H, 0.0f), h = random_vec(H, rng), c = random_vec(H, rng, 2.0f);
    const std::vector<float> enc_proj = random_vec(J, rng, 1.0f);
    const std::vector<float> embed = random_vec(H, rng);
    orvel::gigaam::RnntWeights w;
    ASSERT_TRUE(orvel::gigaam::build_rnnt_weights(w, host, d, H, J, C));
    std::vector<float> h1, c1, logits;
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        orvel::gigaam::RnntSteps s;
        ASSERT_TRUE(orvel::gigaam::ensure_rnnt_steps(s, w, threads));
        orvel::gigaam::set_rnnt_state(s, h.data(), c.data());
        ASSERT_TRUE(orvel::gigaam::rnnt_set_input(s, -1, nullptr));
        ASSERT_TRUE(orvel::gigaam::rnnt_predict(s));
        const float* l = orvel::gigaam::rnnt_joint(s, enc_proj.data());
        ASSERT_NE(l, nullptr);
        const float* ho = static_cast<const float*>(s.h_out->data);
        const float* co = static_cast<const float*>(s.c_out->data);
        const std::vector<float> h_now(ho, ho + H), c_now(co, co + H), apart(l, l + C);
        // the step and the joint in one computation give the same bits
        const float* together = orvel::gigaam::rnnt_predict_joint(s, enc_proj.data());
        ASSERT_NE(together, nullptr);
        EXPECT_EQ(std::vector<float>(together, together + C), apart);
        // a token's input product taken from the memo gives what computing it gave
        std::vector<float> first;
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_TRUE(orvel::gigaam::rnnt_set_input(s, 3, embed.data()));
            const float* e = orvel::gigaam::rnnt_predict_joint(s, enc_proj.data());
            ASSERT_NE(e, nullptr);
            if (pass == 0) first.assign(e, e + C);
            else EXPECT_EQ(std::vector<float>(e, e + C), first);
        }
        EXPECT_NE(s.memo.find(3), nullptr);
        if (threads == 1) {
            h1 = h_now;
            c1 = c_now;
            logits = apart;
            continue;
        }
        EXPECT_EQ(h_now, h1);
        EXPECT_EQ(c_now, c1);
        EXPECT_EQ(apart, logits);
    }

    TempDir dir;
    using orvel::test::write_npy;
    ASSERT_TRUE(write_npy(dir / "Wx.npy", host.lstm_Wx[0].data(), {4 * H, H}));
    ASSERT_TRUE(write_npy(dir / "Wh.npy", host.lstm_Wh[0].data(), {4 * H, H}));
    ASSERT_TRUE(write_npy(dir / "bias.npy", host.lstm_bias[0].data(), {4 * H}));
    ASSERT_TRUE(write_npy(dir / "x.npy", x.data(), {H}));
    ASSERT_TRUE(write_npy(dir / "h.npy", h.data(), {H}));
    ASSERT_TRUE(write_npy(dir / "c.npy", c.data(), {H}));
    ASSERT_TRUE(write_npy(dir / "enc_proj.npy", enc_proj.data(), {J}));
    ASSERT_TRUE(write_npy(dir / "pred_w.npy", host.joint_pred_w.data(), {J, H}));
    ASSERT_TRUE(write_npy(dir / "pred_b.npy", host.joint_pred_b.data(), {J}));
    ASSERT_TRUE(write_npy(dir / "out_w.npy", host.joint_out_w.data(), {C, J}));
    ASSERT_TRUE(write_npy(dir / "out_b.npy", host.joint_out_b.data(), {C}));
    const int64_t sh[1] = {H}, sl[1] = {C};
    orvel::debug::dump_host_f32("lstm.h", h1.data(), H, sh, 1);
    orvel::debug::dump_host_f32("lstm.c", c1.data(), H, sh, 1);
    orvel::debug::dump_host_f32("joint.logits", logits.data(), C, sl, 1);
    std::string out;
    EXPECT_EQ(orvel::test::run_python("models/gigaam/decoder_ref.py",
                                      {dir.path().string(), orvel::debug::dump_dir(), "tol=1e-5"}, &out),
              0)
        << out;
    std::printf("%s", out.c_str());
}

// A head whose every emission is the successor (mod 4) of the token the
// predictor last stepped on, while the encoder row of frame 0 favours token 2
// from the empty state: a zero first input yields 2 (embedding row 0 would
// yield 1), ten symbols fill frame 0, and frame 1 continues from the tenth.
TEST(GigaamDecoder, RnntCapsTenSymbolsAndStepsOnTheTenth) {
    const int K = 4, H = K, J = K, d = K, C = K + 1; // blank = 4
    GigaamHParams hp;
    hp.d_model = d;
    hp.pred_hidden = H;
    hp.pred_vocab = C;
    hp.joint_hidden = J;
    hp.joint_num_classes = C;
    HostDecoderWeights host;
    host.pred_embed.assign(static_cast<size_t>(C * H), 0.0f);
    for (int k = 0; k < K; ++k) host.pred_embed[static_cast<size_t>(k * H + k)] = 10.0f;
    // input, forget, cell, output gates: open, closed, the input itself, open
    std::vector<float> Wx(static_cast<size_t>(4 * H * H), 0.0f), bias(static_cast<size_t>(4 * H), 0.0f);
    for (int j = 0; j < H; ++j) {
        Wx[static_cast<size_t>((2 * H + j) * H + j)] = 1.0f;
        bias[static_cast<size_t>(j)] = 20.0f;
        bias[static_cast<size_t>(H + j)] = -20.0f;
        bias[static_cast<size_t>(3 * H + j)] = 20.0f;
    }
    host.lstm_Wx = {Wx};
    host.lstm_Wh = {std::vector<float>(static_cast<size_t>(4 * H * H), 0.0f)};
    host.lstm_bias = {bias};
    host.joint_enc_w.assign(static_cast<size_t>(J * d), 0.0f);
    for (int j = 0; j < J; ++j) host.joint_enc_w[static_cast<size_t>(j * d + j)] = 1.0f;
    host.joint_enc_b.assign(static_cast<size_t>(J), 0.0f);
    host.joint_pred_w.assign(static_cast<size_t>(J * H), 0.0f);
    for (int j = 0; j < J; ++j) host.joint_pred_w[static_cast<size_t>(j * H + j)] = 10.0f;
    host.joint_pred_b.assign(static_cast<size_t>(J), 0.0f);
    host.joint_out_w.assign(static_cast<size_t>(C * J), 0.0f);
    for (int k = 0; k < K; ++k) host.joint_out_w[static_cast<size_t>(((k + 1) % K) * J + k)] = 1.0f;
    host.joint_out_b.assign(static_cast<size_t>(C), 0.0f);
    host.joint_out_b[static_cast<size_t>(K)] = 3.0f; // blank

    const std::vector<float> enc = {0, 5, 0, 0, /* frame 1 */ 0, 0, 0, 0};
    std::vector<int> ids, frames;
    ASSERT_EQ(orvel::gigaam::decode_rnnt_greedy(host, hp, enc.data(), 2, 10, ids, frames), ORVEL_STATUS_OK);
    const std::vector<int> want_ids = {2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1};
    std::vector<int> want_frames(20, 0);
    std::fill(want_frames.begin() + 10, want_frames.end(), 1);
    EXPECT_EQ(ids, want_ids);
    EXPECT_EQ(frames, want_frames);

    // a larger cap lets frame 0 run on
    ASSERT_EQ(orvel::gigaam::decode_rnnt_greedy(host, hp, enc.data(), 1, 13, ids, frames), ORVEL_STATUS_OK);
    EXPECT_EQ(ids.size(), 13u);

    // a head that does not match the hyper-parameters is refused, not read past
    HostDecoderWeights broken = host;
    broken.joint_out_b.pop_back();
    EXPECT_EQ(orvel::gigaam::decode_rnnt_greedy(broken, hp, enc.data(), 2, 10, ids, frames),
              ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(ids.empty());
}

TEST(GigaamDecoder, CtcCollapsesRepeatsAndKeepsTheFirstOfTies) {
    const int Q = 3; // a, b, blank
    GigaamHParams hp;
    hp.d_model = Q;
    hp.head_num_classes = Q;
    HostDecoderWeights host;
    host.ctc_w = {1, 0, 0, 0, 1, 0, 0, 0, 1}; // logits = encoder frame
    host.ctc_b = {0, 0, 0};
    const float A[3] = {2, 0, 0}, Bc[3] = {0, 2, 0}, blank[3] = {0, 0, 2}, tie[3] = {1, 1, 0};
    struct Case {
        const char* what;
        std::vector<const float*> rows;
        std::vector<int> ids, frames;
    };
    const Case cases[] = {
        {"a a blank a", {A, A, blank, A}, {0, 0}, {0, 3}},
        {"a a b", {A, A, Bc}, {0, 1}, {0, 2}},
        {"blank only", {blank, blank}, {}, {}},
        {"a tie of a and b picks a", {tie, Bc}, {0, 1}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> enc;
        for (const float* r : c.rows) enc.insert(enc.end(), r, r + Q);
        std::vector<int> ids = {9}, frames = {9};
        ASSERT_EQ(orvel::gigaam::decode_ctc_greedy(host, hp, enc.data(), static_cast<int>(c.rows.size()), ids, frames),
                  ORVEL_STATUS_OK);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(frames, c.frames);
    }
    std::vector<int> ids, frames;
    EXPECT_EQ(orvel::gigaam::decode_ctc_greedy(host, hp, A, 0, ids, frames), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(orvel::gigaam::decode_ctc_greedy(host, hp, nullptr, 1, ids, frames), ORVEL_STATUS_INVALID_ARGUMENT);
    HostDecoderWeights small = host;
    small.ctc_w.pop_back();
    orvel::test::LogCapture log;
    EXPECT_EQ(orvel::gigaam::decode_ctc_greedy(small, hp, A, 1, ids, frames), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("gigaam decoder (ctc): host head shape mismatch (ctc_w=8 expected=9, ctc_b=3 expected=3)"))
        << log.joined();
}

} // namespace
