// Whisper's computation graphs: the encoder, the cache-free decoder used for
// language detection, the cross-attention K/V precompute, the cached decoder
// for prompts and steps, the static one-token step graph, and their batched
// twins. Builders only add nodes to the caller's context; the caller
// allocates the graph on the session's scheduler and uploads the inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "models/whisper/hparams.h"
#include "models/whisper/model.h"
#include "models/whisper/weights.h"

namespace orvel::whisper {

// Node capacities of the graphs and the metadata contexts their callers
// reserve; each holds a model of kMaxLayers layers.
constexpr size_t kEncoderNodes = 8192;
constexpr size_t kPrefillNodes = 8192;
constexpr size_t kCrossKvNodes = 4096;
constexpr size_t kDecoderKvNodes = 8192;
constexpr size_t kStepNodes = 8192;
constexpr size_t kCrossKvBatchedNodes = 8192;
constexpr size_t kStepBatchedNodes = 16384;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kEncoderCtxBytes = 8 * kMiB;
constexpr size_t kPrefillCtxBytes = 16 * kMiB;
constexpr size_t kCrossKvCtxBytes = 8 * kMiB;
constexpr size_t kPromptCtxBytes = 16 * kMiB;
constexpr size_t kStepRebuildCtxBytes = 4 * kMiB;
constexpr size_t kStepCtxBytes = 8 * kMiB;
constexpr size_t kCrossKvBatchedCtxBytes = 16 * kMiB;
constexpr size_t kStepBatchedCtxBytes = 32 * kMiB;

struct WhisperEncoderGraph {
    ggml_tensor* input = nullptr;  // "enc.mel.in" F32 [n_mels, n_frames], one mel vector per frame
    ggml_tensor* output = nullptr; // "enc.final" [d, T_enc]
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* conv2_out = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_out = nullptr;
    ggml_tensor* first_block_out = nullptr;
    ggml_tensor* last_block_out = nullptr;
    ggml_tensor* final = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_cgraph* graph = nullptr;
};

struct WhisperDecoderGraph {
    ggml_tensor* token_ids = nullptr;
    ggml_tensor* pos_ids = nullptr;     // cached decoder only
    ggml_tensor* encoder_out = nullptr; // cache-free decoder and cross K/V
    ggml_tensor* causal_mask = nullptr;
    ggml_tensor* cross_mask = nullptr;
    ggml_tensor* output = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_sum = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct WhisperStepGraph {
    ggml_tensor* token_id = nullptr; // [1], or "step.token_ids" [n_batch]
    ggml_tensor* pos_id = nullptr;   // [1], or "step.pos_ids" [n_batch]
    ggml_tensor* kv_idx = nullptr;   // I64, the cache row each sequence writes
    ggml_tensor* mask = nullptr;     // F16 self-attention mask
    ggml_tensor* cross_mask = nullptr;
    ggml_tensor* output = nullptr; // raw logits
    int32_t max_n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph* graph = nullptr;
};

WhisperEncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        int n_mel_frames, bool flash);

WhisperDecoderGraph build_decoder_prefill_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                                int seq_len, int n_enc, bool flash);

WhisperDecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         const WhisperKvCache& kv, ggml_tensor* encoder_out, int n_enc);

// pad < 2 attends exactly n_past + n_tokens positions; otherwise that many
// rounded up to a multiple of pad (at least pad, at most the cache's n_ctx).
WhisperDecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                           const WhisperKvCache& kv, int n_tokens, int n_past, int n_enc, int pad,
                                           bool raw_logits, bool flash);

WhisperStepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const WhisperKvCache& kv, int max_n_kv, int n_enc, bool flash);

WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                                 const WhisperKvCache& kv, int n_enc, int n_batch);

WhisperStepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                          const WhisperKvCache& kv, int n_kv, int n_cross, int n_batch, bool flash);

// Shared pieces of the builders.
namespace graph_ops {
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// Attention of q [hd, n_q, H, B] over k, v [hd, n_k, H, B] (views allowed),
// with an optional F16 additive mask; the result is [d, n_q, B] contiguous.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale,
                    bool flash);
// [d, n, B] -> [hd, n, H, B].
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int64_t n_heads);
// An F32 mask input used as F16.
ggml_tensor* as_f16(ggml_context* ctx, ggml_tensor* mask);
ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b, ggml_tensor* fc1_w,
                 ggml_tensor* fc1_b, ggml_tensor* fc2_w, ggml_tensor* fc2_b);
ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                   int64_t ne3 = 1);
} // namespace graph_ops

} // namespace orvel::whisper
