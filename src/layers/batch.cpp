/*
 * Moves batches of utterances of unequal length in and out of padded tensors. Features are packed
 * into one zero-filled block, masks tell real frames from padding, and after encoding each
 * utterance's slice is decoded in turn into its own result. The packing and mask helpers check
 * sizes first and report a mismatch as a status.
 */
#include "layers/batch.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/model.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace orvel {

// Source rows sit at the utterance's own length and are spread to T_max apart. With 2 channels,
// T_max 3 and length 2, a0 a1 b0 b1 becomes a0 a1 0 b0 b1 0.
orvel_status pack_pad_channel_major(std::vector<float>& out, const std::vector<std::vector<float>>& feats,
                                    const std::vector<int32_t>& lengths, int32_t channels, int32_t T_max) {
    const size_t batch = feats.size();
    if (channels < 0 || T_max < 0 || lengths.size() < batch) return ORVEL_STATUS_INVALID_ARGUMENT;
    for (size_t b = 0; b < batch; ++b) {
        const int32_t len = lengths[b];
        if (len < 0 || len > T_max) return ORVEL_STATUS_INVALID_ARGUMENT;
        if (feats[b].size() < static_cast<size_t>(channels) * static_cast<size_t>(len))
            return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const size_t row = static_cast<size_t>(T_max);
    const size_t block = static_cast<size_t>(channels) * row;
    // Dividing the limit instead of multiplying the sizes keeps this check itself from
    // overflowing.
    if (block != 0 && batch > std::numeric_limits<size_t>::max() / sizeof(float) / block)
        return ORVEL_STATUS_INVALID_ARGUMENT;
    // Comes after every check, so a refused batch leaves out as it was.
    out.assign(batch * block, 0.0f);
    if (batch == 0 || channels == 0) return ORVEL_STATUS_OK;
    for (size_t b = 0; b < batch; ++b) {
        const size_t len = static_cast<size_t>(lengths[b]);
        if (len == 0) continue;
        const float* src = feats[b].data();
        float* dst = out.data() + b * block;
        for (int32_t c = 0; c < channels; ++c) std::memcpy(dst + c * row, src + c * len, len * sizeof(float));
    }
    return ORVEL_STATUS_OK;
}

namespace {

orvel_status fill_mask(ggml_tensor* t, const std::vector<int32_t>& lengths, int32_t T, int32_t batch, float valid,
                       float pad) {
    // A null tensor counts as success: there is no mask to fill.
    if (t == nullptr) return ORVEL_STATUS_OK;
    if (T < 0 || batch < 0 || lengths.size() < static_cast<size_t>(batch)) return ORVEL_STATUS_INVALID_ARGUMENT;
    const size_t count = static_cast<size_t>(T) * static_cast<size_t>(batch);
    // ggml asserts on each of these; an assert ends the caller's process.
    if (t->type != GGML_TYPE_F32 || t->buffer == nullptr || ggml_nbytes(t) < count * sizeof(float))
        return ORVEL_STATUS_INVALID_ARGUMENT;
    if (count == 0) return ORVEL_STATUS_OK;
    std::vector<float> mask(count, pad);
    for (int32_t b = 0; b < batch; ++b) {
        // A length above T marks the whole row valid, a negative one marks none, so the fill stays
        // inside row b.
        const int32_t n_valid = std::clamp(lengths[static_cast<size_t>(b)], 0, T);
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(b) * T, n_valid, valid);
    }
    ggml_backend_tensor_set(t, mask.data(), 0, count * sizeof(float));
    return ORVEL_STATUS_OK;
}

} // namespace

// Additive form: 0 leaves a score unchanged, minus infinity gives it zero weight after a softmax.
orvel_status fill_keypad_mask(ggml_tensor* t, const std::vector<int32_t>& lengths, int32_t T, int32_t batch) {
    return fill_mask(t, lengths, T, batch, 0.0f, -std::numeric_limits<float>::infinity());
}

orvel_status fill_valid_frame_mask(ggml_tensor* t, const std::vector<int32_t>& lengths, int32_t T, int32_t batch) {
    return fill_mask(t, lengths, T, batch, 1.0f, 0.0f);
}

// A failing fn doesn't end the loop: its status goes into that utterance's result. An abort does,
// keeping the results already pushed. Times are split evenly with the remainder dropped: 1000 us
// over 3 utterances gives 333 each.
orvel_status decode_batch_slices(orvel_session* session, int32_t n, const float* data, int64_t stride,
                                 int64_t encode_us, int64_t mel_us, const BatchSliceDecodeFn& fn) {
    if (n <= 0) return ORVEL_STATUS_OK;
    const int64_t share = std::max<int64_t>(n, 1);
    for (int32_t i = 0; i < n; ++i) {
        if (session->abort_callback != nullptr && session->abort_callback(session->abort_user_data)) {
            session->aborted = true;
            return ORVEL_STATUS_ABORTED;
        }
        session->clear_result();
        const orvel_status st = fn(i, data + static_cast<int64_t>(i) * stride);
        orvel_session::ResultSet r = session->capture_result(st);
        r.mel_us = mel_us / share;
        r.encode_us = encode_us / share;
        session->batch_results.push_back(std::move(r));
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel
