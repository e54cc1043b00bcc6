// GigaAM's greedy decoders on the host: CTC, and RNN-T with a one-layer LSTM
// prediction network and a ReLU joint. Encoder output is T frames of d
// floats, frame-major. Each emitted token comes with the encoder frame it was
// emitted at.
#pragma once

#include <cstdint>
#include <vector>

#include "models/gigaam/hparams.h"
#include "models/gigaam/host_decoder.h"
#include "models/gigaam/rnnt_steps.h"
#include "orvel.h"

namespace orvel::gigaam {

// Symbols the runs let the RNN-T decoder emit at one frame.
constexpr int kMaxSymbolsPerFrame = 10;

// 1 for null or empty input or a host head of the wrong size (logged).
orvel_status decode_ctc_greedy(const HostDecoderWeights& host, const GigaamHParams& hp, const float* enc, int T,
                               std::vector<int>& ids, std::vector<int>& frames);

// max_symbols <= 0 places no limit per frame. The steps run on a CPU
// backend of their own with n_threads threads, from `weights` when they are
// built for this head (else from a copy of the host head made for the call)
// and in `kept`'s graphs when given with such weights (else in the call's
// own). 1 for a host head whose sizes do not match the hyper-parameters, 7
// when the step graphs cannot be made (both logged).
orvel_status decode_rnnt_greedy(const HostDecoderWeights& host, const GigaamHParams& hp, const float* enc, int T,
                                int max_symbols, std::vector<int>& ids, std::vector<int>& frames,
                                int32_t n_threads = 1, const RnntWeights* weights = nullptr,
                                RnntSteps* kept = nullptr);

// sum_k a[k] * b[k] + init in single precision with fused multiply-adds
// (several partial sums).
float dot_f32(const float* a, const float* b, size_t n, float init);

} // namespace orvel::gigaam
