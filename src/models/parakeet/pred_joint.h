// Parakeet's transducer steps on the host: one LSTM step of the prediction
// network, one joint evaluation, and the encoder half of the joint for all
// frames at once. Each decoding call builds these small graphs once on a
// private CPU backend with its own thread pool and overwrites only their
// inputs per step.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "layers/lstm_memo.h"
#include "models/parakeet/host_decoder.h"

namespace orvel::parakeet {

// Layer 0's input product of the tokens already seen (see lstm_memo.h).
using TokenInputMemo = orvel::lstm::TokenInputMemo;

// One LSTM step of every layer. Owns its backend and thread pool; the joint
// graph of the same call borrows the backend. Layer 0's input product runs
// in a graph of its own (input_graph) so that a memoised one can be put in
// its place; the step graph reads it from input_proj.
struct PredGraph {
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_cgraph* input_graph = nullptr;
    ggml_threadpool* threadpool = nullptr;
    ggml_tensor* embed_in = nullptr;   // (hidden)
    ggml_tensor* input_proj = nullptr; // (4·hidden) layer 0's Wx·embedding
    ggml_tensor* joint_proj = nullptr; // (joint_h) pred_w·h + pred_b, when built with a joint
    std::vector<ggml_tensor*> h_in, c_in, h_out, c_out;
    int32_t hidden = 0;
    int32_t n_layers = 0;
    bool ready = false;

    PredGraph() = default;
    PredGraph(const PredGraph&) = delete;
    PredGraph& operator=(const PredGraph&) = delete;
    ~PredGraph();
    void release();
};

// One joint evaluation: out_w·act(e + pred_w·p + pred_b) + out_b. The
// prediction half changes only when the predictor steps, so it is a graph of
// its own (pred_graph, into pred_proj_in) and `graph` starts from it.
struct JointGraph {
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr; // borrowed from the call's PredGraph
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_cgraph* pred_graph = nullptr;
    ggml_tensor* pred_in = nullptr;      // (pred_hidden)
    ggml_tensor* pred_proj_in = nullptr; // (joint_h) pred_w·p + pred_b
    ggml_tensor* enc_proj_in = nullptr;  // (joint_h)
    ggml_tensor* out = nullptr;         // (joint_n)
    bool ready = false;

    JointGraph() = default;
    JointGraph(const JointGraph&) = delete;
    JointGraph& operator=(const JointGraph&) = delete;
    ~JointGraph();
    void release();
};

// The encoder half of the joint for a fixed number of frames, on a
// caller's backend; only its input is written again per use.
struct EncProjGraph {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* enc_in = nullptr; // (d, T)
    ggml_tensor* out = nullptr;    // (joint_h, T)
    int32_t T = 0;
    int32_t d = 0;
    bool ready = false;

    EncProjGraph() = default;
    EncProjGraph(const EncProjGraph&) = delete;
    EncProjGraph& operator=(const EncProjGraph&) = delete;
    ~EncProjGraph();
    void release();
};

// The graphs of one greedy transducer decode, kept by a caller that decodes
// piece after piece (a stream's windows or chunks): they hold weights'
// views and scratch only, never decoder state, so reusing them gives what
// fresh ones would. Rebuilt when the thread count changes; the projection
// also when the frame count does.
struct TransducerGraphs {
    PredGraph pred; // owns the backend the others borrow: destroyed last
    JointGraph joint;
    EncProjGraph enc_proj;
    int32_t n_threads = 0;
    // The last predictor step, input and output: a decode that starts from
    // the state and token the previous one ended on (every chunk that emits
    // nothing) takes its first step from here. Matched bit for bit.
    bool step_valid = false;
    int32_t step_token = -1;
    LstmState step_in, step_out;
    std::vector<float> step_proj; // the joint's prediction half of step_out
    TokenInputMemo input_memo;
};

// Puts a kept graph's idle workers to sleep until its next computation
// (which wakes them), so they do not poll beside other work in between.
void pause_pred_threads(PredGraph& g);

// The prediction-network step and the joint of `cols` utterances at once,
// one utterance per column, on a borrowed backend. The products are the
// host kernels of the one-utterance graphs above, whose sums for a column do
// not depend on the other columns: every column equals the single step bit
// for bit, so batched and lone decodes agree exactly.
struct StepColumns {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* input = nullptr; // layer 0's Wx·embedding into input_proj_in, as in PredGraph
    ggml_cgraph* pred = nullptr;
    ggml_cgraph* joint = nullptr;
    int32_t cols = 0;
    ggml_tensor* embed_in = nullptr;           // [hidden, cols]
    ggml_tensor* input_proj_in = nullptr;      // [4·hidden, cols]
    std::vector<ggml_tensor*> h_in, c_in;      // [hidden, cols]
    std::vector<ggml_tensor*> h_out, c_out;    // [hidden, cols]
    ggml_tensor* joint_proj = nullptr;         // [joint_h, cols] of the pred graph: pred_w·h + pred_b
    ggml_tensor* pred_proj_in = nullptr;       // [joint_h, cols] the joint's prediction half
    ggml_tensor* enc_proj_in = nullptr;        // [joint_h, cols]
    ggml_tensor* out = nullptr;                // [joint_n, cols]
    // [cols] of the joint graph: token_confidence of each column's argmax
    // token over the vocabulary, 0 where that is the blank, NaN where it
    // could not be computed (the caller computes it then). The columns'
    // confidences take turns on the graph's threads.
    ggml_tensor* conf = nullptr;
    int32_t conf_args[2] = {0, 0}; // vocab, blank: read by the confidence node
    bool ready = false;

