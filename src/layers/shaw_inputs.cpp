/*
 * Builds plain host vectors for block-local attention. The mel path runs the front-end, then turns
 * its bin-major output into time-major rows of paired frames. The distance table and the mask are
 * built independently of it, but share the query * C + key layout, so one index names the same
 * pair in both.
 */
#include "layers/shaw_inputs.h"

#include <cmath>
#include <cstring>

#include "core/log.h"
#include "frontend/mel.h"

namespace orvel::granite_conformer {

orvel_status compute_mel_encoder_input(const MelFrontend& frontend, const float* samples, int64_t n_samples,
                                       int32_t n_threads, const char* tag, std::vector<float>& out, int32_t& T) {
    // Cleared before any check, so every error return leaves T at 0 and out empty.
    T = 0;
    out.clear();
    if (samples == nullptr || n_samples < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    const int32_t st =
        frontend.compute(samples, static_cast<uint64_t>(n_samples), mel, n_mels, frames, n_threads);
    if (st != ORVEL_STATUS_OK) return static_cast<orvel_status>(st);
    // 7 frames become 6 and T = 3; a lone frame becomes 0 and is rejected next.
    frames -= frames % 2;
    if (frames < 2 || n_mels < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    // Bin rows may be longer than the frames used, so their spacing comes from the buffer size.
    const int64_t stride = static_cast<int64_t>(mel.size()) / n_mels;
    if (stride < frames) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: mel buffer stride (%d) < expected frames (%d)", tag,
                static_cast<int>(stride), frames);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    T = frames / 2;
    const size_t M = static_cast<size_t>(n_mels);
    out.resize(static_cast<size_t>(T) * 2 * M);
    for (int32_t i = 0; i < T; ++i) {
        float* row = out.data() + static_cast<size_t>(i) * 2 * M;
        for (size_t m = 0; m < M; ++m) {
            const float* src = mel.data() + m * static_cast<size_t>(stride);
            row[m] = src[2 * i];
            row[M + m] = src[2 * i + 1];
        }
    }
    return ORVEL_STATUS_OK;
}

std::vector<int32_t> precompute_attention_dists(int32_t context_size, int32_t max_pos_emb) {
    if (context_size < 1) return {};
    const size_t C = static_cast<size_t>(context_size);
    std::vector<int32_t> d(C * C);
    // With C = 3 and max_pos_emb = 5, query 0 and key 2 give 3. Entries stay inside the table only
    // while C - 1 <= max_pos_emb; nothing clamps them.
    for (size_t i = 0; i < C; ++i)
        for (size_t j = 0; j < C; ++j)
            d[i * C + j] = static_cast<int32_t>(static_cast<int64_t>(max_pos_emb) + static_cast<int64_t>(i) -
                                                static_cast<int64_t>(j));
    return d;
}

std::vector<float> precompute_last_block_mask(int32_t context_size, int32_t valid) {
    if (context_size < 1) return {};
    const size_t C = static_cast<size_t>(context_size);
    std::vector<float> m(C * C, 0.0f);
    if (valid <= 0 || valid >= context_size) return m;
    // Padding queries get the same row as real ones, so each row keeps `valid` open keys.
    for (size_t i = 0; i < C; ++i)
        for (size_t j = static_cast<size_t>(valid); j < C; ++j) m[i * C + j] = -INFINITY;
    return m;
}

} // namespace orvel::granite_conformer
