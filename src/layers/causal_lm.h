// The decoder layer of the decoder-only language models that the audio-LLM
// families run after their audio encoders, with its KV cache, the load-time
// packing of each layer's FFN gate and up projections into one weight, and the
// host loop of greedy lock-step decoding over a batched cache.
//
// A layer: RMSNorm, Q/K/V projections, optional per-head Q/K RMSNorm, NeoX
// RoPE, grouped-query attention over the cache, output projection and
// residual; RMSNorm (times an optional per-channel scale), one packed gate/up
// product, SwiGLU, down projection and residual.
//
// Builders only add nodes to the caller's graph and return the layer output,
// or null after a logged error; nothing is computed here. Shapes are ggml's,
// fastest dimension first: a layer's input and output are [hidden, n] (or
// [hidden, n, B] for several sequences).
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "orvel.h"

struct orvel_session;

namespace orvel::causal_lm {

// K and V of every layer, each one flat tensor of the cache type (F32 or F16)
// in a buffer of its own. Rows are n_head_kv * head_dim wide (one position's
// keys or values, head by head). A single cache holds one slot of n_ctx rows
// per layer; a batched one holds, per layer, the n_ctx rows of sequence 0,
// then those of sequence 1, and so on. A cache is ready when `k` is set.
struct KvCache {
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;  // positions per sequence and layer slot
    int32_t n_past = 0; // the families' own position counters
    int32_t n_past_aux = 0;
    int32_t n_batch = 1; // sequences

    // Releases the buffer and the context; n_ctx and n_batch stay.
    void free();
};

// Allocates a zeroed cache of n_layer slots of n_ctx rows on the backend,
// tensors "kv_self_k" / "kv_self_v". Whatever the record held is released
// first. kv_type is GGML_TYPE_F32 or GGML_TYPE_F16. On failure the record is
// left empty (no tensors, context or buffer) and false is returned.
bool kv_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
             int32_t n_layer, ggml_type kv_type);
// The same with n_batch sequences per layer slot ("kv_self_k_batched", ...);
// n_batch <= 1 is kv_init.
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
                     int32_t n_layer, int32_t n_batch, ggml_type kv_type);

// One layer's weights; linear weights are [in, out]. "opt" handles may be null.
struct BlockView {
    ggml_tensor* attn_norm = nullptr; // [hidden]
    ggml_tensor* ffn_norm = nullptr;  // [hidden]
    ggml_tensor* wq = nullptr;        // [hidden, n_head * head_dim]
    ggml_tensor* wk = nullptr;        // [hidden, n_head_kv * head_dim]
    ggml_tensor* wv = nullptr;        // [hidden, n_head_kv * head_dim]
    ggml_tensor* wo = nullptr;        // [n_head * head_dim, hidden]
    ggml_tensor* q_norm = nullptr;    // opt, [head_dim]
    ggml_tensor* k_norm = nullptr;    // opt, [head_dim]
    ggml_tensor* gate_up = nullptr;   // [hidden, 2 * intermediate], gate half first
    ggml_tensor* down = nullptr;      // [intermediate, hidden]
    ggml_tensor* ffn_scale = nullptr; // opt, [hidden], multiplies the normalised FFN input
};

struct BlockParams {
    int32_t n_head = 0;
    int32_t n_head_kv = 0;
    int32_t head_dim = 0;
    int32_t n_ctx_orig = 0; // RoPE's base context length
    float rms_eps = 1e-6f;
    float rope_theta = 10000.0f; // RoPE frequency base
    // The attention's softmax scale; 0 means 1 / sqrt(head_dim).
    float attn_scale = 0.0f;
    // Both residual branches (attention and FFN) are multiplied by this
    // before they are added.
    float residual_scale = 1.0f;
    // A prompt's products (kPackedMinCols columns and more) run on the
    // packed product where it takes their weights: set only when the decoder
    // runs on the CPU backend alone.
    bool host_products = false;
};

// Fewer columns than this stay on ggml's product (or the step product):
// the packed product widens and packs every weight panel once whatever the
// column count, which a few columns do not repay (a vocabulary head over
// eight rows ran three times slower than on ggml's product).
constexpr int64_t kPackedMinCols = 32;

// w·x, shaped as ggml_mul_mat's, for a decoder's weights: kPackedMinCols
// columns and more on the packed F32 or int8 product (F16 weights keep
// ggml's F16 product, faster there at eight threads) when `host` is set,
// w sits in host memory and host_gemm takes the operands (x's columns
// contiguous); else host_matvec::mul_mat_step (a step's few columns on the
// step product, others on ggml's, F16 accumulating in F32).
ggml_tensor* project(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, bool host);
// residual + scale * project(w, x), residual shaped like the product; the
// packed product adds it as it stores its sums, and a step's product in its
// node (the product times the factor rounded first, then the residual added).
ggml_tensor* project_residual(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, float scale, ggml_tensor* residual,
                              bool host);