    StepColumns() = default;
    StepColumns(const StepColumns&) = delete;
    StepColumns& operator=(const StepColumns&) = delete;
    ~StepColumns();
    void release();
};

// Leaves g.ready false on any failure (everything made is released).
// blank: the vocabulary's blank id, for the confidence node.
bool build_step_columns(StepColumns& g, const HostPredictor& pred, const HostJoint& joint, ggml_backend_t backend,
                        int32_t cols, int32_t blank);

bool step_columns_compute(ggml_backend_t backend, ggml_cgraph* graph);

// Leaves g.ready false on any failure (everything made is released). With a
// joint, the step also yields the joint's prediction half (joint_proj); a
// joint whose prediction weights do not fit the predictor fails the build.
void build_pred_graph(PredGraph& g, const HostPredictor& pred, int32_t n_threads, const HostJoint* joint = nullptr);
void build_joint_graph(JointGraph& g, const HostJoint& joint, ggml_backend_t backend);

// out receives T × joint_h values, frame-major. enc is T × d floats, frame-major.
bool precompute_enc_proj_ggml(const HostJoint& joint, ggml_backend_t backend, const float* enc, int32_t T, int32_t d,
                              std::vector<float>& out);
// The same through a kept graph, built (or rebuilt for another T or d) on
// first use.
bool precompute_enc_proj_ggml(const HostJoint& joint, ggml_backend_t backend, EncProjGraph& g, const float* enc,
                              int32_t T, int32_t d, std::vector<float>& out);

// One LSTM step from `in` into `out` (which must already have the layer
// shape); returns out's top-layer h. A token outside [0, vocab) — the start
// of a sequence is −1 — feeds a zero embedding. embed_scratch always ends
// holding the embedding fed. With a memo, layer 0's input product of a token
// already seen is taken from it (the same values: the product is computed
// by the same kernel either way) and a new token's is kept there. With
// joint_proj_out (joint_h floats) and a graph built with a joint, the
// joint's prediction half of the new top-layer h is written there.
const float* predictor_step_ggml(const HostPredictor& pred, PredGraph& g, int32_t token, const LstmState& in,
                                 LstmState& out, std::vector<float>& embed_scratch, TokenInputMemo* memo = nullptr,
                                 float* joint_proj_out = nullptr);

// logits receives joint_n values (grown when shorter); with tensor dumps on
// they are turned into log-probabilities in place.
void joint_step(const HostJoint& joint, JointGraph& g, const float* enc_proj, const float* pred,
                std::vector<float>& logits);
// The same from the prediction half already computed (joint_h values of
// pred_w·p + pred_b, as the predictor step yields them): identical logits.
void joint_step_projected(const HostJoint& joint, JointGraph& g, const float* enc_proj, const float* pred_proj,
                          std::vector<float>& logits);

// The first index of the maximum of n values; a NaN never replaces the best.
int32_t first_argmax(const float* v, int32_t n);

// Log-softmax of N logits in place (what the dumps show).
void to_log_probs(float* logits, size_t N);

} // namespace orvel::parakeet
