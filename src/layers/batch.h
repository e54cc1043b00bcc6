// Helpers of the batch runs: packing zero-padded features, padding masks for
// the batched encoder graph, and decoding each utterance's slice of the
// encoder output into one result per utterance.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "orvel.h"

struct ggml_tensor;
struct orvel_session;

namespace orvel {

// Decodes one utterance from its slice into the session's current result.
using BatchSliceDecodeFn = std::function<orvel_status(int32_t index, const float* slice)>;

// out becomes [batch][channels][T_max] zeros (batch = feats.size()), then for
// every utterance b and channel c the lengths[b] floats of channel c of
// feats[b] (channel-major [channels][length]) start row (b, c). Refuses with
// "invalid argument", leaving out untouched, when a length is negative or
// above T_max, when an utterance holds fewer than channels x length floats,
// when lengths is shorter than feats or when channels or T_max is negative.
orvel_status pack_pad_channel_major(std::vector<float>& out, const std::vector<std::vector<float>>& feats,
                                    const std::vector<int32_t>& lengths, int32_t channels, int32_t T_max);

// Upload F32 [batch][T] to `t` in one write: 0 / -inf (key padding) or
// 1 / 0 (valid frames) for t < lengths[b] / elsewhere. A null tensor is
// ignored. Refuses (status 1, nothing written) a tensor that is not F32, has
// no buffer or holds fewer than batch x T floats, and lengths shorter than
// batch.
orvel_status fill_keypad_mask(ggml_tensor* t, const std::vector<int32_t>& lengths, int32_t T, int32_t batch);
orvel_status fill_valid_frame_mask(ggml_tensor* t, const std::vector<int32_t>& lengths, int32_t T, int32_t batch);

// For i in [0, n): polls the abort callback (raised: aborted flag, 13),
// clears the current result, calls fn(i, data + i * stride) and appends the
// captured result with fn's status and 1/n of the encode and mel times.
// A failing utterance does not stop the loop. 0 after the last one.
orvel_status decode_batch_slices(orvel_session* session, int32_t n, const float* data, int64_t stride,
                                 int64_t encode_us, int64_t mel_us, const BatchSliceDecodeFn& fn);

} // namespace orvel
