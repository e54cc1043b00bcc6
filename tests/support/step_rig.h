// The host side of the decoder graph tests: a causal F16 mask and the greedy
// steps of a built step graph, the way a run feeds them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "layers/lm_run.h"

namespace orvel::test {

// A [T, T] causal mask in F16: row i sees columns 0 .. i.
inline void upload_f16_causal(ggml_tensor* t, int32_t T) {
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> m(static_cast<size_t>(T) * T, ninf);
    for (int32_t i = 0; i < T; ++i) std::fill_n(m.begin() + static_cast<std::ptrdiff_t>(i) * T, i + 1, zero);
    ggml_backend_tensor_set(t, m.data(), 0, ggml_nbytes(t));
}

// k greedy steps of an allocated step graph after a T-row prompt, over the
// cache's first n_kv rows, starting from fed.back(): each step's logits go
// to step_logits and its pick, which must be the host's (last of equal
// maxima), to fed.
template <class StepGraph>
void run_greedy_steps(ggml_backend_sched_t sched, const StepGraph& sg, int32_t T, int32_t k, int32_t n_kv,
                      int32_t vocab, std::vector<float>& fed, std::vector<float>& step_logits) {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    std::vector<float> logits(static_cast<size_t>(vocab));
    for (int32_t i = 0; i < k; ++i) {
        const int32_t p = T + i, tok = static_cast<int32_t>(fed.back());
        const int64_t row = p;
        for (int32_t j = 0; j <= p; ++j) mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(sg.input_id, &tok, 0, sizeof tok);
        ggml_backend_tensor_set(sg.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(sg.mask, mask.data(), 0, ggml_nbytes(sg.mask));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, sg.graph), GGML_STATUS_SUCCESS);
        ggml_backend_tensor_get(sg.logits, logits.data(), 0, ggml_nbytes(sg.logits));
        step_logits.insert(step_logits.end(), logits.begin(), logits.end());
        int32_t next = -1;
        ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
        EXPECT_EQ(next, orvel::lm_run::argmax_last(logits.data(), vocab));
        fed.push_back(static_cast<float>(next));
    }
}

} // namespace orvel::test
