// GigaAM's greedy decoders on the host: CTC, and RNN-T with a one-layer LSTM
// prediction network and a ReLU joint. Encoder output is T frames of d
// floats, frame-major. Each emitted token comes with the encoder frame it was
// emitted at.
#pragma once

#include <vector>

#include "models/gigaam/hparams.h"
#include "models/gigaam/host_decoder.h"
#include "orvel.h"

namespace orvel::gigaam {

// Symbols the runs let the RNN-T decoder emit at one frame.
constexpr int kMaxSymbolsPerFrame = 10;

// 1 for null or empty input or a host head of the wrong size (logged).
orvel_status decode_ctc_greedy(const HostDecoderWeights& host, const GigaamHParams& hp, const float* enc, int T,
                               std::vector<int>& ids, std::vector<int>& frames);

// max_symbols <= 0 places no limit per frame. 1 only for a host head whose
// sizes do not match the hyper-parameters (logged).
orvel_status decode_rnnt_greedy(const HostDecoderWeights& host, const GigaamHParams& hp, const float* enc, int T,
                                int max_symbols, std::vector<int>& ids, std::vector<int>& frames);

// One step of LSTM layer 0 (gates i, f, u, o): h_out, c_out from input x
// and state h, c, each H floats; gates holds 4H floats of scratch.
void lstm_step(const HostDecoderWeights& host, int H, const float* x, const float* h, const float* c, float* gates,
               float* h_out, float* c_out);

// C logits of the joint for one frame's projected encoder row (J floats) and
// the predictor output h (H floats); z holds J floats of scratch.
void joint_logits(const HostDecoderWeights& host, int H, int J, int C, const float* enc_proj, const float* h,
                  float* z, float* logits);

// sum_k a[k] * b[k] + init in single precision with fused multiply-adds
// (several partial sums).
float dot_f32(const float* a, const float* b, size_t n, float init);

} // namespace orvel::gigaam
