/*
 * Turns one step's logits into a token id, by first maximum or by a weighted random draw, and
 * scores a token under a softmax. The loops here subtract the largest finite logit before
 * exponentiating, so the biggest term is 1 and a large logit cannot overflow the sum. Non-finite
 * entries, such as the -inf of a barred token, add no weight. What lasts between calls is held by
 * the caller: the generator and the optional scratch buffer.
 */
#include "models/whisper/sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "layers/host_reduce.h"

namespace orvel::whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

int32_t first_max(const std::vector<float>& x) {
    return static_cast<int32_t>(host_reduce::argmax_first(x.data(), x.size()));
}

// A uniform double in [0, 1) from two 32-bit draws, low word first: the
// standard uniform real distribution's result on this generator, written out
// so the draw does not depend on the library's implementation.
double uniform01(std::mt19937& gen) {
    // Separate statements fix which draw is the low word. With lo 0 and hi 2^31 the result is 0.5.
    const double lo = static_cast<double>(gen());
    const double hi = static_cast<double>(gen());
    return (lo + hi * 4294967296.0) * 5.421010862427522170037264004349708557128906250e-20; // 2^-64
}

} // namespace

int32_t sample_argmax_and_logprob(const std::vector<float>& logits, float* logprob) {
    if (logits.empty()) {
        if (logprob != nullptr) *logprob = kNegInf;
        return 0;
    }
    const int32_t id = first_max(logits);
    if (logprob == nullptr) return id;
    float m = kNegInf;
    if (!host_reduce::max_finite(logits.data(), logits.size(), m)) {
        *logprob = kNegInf;
        return id;
    }
    const double sum = host_reduce::sum_exp_finite(logits.data(), logits.size(), m);
    *logprob = sum > 0.0 ? static_cast<float>(logits[static_cast<size_t>(id)] - (m + std::log(sum))) : kNegInf;
    return id;
}

int32_t sample_from_logits(const std::vector<float>& logits, float temperature, std::mt19937& gen,
                           std::vector<double>* scratch) {
    const size_t n = logits.size();
    // The greedy path leaves the generator untouched, whereas a sampled token advances it by two
    // draws.
    if (temperature <= 0.0f) return n <= 1 ? 0 : first_max(logits);
    if (n < 1) return 0;
    float m = kNegInf;
    bool any = false;
    for (float v : logits)
        if (std::isfinite(v) && (!any || v > m)) {
            m = v;
            any = true;
        }
    if (!any) return 0;
    std::vector<double> local;
    std::vector<double>& w = scratch != nullptr ? *scratch : local;
    if (w.size() < n) w.resize(n);
    // A reused scratch may be longer than n, so the loops below stop at n and not at its size.
    std::fill(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
    double S = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(logits[i])) continue;
        w[i] = std::exp(static_cast<double>((logits[i] - m) / temperature));
        S += w[i];
    }
    if (!(S > 0.0)) return n == 1 ? 0 : first_max(logits);
    // Scaling the draw by S saves normalising the weights. With weights 1, 0, 0.5 and a draw of
    // 0.8, r is 1.2 and the running sums 1, 1, 1.5 pick index 2.
    const double r = uniform01(gen) * S;
    double acc = 0.0;
    for (size_t i = 0; i < n; ++i) {
        acc += w[i];
        if (r < acc) return static_cast<int32_t>(i);
    }
    return static_cast<int32_t>(n - 1);
}

float logprob_of_token_hf(const std::vector<float>& logits, int32_t token, float temperature) {
    const int64_t n = static_cast<int64_t>(logits.size());
    if (token < 0 || token >= n) return kNegInf;
    const float s = temperature > 0.0f ? temperature : 1.0f;
    float m = kNegInf;
    bool any = false;
    for (float v : logits) {
        const float sv = s * v;
        if (std::isfinite(sv) && (!any || sv > m)) {
            m = sv;
            any = true;
        }
    }
    if (!any) return kNegInf;
    double sum = 0.0;
    for (float v : logits) {
        const float sv = s * v;
        if (std::isfinite(sv)) sum += std::exp(static_cast<double>(sv - m));
    }
    if (!(sum > 0.0)) return kNegInf;
    // For logits 2 and 0 at temperature 0.5 the scaled values are 1 and 0, the sum is 1.368, and
    // token 0 scores 1 - (1 + 0.313) = -0.313.
    return static_cast<float>(s * logits[static_cast<size_t>(token)] - (m + std::log(sum)));
}

} // namespace orvel::whisper
