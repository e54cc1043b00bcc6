// The Canary decoder graphs: a pre-norm transformer with learned absolute
// positions, causal self-attention over the KV cache and cross-attention over
// the cached encoder keys and values. The prompt graph writes a run of
// positions at once; the step graph decodes one token at a fixed attention
// length under a mask (built once, reused every step); the batched step graph
// decodes one token for each of several utterances in lock-step. Greedy
// selection happens on the device.
//
// The GraphStyle of encoder.h names the family and its differences. The
// head multiplies by CanaryWeights::head_w (the token embedding when tied).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml.h"
#include "models/canary/encoder.h"
#include "models/canary/hparams.h"
#include "models/canary/model.h"
#include "models/canary/weights.h"

namespace orvel::canary {

struct DecoderGraph {
    ggml_tensor* token_ids = nullptr;   // "dec.token_ids" I32 [n_tokens]
    ggml_tensor* pos_ids = nullptr;     // "dec.pos_ids" I32 [n_tokens]
    ggml_tensor* causal_mask = nullptr; // "dec.causal_mask" F32 [n_past + n_tokens, n_tokens], null for one token
    ggml_tensor* logits = nullptr;      // "dec.logits" [V, n_tokens]
    ggml_tensor* argmax = nullptr;      // "dec.argmax" I32 [1]; null when logits were asked for
    ggml_tensor* tok_emb = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_norm = nullptr;
    ggml_tensor* self_attn_out[kMaxDumpLayers] = {};
    ggml_tensor* cross_attn_out[kMaxDumpLayers] = {};
    ggml_tensor* ffn_out[kMaxDumpLayers] = {};
    ggml_tensor* block_out[kMaxDumpLayers] = {}; // "dec.block.%d.out" with GraphStyle::every_layer_out
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct StepGraph {
    ggml_tensor* token_id = nullptr; // "step.token_id" I32 [1]
    ggml_tensor* pos_id = nullptr;   // "step.pos_id" I32 [1]
    ggml_tensor* kv_idx = nullptr;   // "step.kv_idx" I64 [1]
    ggml_tensor* mask = nullptr;     // "step.mask" F16 [n_kv, 1]
    ggml_tensor* argmax = nullptr;   // "step.argmax" I32 [1]
    int32_t n_kv = 0;
    ggml_cgraph* graph = nullptr;
};

struct StepGraphBatched {
    ggml_tensor* token_ids = nullptr;  // "step.token_ids" I32 [B]
    ggml_tensor* pos_ids = nullptr;    // "step.pos_ids" I32 [B]
    ggml_tensor* kv_idx = nullptr;     // "step.kv_idx" I64 [1, B]
    ggml_tensor* self_mask = nullptr;  // "step.self_mask" F16 [L, 1, 1, B]
    ggml_tensor* cross_mask = nullptr; // "step.cross_mask" F16 [T_max, 1, 1, B]
    ggml_tensor* argmax = nullptr;     // "step.argmax" I32 [B]
    ggml_cgraph* graph = nullptr;
};

// Graph sizes: the fixed floors, raised for deep decoders.
size_t decoder_graph_nodes(const EncDecHParams& hp, bool batched);

// n_tokens new positions from n_past on, against a single-utterance cache
// whose cross keys were computed for T_enc frames. The caller fills the
// causal mask (0 where key <= query, -1e9 elsewhere). Refuses (empty record,
// logged) arguments that do not fit the cache or the position table.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CanaryWeights& w, const EncDecHParams& hp,
                                    const CanaryKvCache& kv, int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                    bool argmax, bool flash, const GraphStyle& style = kCanaryGraphs);

// One token attending to the first max_n_kv cache rows of its layer; the
// mask holds 0 for valid rows and -inf for the rest.
StepGraph build_step_graph(ggml_context* ctx, const CanaryWeights& w, const EncDecHParams& hp,
                           const CanaryKvCache& kv, int32_t max_n_kv, int32_t T_enc, bool flash,
                           const GraphStyle& style = kCanaryGraphs);

// One token for each of B utterances of the batched cache; flash only.
StepGraphBatched build_step_graph_batched(ggml_context* ctx, const CanaryWeights& w, const EncDecHParams& hp,
                                          const CanaryKvCache& kv, int32_t L, int32_t T_max, int32_t B, bool flash,
                                          const GraphStyle& style = kCanaryGraphs);

// The cached cross-attention of one layer for x [D, n] over the
// single-utterance cross keys and values.
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, const CanaryKvCache& kv, ggml_tensor* q_w,
                              ggml_tensor* q_b, ggml_tensor* o_w, ggml_tensor* o_b, int32_t n_heads, int32_t d_model,
                              int32_t layer, int32_t T_enc, bool flash);

// The id of the largest of n values; of equal maxima the last, as ggml's CPU
// argmax chooses, so host and device picks agree. -1 for n < 1.
int32_t argmax_last(const float* v, int64_t n);

} // namespace orvel::canary
