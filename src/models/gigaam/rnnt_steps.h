// The RNN-T head's arithmetic as small ggml graphs on a private CPU backend,
// so the prediction network's step and the joint run inside ggml's compute
// threads on the shared few-column kernels, and the joint's encoder half of
// every frame runs as one packed product per utterance. The graphs are built
// once and only their inputs are written per step.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "layers/lstm_memo.h"
#include "models/gigaam/host_decoder.h"

namespace orvel::gigaam {

// The head's matrices as F32 tensors in one CPU buffer, copied from the host
// vectors (output-major rows, as ggml's [n_in, n_out]). Read-only once built:
// every session of a model computes from the same copy.
struct RnntWeights {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor* Wx = nullptr;     // (H, 4H), layer 0
    ggml_tensor* Wh = nullptr;     // (H, 4H)
    ggml_tensor* bias = nullptr;   // (4H)
    ggml_tensor* enc_w = nullptr;  // (d, J)
    ggml_tensor* enc_b = nullptr;  // (J)
    ggml_tensor* pred_w = nullptr; // (H, J)
    ggml_tensor* pred_b = nullptr; // (J)
    ggml_tensor* out_w = nullptr;  // (J, C)
    ggml_tensor* out_b = nullptr;  // (C)
    int32_t d = 0, H = 0, J = 0, C = 0;
    bool ready = false;

    RnntWeights() = default;
    RnntWeights(const RnntWeights&) = delete;
    RnntWeights& operator=(const RnntWeights&) = delete;
    ~RnntWeights() { release(); }
    void release();
};

// False (nothing kept) when the host head does not hold d, H, J and C sized
// matrices or the buffer cannot be made.
bool build_rnnt_weights(RnntWeights& w, const HostDecoderWeights& host, int32_t d, int32_t H, int32_t J, int32_t C);

// One decoder's backend, thread pool and step graphs over a RnntWeights.
// Holds scratch only, never decoder state, so a kept one gives what a fresh
// one would. Not shared between threads.
struct RnntSteps {
    const RnntWeights* weights = nullptr; // borrowed
    int32_t n_threads = 0;
    ggml_backend_t backend = nullptr;
    ggml_threadpool* threadpool = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* input = nullptr; // x -> input_proj, layer 0's Wx·x
    ggml_cgraph* pred = nullptr;  // input_proj, h, c -> h', c' and the joint's prediction half
    ggml_cgraph* joint = nullptr; // encoder row and prediction half -> logits
    ggml_cgraph* pred_joint = nullptr; // `pred`, then `joint` on its result: one computation
    ggml_tensor* x_in = nullptr;    // (H) the embedding fed
    ggml_tensor* input_proj = nullptr; // (4H) Wx·x, computed or taken from the memo
    ggml_tensor* h_in = nullptr;    // (H)
    ggml_tensor* c_in = nullptr;    // (H)
    ggml_tensor* h_out = nullptr;   // (H, 1) view of the step's result
    ggml_tensor* c_out = nullptr;   // (H, 1)
    ggml_tensor* pred_proj = nullptr; // (J) pred_w·h' + pred_b, written by `pred`
    ggml_tensor* enc_row = nullptr; // (J) one frame's encoder half
    ggml_tensor* logits = nullptr;  // (C, 1)
    lstm::TokenInputMemo memo; // of the weights the steps are built for
    bool ready = false;

    RnntSteps() = default;
    RnntSteps(const RnntSteps&) = delete;
    RnntSteps& operator=(const RnntSteps&) = delete;
    ~RnntSteps() { release(); }
    void release();
};

// Builds s over w for n_threads (< 1: one) unless it is built for both
// already; false (everything released) on failure.
bool ensure_rnnt_steps(RnntSteps& s, const RnntWeights& w, int32_t n_threads);

// Puts the pool's idle workers to sleep until the next computation, so a
// kept decoder does not poll beside the encoder between runs.
void pause_rnnt_steps(RnntSteps& s);

// The encoder half of the joint, enc_w·e + enc_b, for T frames of d floats
// (frame-major) into out (T × J, frame-major) on the steps' backend and
// threads. False when the graph cannot be made.
bool project_encoder(RnntSteps& s, const float* enc, int32_t T, std::vector<float>& out);

// h_in and c_in from H floats each (null: zeros).
void set_rnnt_state(RnntSteps& s, const float* h, const float* c);
// The next step's input: token's embedding row (H floats), or the zero input
// when it is null. A token's input product is computed once and then taken
// from the memo (the same bits).
bool rnnt_set_input(RnntSteps& s, int32_t token, const float* embedding);
// One prediction step from the input and the state in h_in, c_in: h_out,
// c_out and pred_proj are replaced, the state is not.
bool rnnt_predict(RnntSteps& s);
// rnnt_predict, then rnnt_joint on its prediction in the same computation.
const float* rnnt_predict_joint(RnntSteps& s, const float* enc_proj_row);
// h_in, c_in = h_out, c_out (the emission is taken).
void rnnt_accept(RnntSteps& s);
// The C logits of one frame's encoder half (J floats) with the prediction
// half of the last step; points into the graph's buffer until the next call.
const float* rnnt_joint(RnntSteps& s, const float* enc_proj_row);

} // namespace orvel::gigaam
