// Fun-ASR-Nano's decoder graphs: the prompt pass that splices the adaptor's
// rows over the audio placeholders and fills the KV cache, the one-token step
// with the argmax taken in the graph, and their twins over several prompts
// at once against a batched cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml.h"
#include "layers/causal_lm.h"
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

struct StepGraph {
    ggml_tensor* input_id = nullptr; // I32 [1]
    ggml_tensor* position = nullptr; // I32 [1]
    ggml_tensor* kv_idx = nullptr;   // I64 [1]: the cache row the token's K/V go to
    ggml_tensor* mask = nullptr;     // F16 [n_kv, 1]
    ggml_tensor* argmax = nullptr;   // I32 [1]
    ggml_tensor* logits = nullptr;   // F32 [vocab]
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
};

struct PrefillGraphBatched {
    ggml_tensor* input_ids = nullptr; // I32 [T_max, B]
    ggml_tensor* audio = nullptr;     // F32 [hidden, T_max * B]: audio rows in place, zeros elsewhere
    ggml_tensor* text_mask = nullptr; // F32 [1, T_max * B]: 1 at text rows, 0 at audio rows
    ggml_tensor* positions = nullptr; // I32 [T_max], shared
    ggml_tensor* mask = nullptr;      // F16 [T_max, T_max], shared causal mask
    ggml_tensor* kv_idx = nullptr;    // I64 [T_max, B]
    ggml_tensor* last_idx = nullptr;  // I32 [1, B]: each prompt's last row
    ggml_tensor* logits = nullptr;    // F32 [vocab, B]
    ggml_tensor* argmax = nullptr;    // I32 [B]
    ggml_cgraph* graph = nullptr;
    int32_t T_max = 0;
    int32_t T_audio_max = 0;
    int32_t B = 0;
};

// Its tensors but the logits are the shared step loop's record.
struct StepGraphBatched {
    ggml_tensor* input_ids = nullptr; // I32 [B]
    ggml_tensor* positions = nullptr; // I32 [B]
    ggml_tensor* kv_idx = nullptr;    // I64 [1, B]
    ggml_tensor* mask = nullptr;      // F16 [n_kv, 1, 1, B]
    ggml_tensor* logits = nullptr;    // F32 [vocab, B]
    ggml_tensor* argmax = nullptr;    // I32 [B]
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
    int32_t B = 0;

    causal_lm::StepBatchedIO io() const { return {input_ids, positions, kv_idx, mask, argmax, graph}; }
};

// Compute-context bytes of the prompt and step graphs (metadata only).
size_t prefill_ctx_bytes();
size_t step_ctx_bytes();

causal_lm::BlockParams block_params(const FunAsrNanoHParams& hp);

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
