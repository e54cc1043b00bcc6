// Token choice from one step's logits: the greedy pick with its
// log-probability, temperature sampling with the draw written out, and the
// log-probability of a token under the tempered softmax.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "models/whisper/sampling.h"

namespace {

using namespace orvel::whisper;
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(WhisperSampling, GeneratorIsTheStandardMt19937) {
    std::mt19937 gen;
    gen.discard(9999);
    // The C++ standard fixes the 10000th output of a default-seeded engine, so skipping 9999 and
    // reading one more checks the raw generator under the seeded draws below.
    EXPECT_EQ(gen(), 4123659995u);
}

TEST(WhisperSampling, Greedy) {
    const float ln3 = std::log(3.0f);
    struct Case {
        const char* what;
        std::vector<float> logits;
        int32_t id;
        float logprob;
    };
    // In the row [0, ln 3] the weights are 1 and 3, so id 1 has probability 3/4. With two equal
    // maxima, dividing by e^3 leaves a sum of 2 + e^-2 + e^-3 = 2.185, a log-probability of about
    // -0.78.
    const Case cases[] = {
        {"empty", {}, 0, -kInf},
        {"every entry -inf", {-kInf, -kInf, -kInf}, 0, -kInf},
        {"two equal maxima: the first", {1.0f, 3.0f, 3.0f, 0.0f}, 1, 3.0f - (3.0f + std::log(2.0f + std::exp(-2.0f) + std::exp(-3.0f)))},
        {"[0, ln 3]", {0.0f, ln3}, 1, std::log(0.75f)},
        {"-inf entries are left out of the sum", {-kInf, 0.0f, 0.0f}, 1, std::log(0.5f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No row expects 123, so a call that leaves lp unwritten fails, even for empty logits.
        float lp = 123.0f;
        EXPECT_EQ(sample_argmax_and_logprob(c.logits, &lp), c.id);
        // The difference of two equal infinities is NaN, so infinity is checked by kind and sign
        // instead of by tolerance.
        if (std::isinf(c.logprob)) {
            EXPECT_TRUE(std::isinf(lp) && lp < 0) << lp;
        } else {
            EXPECT_NEAR(lp, c.logprob, 1e-6);
        }
        EXPECT_EQ(sample_argmax_and_logprob(c.logits, nullptr), c.id);
    }
}

TEST(WhisperSampling, Temperature) {
    const float ln3 = std::log(3.0f);
    const std::vector<float> two = {0.0f, ln3};
    // Weights 1/3 and 1 (S = 4/3): a draw below 1/3 gives 0, any other 1.
    int zeros = 0;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        // Three engines in the same state: one for the function, one for the draw written out by
        // hand, one for the library's distribution.
        std::mt19937 gen(seed), copy(seed), lib(seed);
        // The first output is the low word. Declarators are evaluated left to right, so this order
        // is fixed.
        const double lo = copy(), hi = copy();
        const double r = (lo + hi * 4294967296.0) * std::ldexp(1.0, -64) * (4.0 / 3.0);
        // The written-out draw is the standard library's uniform double.
        EXPECT_DOUBLE_EQ(std::uniform_real_distribution<double>(0.0, 1.0)(lib) * (4.0 / 3.0), r);
        std::vector<double> scratch;
        const int32_t id = sample_from_logits(two, 1.0f, gen, &scratch);
        EXPECT_EQ(id, r < 1.0 / 3.0 ? 0 : 1) << seed;
        zeros += id == 0;
        EXPECT_EQ(gen(), copy()); // exactly two draws
    }
    // Id 0 has probability 1/4, so about 50 of 200 seeds should give it. The wide bounds only
    // prove that both sides of the threshold were reached.
    EXPECT_GT(zeros, 20);
    EXPECT_LT(zeros, 90);

    // The engine is shared between rows because no expected id depends on the draw. The scratch
    // buffer starts longer than any row and full of 7.0, so old contents must not influence a
    // result.
    std::mt19937 gen(5);
    std::vector<double> scratch(10, 7.0);
    struct Case {
        const char* what;
        std::vector<float> logits;
        float t;
        int32_t id;
    };
    const Case cases[] = {
        {"greedy at 0", {0.0f, 2.0f, 2.0f}, 0.0f, 1},
        {"greedy below 0", {5.0f, 2.0f}, -1.0f, 0},
        {"greedy with one entry", {3.0f}, 0.0f, 0},
        {"no entries", {}, 1.0f, 0},
        {"nothing finite", {-kInf, -kInf}, 1.0f, 0},
        {"one finite entry", {-kInf, 0.5f, -kInf}, 0.7f, 1},
        {"zero-sum fallback keeps the first of equal maxima", {1.0f, 4.0f, 4.0f}, std::nanf(""), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sample_from_logits(c.logits, c.t, gen, &scratch), c.id);
        EXPECT_EQ(sample_from_logits(c.logits, c.t, gen, nullptr), c.id);
    }
    EXPECT_EQ(scratch.size(), 10u); // grown when short, never shrunk
    std::vector<float> wide(300, 0.0f);
    sample_from_logits(wide, 1.0f, gen, &scratch);
    EXPECT_EQ(scratch.size(), 300u);
}

TEST(WhisperSampling, LogprobOfToken) {
    const float ln3 = std::log(3.0f);
    const std::vector<float> two = {0.0f, ln3};
    struct Case {
        const char* what;
        std::vector<float> logits;
        int32_t token;
        float t;
        double want; // -inf: -inf
    };
    // The temperature multiplies the logits here. At 0.5 the pair becomes 0 and ln(3)/2, with
    // weights 1 and sqrt(3), so id 1 gets 0.634; dividing would give weights 1 and 9, and 0.9.
    const Case cases[] = {
        {"temperature 1", two, 1, 1.0f, std::log(0.75)},
        {"temperature 0.5 scales the logits", two, 1, 0.5f, std::log(std::sqrt(3.0) / (1.0 + std::sqrt(3.0)))},
        {"temperature 0 means 1", two, 0, 0.0f, std::log(0.25)},
        {"id -1", two, -1, 1.0f, -INFINITY},
        {"id at the length", two, 2, 1.0f, -INFINITY},
        {"nothing finite", {-kInf, -kInf}, 0, 1.0f, -INFINITY},
        {"a -inf token among finite ones", {-kInf, 0.0f}, 0, 1.0f, -INFINITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const float got = logprob_of_token_hf(c.logits, c.token, c.t);
        if (std::isinf(c.want)) {
            EXPECT_TRUE(std::isinf(got) && got < 0) << got;
        } else {
            EXPECT_NEAR(got, c.want, 1e-6);
        }
    }
}

} // namespace
