// With tensor dumps on, the joint hands out log-probabilities instead of raw
// logits; the decoded tokens and confidences must not change. ORVEL_DUMP_DIR
// is read once per process, so this runs in an executable of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/debug.h"
#include "models/parakeet/decoder.h"
#include "models/parakeet/decoder_fixture.h"
#include "support/test_util.h"

namespace {

using orvel::parakeet::HostDecoderWeights;
using orvel::parakeet::TdtToken;

// Sums in double so that rounding across a long row of floats stays well under the 1e-5 tolerance
// used below. A normalized row gives 1: two entries of log 0.5 add up to 0.5 + 0.5.
double sum_exp(const float* v, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += std::exp(static_cast<double>(v[i]));
    return s;
}

TEST(ParakeetDecoderDumps, LogProbabilitiesLeaveTheDecodeUnchanged) {
    orvel::test::TempDir dump_dir;
    // Has to come before init(), which needs the directory to turn dumping on.
    setenv("ORVEL_DUMP_DIR", dump_dir.path().c_str(), 1);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(orvel::debug::init());
    ::testing::internal::GetCapturedStderr();

    orvel::test::RandomCase rc = orvel::test::random_case(131, "relu", 40, 3);
    orvel::test::TempDir dir;
    orvel::test::write_net(dir.path(), rc.net, rc.enc, rc.T);
    std::string py;
    ASSERT_EQ(orvel::test::run_python("models/parakeet/decoder_ref.py", {"greedy", dir.path().string()}, &py), 0)
        << py;
    // Fills rc.ref, which the loop looks up by head name, so the reference script runs once for
    // the three heads.
    ASSERT_TRUE(orvel::test::read_ref(dir / "ref_greedy.txt", rc.ref));
    const size_t H = static_cast<size_t>(rc.net.hidden), N = static_cast<size_t>(rc.net.joint_n());
    const size_t C = static_cast<size_t>(rc.net.ctc_classes);

    for (uint32_t head : {0u, 1u, 2u}) {
        SCOPED_TRACE(head);
        // A copy for each head, so that head_kind and max_symbols set here do not carry over to
        // the next one.
        orvel::test::Net net = rc.net;
        net.head_kind = head;
        if (head == 1) net.max_symbols = 10;
        HostDecoderWeights w;
        ASSERT_TRUE(orvel::test::upload_net(net, w));
        std::vector<TdtToken> out;
        orvel_status st = ORVEL_STATUS_OK;
        ::testing::internal::CaptureStderr();
        if (head == 0) st = orvel::parakeet::decode_tdt_greedy(w, rc.enc.data(), rc.T, net.d_enc, 2, out);
        if (head == 1) st = orvel::parakeet::decode_rnnt_greedy(w, rc.enc.data(), rc.T, net.d_enc, 2, out);
        if (head == 2) st = orvel::parakeet::decode_ctc_greedy(w, rc.enc.data(), rc.T, net.d_enc, 2, out);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(st, ORVEL_STATUS_OK);
        // Capture covers just the decode call, so a message found here comes from dumping during
        // the decode and not from init().
        EXPECT_EQ(err.find("orvel-debug: "), std::string::npos) << err;

        const orvel::test::RefDecode& ref = rc.ref.at(head == 0 ? "tdt" : head == 1 ? "rnnt" : "ctc");
        ASSERT_EQ(out.size(), ref.tokens.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].id, ref.tokens[i].id);
            EXPECT_EQ(out[i].frame, ref.tokens[i].frame);
            EXPECT_EQ(out[i].duration, ref.tokens[i].duration);
            // Ids, frames and durations are discrete and must match exactly; confidences are
            // floats computed by two implementations, so they get a tolerance.
            EXPECT_NEAR(out[i].confidence, ref.tokens[i].confidence, 2e-4f);
        }

        // The CTC head is checked on its own per-frame rows and skips the embedding, LSTM and
        // joint checks below. Row j starts at j * C in the full dump, and the separate first-row
        // dump must equal its first C values bit for bit.
        if (head == 2) {
            const std::vector<float> all = orvel::test::read_f32(dump_dir / "dec.ctc.logprobs.f32");
            const std::vector<float> row0 = orvel::test::read_f32(dump_dir / "dec.ctc.logprobs.0.f32");
            ASSERT_EQ(all.size(), static_cast<size_t>(rc.T) * C);
            ASSERT_EQ(row0.size(), C);
            EXPECT_EQ(row0, std::vector<float>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(C)));
            for (int32_t j = 0; j < rc.T; ++j) EXPECT_NEAR(sum_exp(all.data() + static_cast<size_t>(j) * C, C), 1.0, 1e-5);
            continue;
        }
        // The first step: the start input is the zero vector, and the joint
        // holds log-probabilities over all its outputs.
        const std::vector<float> embed = orvel::test::read_f32(dump_dir / "dec.embed.0.f32");
        EXPECT_EQ(embed, std::vector<float>(H, 0.0f));
        for (int32_t l = 0; l < net.layers; ++l)
            for (const char* part : {"h", "c"}) {
                // For layer 0 this reads dec.lstm.0.h.0.f32 and dec.lstm.0.c.0.f32; the last
                // number is the step.
                const std::vector<float> v =
                    orvel::test::read_f32(dump_dir / ("dec.lstm." + std::to_string(l) + "." + part + ".0.f32"));
                EXPECT_EQ(v.size(), H) << l << part;
            }
        const std::vector<float> joint = orvel::test::read_f32(dump_dir / "dec.joint.0.f32");
        ASSERT_EQ(joint.size(), N);
        // Raw logits would not in general sum to 1 after exp, so this and the sign check tell the
        // two apart: the log of a probability is at most 0.
        EXPECT_NEAR(sum_exp(joint.data(), N), 1.0, 1e-5);
        for (float x : joint) EXPECT_LE(x, 0.0f);
    }
}

} // namespace
