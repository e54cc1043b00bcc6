// Voxtral Realtime's decoder: the delay conditioning that scales every
// layer's FFN norm weight, and the graphs of the language model whose input
// at each position is the previous token's embedding plus that position's
// audio token: the prompt prefill, the one-token step, the multi-token
// verify step of draft-and-verify decoding, and the batched prefill and step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "layers/causal_lm.h"
#include "models/voxtral_realtime/hparams.h"
#include "models/voxtral_realtime/weights.h"
#include "orvel.h"

namespace orvel::voxtral_realtime {

class Session;
class Model;

constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;

struct PrefillGraph {
    ggml_tensor* input_ids = nullptr; // I32 [T]
    ggml_tensor* audio_in = nullptr;  // F32 [hidden, T]
    ggml_tensor* positions = nullptr; // I32 [T]
    ggml_tensor* attn_mask = nullptr; // F16 [T, T]
    ggml_tensor* logits = nullptr;    // F32 [V] (last row) or [V, T] (every row)
    ggml_tensor* tok_emb = nullptr;
    ggml_tensor* audio_injected = nullptr;
    ggml_tensor* block_first = nullptr;
    ggml_tensor* block_mid = nullptr;
    ggml_tensor* block_last = nullptr; // null when it is the middle one
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_all = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
};

struct StepGraph {
    ggml_tensor* input_id = nullptr; // I32 [1]
    ggml_tensor* audio_in = nullptr; // F32 [hidden, 1]
    ggml_tensor* position = nullptr; // I32 [1]
    ggml_tensor* kv_idx = nullptr;   // I64 [1]
    ggml_tensor* mask = nullptr;     // F16 [n_kv, 1]
    ggml_tensor* argmax = nullptr;   // I32 [1]
    ggml_tensor* logits = nullptr;   // F32 [V]
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
};

struct VerifyGraph {
    ggml_tensor* input_ids = nullptr; // I32 [T_verify]
    ggml_tensor* audio_in = nullptr;  // F32 [hidden, T_verify]
    ggml_tensor* positions = nullptr; // I32 [T_verify]
    ggml_tensor* kv_idx = nullptr;    // I64 [T_verify]
    ggml_tensor* mask = nullptr;      // F16 [n_kv, T_verify]
    ggml_tensor* argmax = nullptr;    // I32 [T_verify]
    ggml_tensor* logits = nullptr;    // F32 [V, T_verify]
    ggml_cgraph* graph = nullptr;
    int32_t T_verify = 0;
    int32_t n_kv = 0;
};

struct PrefillGraphBatched {
    ggml_tensor* input_ids = nullptr;   // I32 [T_prompt, n_batch]
    ggml_tensor* audio_dense = nullptr; // F32 [hidden, T_prompt * n_batch]
    ggml_tensor* positions = nullptr;   // I32 [T_prompt], shared
    ggml_tensor* mask = nullptr;        // F16 [T_prompt, T_prompt], shared
    ggml_tensor* kv_idx = nullptr;      // I64 [T_prompt, n_batch]
    ggml_tensor* last_idx = nullptr;    // I32 [1, n_batch]
    ggml_tensor* argmax = nullptr;      // I32 [n_batch]
    ggml_tensor* logits = nullptr;      // F32 [V, n_batch]
    ggml_cgraph* graph = nullptr;
    int32_t T_prompt = 0;
    int32_t n_batch = 0;
};

struct StepGraphBatched {
    ggml_tensor* input_ids = nullptr; // I32 [n_batch]
    ggml_tensor* audio_in = nullptr;  // F32 [hidden, n_batch]
    ggml_tensor* position = nullptr;  // I32 [n_batch]
    ggml_tensor* kv_idx = nullptr;    // I64 [1, n_batch]
    ggml_tensor* mask = nullptr;      // F16 [n_kv, 1, 1, n_batch]
    ggml_tensor* argmax = nullptr;    // I32 [n_batch]
    ggml_tensor* logits = nullptr;    // F32 [V, n_batch]
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
    int32_t n_batch = 0;
};

// Bytes of tensor metadata a context needs for a graph of that many nodes.
size_t graph_ctx_bytes(size_t nodes);

// The sinusoidal time embedding of a delay: cos(delay * f_i) then
// sin(delay * f_i), zero-filled to `hidden`.
std::vector<float> time_embedding(int32_t delay, const std::vector<float>& inv_freq, int32_t hidden);

// Fills the session's "ada.scale_all" for `delay` unless it holds that
// delay's already. 0; 7 when a context or the graph cannot be allocated
// (logged); 4 for a scheduler, buffer or computation failure. A failure
// leaves no scales behind.
orvel_status compute_ada_scales(Session& session, const Model& model, int32_t delay);

causal_lm::BlockParams block_params(const HParams& hp);

PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                 const causal_lm::KvCache& cache, ggml_tensor* ada_scales, int32_t T, bool flash,
                                 bool logits_all);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
                           ggml_tensor* ada_scales, int32_t n_kv, bool flash);
VerifyGraph build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                               const causal_lm::KvCache& cache, ggml_tensor* ada_scales, int32_t T_verify,
                               int32_t n_kv, bool flash);
PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const causal_lm::KvCache& cache, ggml_tensor* ada_scales,
                                                int32_t T_prompt, int32_t n_batch, bool flash);
StepGraphBatched build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const causal_lm::KvCache& cache, ggml_tensor* ada_scales, int32_t n_kv,
                                          int32_t n_batch, bool flash);

} // namespace orvel::voxtral_realtime
