// Parakeet's greedy decoders: encoder output (T × d floats, frame-major) to
// token ids on the host. Every decoder appends to the caller's list and never
// clears it; tokens appended before a failure stay in the list.
#pragma once

#include <cstdint>
#include <vector>

#include "models/parakeet/host_decoder.h"
#include "models/parakeet/pred_joint.h"
#include "orvel.h"

namespace orvel::parakeet {

struct TdtToken {
    int32_t id = 0;           // never the blank
    float confidence = 0.0f;  // transducers: 1 − normalised entropy; CTC: the class probability
    int32_t frame = 0;        // encoder frame of emission (streaming: plus the caller's offset)
    int32_t duration = 1;     // TDT: predicted duration in frames (may be 0); otherwise 1
};

// 1 − H(p)/ln(n) of softmax(logits[0..n)); 1 for n ≤ 1.
float token_confidence(const float* logits, int32_t n, std::vector<float>& scratch);

// n_threads < 1 means default_n_threads(8).
orvel_status decode_tdt_greedy(const HostDecoderWeights& w, const float* enc, int32_t T, int32_t d, int32_t n_threads,
                               std::vector<TdtToken>& out);
orvel_status decode_rnnt_greedy(const HostDecoderWeights& w, const float* enc, int32_t T, int32_t d, int32_t n_threads,
                                std::vector<TdtToken>& out);

// RNN-T over successive chunks: `state` and `last_token` (−1 at the start of
// a stream) carry the predictor across calls and are updated only on success.
// `graphs`, when given, keeps the decode graphs from one call to the next
// (a session's own: never shared between threads).
orvel_status decode_rnnt_greedy_streaming(const HostDecoderWeights& w, const float* enc, int32_t T, int32_t d,
                                          LstmState& state, int32_t& last_token, int32_t frame_offset,
                                          int32_t n_threads, std::vector<TdtToken>& out,
                                          TransducerGraphs* graphs = nullptr);

// The thread count is not used.
// The greedy transducer search (TDT or RNN-T, as the weights say) of several
// utterances in lock-step: utterance i reads frames[i] frames of d floats at
// enc + i * stride, and every step runs the prediction network and the joint
// of all utterances still searching as one product per weight. Each
// utterance's tokens equal its lone decode exactly. status[i] is its own
// outcome; the return is not 0 only when nothing could be decoded.
orvel_status decode_transducer_batch(const HostDecoderWeights& w, const float* enc, int64_t stride,
                                     const std::vector<int32_t>& frames, int32_t d, int32_t n_threads,
                                     std::vector<std::vector<TdtToken>>& out, std::vector<orvel_status>& status);

orvel_status decode_ctc_greedy(const HostDecoderWeights& w, const float* enc, int32_t T, int32_t d, int32_t n_threads,
                               std::vector<TdtToken>& out);

} // namespace orvel::parakeet
