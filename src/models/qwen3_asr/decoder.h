// Qwen3-ASR's decoder graphs: the prompt pass that puts the encoder's rows in
// place of the audio placeholders and fills the KV cache, the one-token step
// with the argmax taken in the graph, and their twins over several prompts
// at once against a batched cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml.h"
#include "layers/causal_lm.h"
#include "layers/lm_graph.h"
#include "models/qwen3_asr/hparams.h"
#include "models/qwen3_asr/weights.h"

namespace orvel::qwen3_asr {

struct PrefillGraph {
    ggml_tensor* input_ids = nullptr; // I32 [T_prompt]
    ggml_tensor* enc_out = nullptr;   // F32 [output_dim, T_enc]
    ggml_tensor* positions = nullptr; // I32 [T_prompt]
    ggml_tensor* attn_mask = nullptr; // F16 [T_prompt, T_prompt]
    ggml_tensor* logits = nullptr;    // F32 [V]: the last prompt row's
    ggml_tensor* tok_emb = nullptr;
    ggml_tensor* injected = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* block_last_out = nullptr; // null with a single layer
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T_prompt = 0;
    int32_t T_enc = 0;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
};

using StepGraph = lm_graph::StepGraph;
using PrefillGraphBatched = lm_graph::PrefillGraphBatched;
using StepGraphBatched = lm_graph::StepGraphBatched;

// Node budgets of the decoder graphs: the fixed sizes, or more for models
// deep enough to need it (a full graph aborts in ggml).
size_t prefill_graph_nodes(const QwenAsrHParams& hp);
size_t step_graph_nodes(const QwenAsrHParams& hp);

causal_lm::BlockView block_view(const QwenAsrDecBlock& b);
causal_lm::BlockParams block_params(const QwenAsrHParams& hp);
// The decoder for the shared graph builders.
lm_graph::Lm lm_of(const QwenAsrWeights& w, const QwenAsrHParams& hp);

PrefillGraph build_prefill_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                 const causal_lm::KvCache& cache, int32_t T_prompt, int32_t T_enc, int32_t prefix_len,
                                 int32_t suffix_len, bool use_flash, bool last_row_only, int32_t kv_row_base,
                                 int32_t kv_row_stride);

StepGraph build_step_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                           const causal_lm::KvCache& cache, int32_t max_n_kv, bool use_flash);

PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                                const causal_lm::KvCache& cache, int32_t T_prompt_max,
                                                int32_t T_enc_max, int32_t n_batch, bool use_flash);

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t max_n_kv, int32_t n_batch,
                                          bool use_flash);

} // namespace orvel::qwen3_asr
