// Granite Speech's decoder graphs: the prompt pass that puts the projector's
// rows in place of the audio placeholders and fills the KV cache, the
// one-token step with the argmax taken in the graph, and their twins over
// several prompts at once against a batched cache. The Granite scalars: the
// embeddings times embedding_multiplier, attention scaled by
// attention_multiplier, both residual branches times residual_multiplier,
// the logits divided by logits_scaling.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml.h"
#include "layers/causal_lm.h"
#include "layers/lm_graph.h"
#include "models/granite/hparams.h"
#include "models/granite/weights.h"

namespace orvel::granite {

struct PrefillGraph {
    ggml_tensor* input_ids = nullptr;      // I32 [T]
    ggml_tensor* audio_features = nullptr; // F32 [E, n_audio]
    ggml_tensor* positions = nullptr;      // I32 [T]
    ggml_tensor* attn_mask = nullptr;      // F16 [T, T]
    ggml_tensor* logits = nullptr;         // F32 [V]: the last prompt row's
    ggml_tensor* tok_emb = nullptr;
    ggml_tensor* injected = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* block_mid_out = nullptr;
    ggml_tensor* block_last_out = nullptr;
    ggml_tensor* out_before_head = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
    int32_t n_audio = 0;
    int32_t n_prefix = 0;
    int32_t n_suffix = 0;
};

using StepGraph = lm_graph::StepGraph;

using PrefillGraphBatched = lm_graph::PrefillGraphBatched;

using StepGraphBatched = lm_graph::StepGraphBatched;

causal_lm::BlockView block_view(const GraniteDecBlock& b);
causal_lm::BlockParams block_params(const GraniteHParams& hp);
// The decoder for the shared graph builders.
lm_graph::Lm lm_of(const GraniteWeights& w, const GraniteHParams& hp);

PrefillGraph build_prefill_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                 const causal_lm::KvCache& cache, int32_t T, int32_t n_audio, int32_t n_prefix,
                                 int32_t n_suffix, bool flash);

StepGraph build_step_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                           const causal_lm::KvCache& cache, int32_t max_n_kv, bool flash);

PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                                const causal_lm::KvCache& cache, int32_t T, int32_t n_audio_max,
                                                int32_t B, bool flash);

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t max_n_kv, int32_t B, bool flash);

} // namespace orvel::granite
