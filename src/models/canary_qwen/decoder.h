// Canary-Qwen's decoder graphs: the prompt pass that puts the projected audio
// rows in place of the placeholder tokens and fills the KV cache, the
// one-token step with the argmax taken in the graph, and their twins over
// several prompts at once against a batched cache. The head is the token
// embedding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml.h"
#include "layers/causal_lm.h"
#include "layers/lm_graph.h"
#include "models/canary_qwen/hparams.h"
#include "models/canary_qwen/weights.h"

namespace orvel::canary_qwen {

struct PrefillGraph {
    ggml_tensor* input_ids = nullptr; // "dec.input_ids" I32 [T_prompt]
    ggml_tensor* audio_in = nullptr;  // "dec.audio_in" F32 [hidden, T_audio], null when T_audio = 0
    ggml_tensor* positions = nullptr; // "dec.positions" I32 [T_prompt]
    ggml_tensor* attn_mask = nullptr; // "dec.attn_mask" F16 [T_prompt, T_prompt]
    ggml_tensor* logits = nullptr;    // F32 [vocab]: the last prompt row's
    ggml_tensor* injected = nullptr;  // "dec.audio_injected"
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_out = nullptr;
    ggml_tensor* last_out = nullptr;
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr; // "dec.logits_raw.gen0"
    ggml_cgraph* graph = nullptr;
    int32_t T_prompt = 0;
    int32_t T_audio = 0;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
};

struct PrefillOptions {
    bool flash = true;
    bool last_row_only = true; // the final norm and head for the last prompt row only
};

using StepGraph = lm_graph::StepGraph;

using PrefillGraphBatched = lm_graph::PrefillGraphBatched;

using StepGraphBatched = lm_graph::StepGraphBatched;

// Node budgets of the decoder graphs: the fixed sizes, or more for models
// deep enough to need it (a full graph aborts in ggml).
size_t prefill_graph_nodes(const CanaryQwenHParams& hp);
size_t step_graph_nodes(const CanaryQwenHParams& hp);

causal_lm::BlockView block_view(const DecBlockSlots& b);
causal_lm::BlockParams block_params(const CanaryQwenHParams& hp);
// The decoder for the shared graph builders.
lm_graph::Lm lm_of(const CanaryQwenWeights& w, const CanaryQwenHParams& hp);

PrefillGraph build_prefill_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                 const causal_lm::KvCache& cache, int32_t T_prompt, int32_t T_audio, int32_t prefix_len,
                                 int32_t suffix_len, const PrefillOptions& options);

StepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                           const causal_lm::KvCache& cache, int32_t max_n_kv, bool flash);

PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                const CanaryQwenHParams& hp, const causal_lm::KvCache& cache,
                                                int32_t T, int32_t A, int32_t B, bool flash);

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t n_kv, int32_t B, bool flash);

} // namespace orvel::canary_qwen
