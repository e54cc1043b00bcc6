// Voxtral's decoder graphs on the shared causal language-model blocks: the
// prompt pass that splices the projected audio rows between the prompt's
// text and fills the KV cache, the one-token step with the argmax taken in
// the graph, and their twins over several prompts against a batched cache.
// The head is its own matrix, never the embedding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml.h"
#include "layers/causal_lm.h"
#include "layers/lm_graph.h"
#include "models/voxtral/hparams.h"
#include "models/voxtral/weights.h"

namespace orvel::voxtral {

struct PrefillGraph {
    ggml_tensor* input_ids = nullptr; // I32 [T]
    ggml_tensor* enc_out = nullptr;   // F32 [hidden, N]
    ggml_tensor* positions = nullptr; // I32 [T]
    ggml_tensor* attn_mask = nullptr; // F16 [T, T]
    ggml_tensor* logits = nullptr;    // F32 [V]: the last prompt row's
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* audio_injected = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_out = nullptr;  // layer n_layers / 2, when it is not layer 0
    ggml_tensor* last_out = nullptr; // the last layer, when it is neither of those
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
    int32_t N = 0;
    int32_t prefix = 0;
    int32_t suffix = 0;
};

using StepGraph = lm_graph::StepGraph;

using PrefillGraphBatched = lm_graph::PrefillGraphBatched;

using StepGraphBatched = lm_graph::StepGraphBatched;

// Node budgets of the decoder graphs: the fixed sizes, or more for models
// deep enough to need it (a full graph aborts in ggml).
size_t prefill_graph_nodes(const VoxtralHParams& hp);
size_t step_graph_nodes(const VoxtralHParams& hp);

causal_lm::BlockView block_view(const VoxtralDecBlock& b);
causal_lm::BlockParams block_params(const VoxtralHParams& hp);
// The decoder for the shared graph builders.
lm_graph::Lm lm_of(const VoxtralWeights& w, const VoxtralHParams& hp);

// prefix text tokens, N audio rows, suffix text tokens; with last_row_only
// the last layer keeps only the last row.
PrefillGraph build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 const causal_lm::KvCache& cache, int32_t T, int32_t N, int32_t prefix,
                                 int32_t suffix, bool use_flash, bool last_row_only);

StepGraph build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                           const causal_lm::KvCache& cache, int32_t n_kv, bool use_flash);

PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                const causal_lm::KvCache& cache, int32_t T_max, int32_t N_max,
                                                int32_t B, bool use_flash);

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t n_kv, int32_t B, bool use_flash);

} // namespace orvel::voxtral