// Options of block_prefill. Layer il's rows start at row
// (slot_base + slot_stride * il) * n_ctx of the cache.
struct BlockOpts {
    bool flash = false;
    bool last_row_only = false; // return [hidden, 1]: the last token's column only
    int32_t slot_base = 0;
    int32_t slot_stride = 1;
};

// The five ways a family runs a layer. `positions` are I32 token positions for
// RoPE; `mask` is the additive mask over the attended cache rows (F16 for
// flash attention); `rows` are the cache rows to write within the sequence's
// part of the slot, I64 (or I32) as ggml_set_rows takes them. Every graph
// reads the cache only after this layer's writes to it, which are expanded
// into `gf` first.
//
// A prompt of n tokens: K/V copied into the first n rows of its slot,
// attention over those rows. [hidden, n], or [hidden, 1] with last_row_only.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                           const BlockParams& params, const KvCache& cache, int32_t il, int32_t n, ggml_tensor* mask,
                           ggml_tensor* positions, const BlockOpts& opts);
// One new token written at `row` of slot il, attention over the slot's first n_kv rows.
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                        const BlockParams& params, const KvCache& cache, int32_t il, int32_t n_kv, ggml_tensor* mask,
                        ggml_tensor* positions, ggml_tensor* row, bool flash);
// n new tokens at `rows`, attention over the slot's first n_kv rows. [hidden, n].
ggml_tensor* block_step_n(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                          const BlockParams& params, const KvCache& cache, int32_t il, int32_t n, int32_t n_kv,
                          ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool flash);
// One new token in each of B sequences of a batched cache: x [hidden, B],
// B positions and B rows, mask [n_kv, 1, 1, B]. [hidden, B]. Flash only.
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                                const BlockParams& params, const KvCache& cache, int32_t il, int32_t n_kv, int32_t B,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool flash);
// The prompts of B sequences of a batched cache: x [hidden, n, B], positions
// [n] shared by all sequences (or [n * B], one per token), rows [n, B] (or
// [n] shared), mask [n, n, 1, B]; attention over each sequence's first n
// rows. [hidden, n, B]. Flash only.
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                                   const BlockParams& params, const KvCache& cache, int32_t il, int32_t n, int32_t B,
                                   ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool flash);

// One layer's separate FFN projections and where its packed tensor goes.
struct GateUpEntry {
    ggml_tensor* gate = nullptr; // [hidden, intermediate]
    ggml_tensor* up = nullptr;   // [hidden, intermediate], the gate's type
    ggml_tensor** out = nullptr;
};

// Owner of the packed tensors.
struct PackedGateUpHandles {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;

    void free();
};

// For every entry, a [hidden, 2 * intermediate] tensor of the gate's type
// holding the gate's rows then the up's, in one weights buffer on `backend`,
// stored through entry.out. `tag` prefixes the messages. On failure the
// handles keep what was created (release it with free()).
bool pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate, const std::vector<GateUpEntry>& entries,
                  PackedGateUpHandles& handles, const char* tag);

// The tensors of a family's batched step graph, allocated before the loop.
struct StepBatchedIO {
    ggml_tensor* tok = nullptr;    // I32 [B], input
    ggml_tensor* pos = nullptr;    // I32 [B], input
    ggml_tensor* pos64 = nullptr;  // I64 [B], input: the cache row (= position)
    ggml_tensor* mask = nullptr;   // F16, B rows of n_ctx entries, input
    ggml_tensor* argmax = nullptr; // I32 [B], output
    ggml_cgraph* graph = nullptr;
};

struct StepBatchedState {
    std::vector<uint8_t> active;          // 0: the sequence is not decoded
    std::vector<int32_t> first_tokens;    // the token each prefill produced
    std::vector<int32_t> start_positions; // where that token is fed (the prompt length)
    bool poll_abort = true;               // ask the session's abort callback before every step
};

struct StepLoopStats {
    int32_t steps = 0; // graph computations
    int64_t elapsed_us = 0;
};

// Greedy lock-step decoding of B prefilled sequences. Each step feeds every
// sequence its last token at its position (done ones keep feeding theirs),
// computes the graph once, and appends each running sequence's argmax to
// out[i], eos included. A sequence runs while its last token is not eos, its
// next position is below n_ctx and out[i] holds fewer than max_new tokens
// (the count includes what the caller put there). 0, 1 (bad arguments),
// 4 (bad step record or failed computation) or 13 (aborted; tokens so far
// stay in out). Stats and truncated flags (active and last token not eos)
// are written only on success.
orvel_status run_batched_step_loop(orvel_session* session, ggml_backend_sched_t sched, const StepBatchedIO& io,
                                   int32_t B, int32_t n_ctx, int32_t eos, int32_t max_new,
                                   const StepBatchedState& state, std::vector<std::vector<int32_t>>& out,
                                   StepLoopStats* stats = nullptr, std::vector<uint8_t>* truncated = nullptr);

} // namespace orvel::causal_lm
