// Fun-ASR-Nano's decoder graphs: the prompt pass that splices the adaptor's
// rows over the audio placeholders and fills the KV cache, the one-token step
// with the argmax taken in the graph, and their twins over several prompts
// at once against a batched cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml.h"
#include "layers/causal_lm.h"
#include "layers/lm_graph.h"
#include "models/funasr_nano/hparams.h"
#include "models/funasr_nano/weights.h"

namespace orvel::funasr_nano {

struct PrefillGraph {
    ggml_tensor* input_ids = nullptr; // I32 [T_prompt], "dec.input_ids"
    ggml_tensor* audio_in = nullptr;  // F32 [hidden, T_audio], "dec.audio_in"; null without audio
    ggml_tensor* positions = nullptr; // I32 [T_prompt]
    ggml_tensor* attn_mask = nullptr; // F16 [T_prompt, T_prompt]
    ggml_tensor* logits = nullptr;    // F32 [vocab]: the last prompt row's
    ggml_tensor* tok_emb = nullptr;
    ggml_tensor* with_audio = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* block_last_out = nullptr; // null with a single layer
    ggml_tensor* out_before_head = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T_prompt = 0;
    int32_t T_audio = 0;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
};

using StepGraph = lm_graph::StepGraph;

using PrefillGraphBatched = lm_graph::PrefillGraphBatched;

using StepGraphBatched = lm_graph::StepGraphBatched;

// Compute-context bytes of the prompt and step graphs (metadata only).
size_t prefill_ctx_bytes();
size_t step_ctx_bytes();

causal_lm::BlockParams block_params(const FunAsrNanoHParams& hp);
// The decoder for the shared graph builders.
lm_graph::Lm lm_of(const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp);

PrefillGraph build_prefill_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 const causal_lm::KvCache& cache, int T_prompt, int T_audio, int prefix_len,
                                 int suffix_len, bool flash, bool keep_last_only);

StepGraph build_step_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                           const causal_lm::KvCache& cache, int n_kv, bool flash);

PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                const FunAsrNanoHParams& hp, const causal_lm::KvCache& cache,
                                                int T_max, int T_audio_max, int B, bool flash);

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                          const causal_lm::KvCache& cache, int n_kv, int B, bool flash);

} // namespace orvel::funasr_nano
