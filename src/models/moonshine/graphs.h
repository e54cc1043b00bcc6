// Moonshine's graph builders: the raw-audio encoder, the cross-attention
// cache fill, the per-token decoder against the KV cache, the fixed one-token
// step graph and the batched cross-cache and step graphs. Each only creates
// tensors and a graph in the caller's no-allocation context; a null graph in
// the returned record means failure (logged).
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "models/moonshine/attention.h"
#include "models/moonshine/hparams.h"
#include "models/moonshine/model.h"
#include "models/moonshine/weights.h"

namespace orvel::moonshine {

constexpr int kEncoderGraphNodes = 8192;
constexpr int kCrossKvGraphNodes = 4096;
constexpr int kDecoderGraphNodes = 8192;
constexpr int kStepGraphNodes = 8192;
constexpr int kBatchedGraphNodes = 16384;

struct MoonshineEncoderGraph {
    ggml_tensor* audio_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* dbg_audio_in = nullptr;
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* groupnorm_out = nullptr;
    ggml_tensor* conv2_out = nullptr;
    ggml_tensor* conv3_out = nullptr;
    std::vector<ggml_tensor*> block_out;
    ggml_tensor* final_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T_enc = 0;
};

struct MoonshineCrossKvGraph {
    ggml_tensor* enc_in = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct MoonshineDecoderGraph {
    ggml_tensor* tok_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* mask_in = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_tensor* dbg_token_emb = nullptr;
    ggml_tensor* dbg_embed_sum = nullptr;
    std::vector<ggml_tensor*> dbg_block_out;
    ggml_tensor* dbg_out_before_head = nullptr;
    ggml_tensor* dbg_logits_raw = nullptr;
    ggml_tensor* dbg_logits = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct MoonshineStepGraph {
    ggml_tensor* tok_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* kv_idx_in = nullptr;
    ggml_tensor* mask_in = nullptr;
    ggml_tensor* argmax = nullptr;
    int32_t max_n_kv = 0;
    ggml_cgraph* graph = nullptr;
};

struct MoonshineBatchedStepGraph {
    ggml_tensor* tok_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* kv_idx_in = nullptr;
    ggml_tensor* self_mask_in = nullptr;
    ggml_tensor* cross_mask_in = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_cgraph* graph = nullptr;
};

// Encoder frames for n samples through the stem's three valid convolutions;
// 0 when the input is too short or the stem is incomplete.
int32_t encoder_t_enc(const MoonshineHParams& hp, int32_t n_samples);

MoonshineEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                          int32_t n_samples, bool flash);
MoonshineCrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                           MoonshineKvCache& cache, int32_t T_enc);
// The start of a multi-token decoder graph, into r: n token ids and
// positions, the causal mask over n_kv rows when n >= 2 (else null), the
// graph and x, the embedded tokens (dump taps with dbg). Null, logged with
// `tag` leading, when the graph cannot be made.
ggml_cgraph* begin_decoder_graph(ggml_context* ctx, ggml_tensor* token_embd, int64_t n, int64_t n_kv, bool dbg,
                                 const char* tag, MoonshineDecoderGraph& r, ggml_tensor*& pos, ggml_tensor*& mask,
                                 ggml_tensor*& x);
// The body of a batched one-token step graph into gf and r: the inputs of
// `batch` utterances, every block (self-attention over n_kv cached rows,
// cross-attention over each utterance's own T_max rows under the cross mask)
// and the argmax of head x final_norm(x). Both families' batched steps.
void batched_step_body(ggml_context* ctx, ggml_cgraph* gf, const std::vector<MoonshineDecBlock>& blocks,
                       ggml_tensor* token_embd, ggml_tensor* final_norm_w, ggml_tensor* head, float theta,
                       int32_t ffn_dim, MoonshineKvCache& cache, const HeadGeom& g, int32_t n_kv, int32_t T_max,
                       int32_t batch, MoonshineBatchedStepGraph& r);
// The decoder's head over x [D, n] into gf: the final norm, the product with
// `head`, then the log-softmax of every row, or with use_argmax the raw logits
// and the in-graph argmax of the last row; with dbg the head's dump taps and
// those r already holds. Sets r's outputs and graph.
void finish_decoder_graph(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, ggml_tensor* final_norm_w,
                          ggml_tensor* head, bool use_argmax, bool dbg, MoonshineDecoderGraph& r);
MoonshineDecoderGraph build_decoder_graph_kv(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                             MoonshineKvCache& cache, int32_t n_tokens, int32_t n_past,
                                             int32_t T_enc, bool use_argmax, bool flash);
// Cross-attention of x's rows over the layer's cached keys and values: the
// output projection, plus `residual` (x's shape) when given, added in the
// projection's node.
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, MoonshineKvCache& cache, ggml_tensor* q_w,
                              ggml_tensor* o_w, const MoonshineHParams& hp, int32_t n_heads, int32_t d, int32_t layer,
                              int32_t T_enc, bool flash, ggml_tensor* residual = nullptr);
// fc2 x (SiLU(gate) * value), the value the first G rows of fc1's output and
// the gate the second G; plus `residual` (x's shape) when given, added in
// fc2's node.
ggml_tensor* ffn_decoder_swiglu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                                ggml_tensor* fc2_w, ggml_tensor* fc2_b, int32_t G, ggml_tensor* residual = nullptr);
MoonshineStepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                    MoonshineKvCache& cache, int32_t max_n_kv, int32_t T_enc, bool flash);
MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHParams& hp, MoonshineKvCache& cache,
                                                   int32_t T_max, int32_t batch);
MoonshineBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHParams& hp, MoonshineKvCache& cache, int32_t n_kv,
                                                   int32_t T_max, int32_t batch, bool flash);

// The attention length of the fixed and batched step graphs: the smallest
// power of two of at least 64 not below q.
int32_t step_kv_len(int32_t q);

} // namespace orvel::moonshine
