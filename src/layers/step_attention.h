// Attention of a decoder step's few query rows over its caches, for ggml's
// CPU backend as one operator: softmax(scale * q k^T + mask) v per head,
// the keys and values read once in their cache type (F16 or F32), every sum
// in F32. ggml's flash kernel, which the step graphs use otherwise, rounds
// the queries to F16 and keeps the running sum of the values in F16, and
// per key row spends more time than the row takes to read, so a step's
// cross-attention over a long encoder output ran far below the memory
// bandwidth.
//
// The work splits over ggml's compute threads by query row and group of
// heads; a group's heads read each chunk of cache rows together (a step's
// cross keys hold all heads side by side in a row, so the rows are streamed
// in order). The keys are cut into chunks of kKeyChunk; each chunk keeps per
// head its maximum score, sum of exponentials and value sums, combined in
// chunk order. A long cache's chunks are shared out among the threads too
// (one query row's few heads would leave most threads idle, or read short
// strided slices of each row), and a second node combines them. The chunks
// depend on the key count alone and each head of a chunk is computed by one
// thread in one fixed order, so results do not depend on the thread count,
// nor on keys masked past a cache's end. A chunk whose keys are all masked
// (-inf) for a task's heads is not read at all: a step graph built once
// spans its whole self-attention cache, most of it unwritten early on.
#pragma once

struct ggml_context;
struct ggml_tensor;

namespace orvel::step_attention {

// Widest head the operator takes.
constexpr long long kMaxHeadDim = 256;

// Keys per chunk.
constexpr long long kKeyChunk = 32;

// True when this processor runs the operator (AVX2 with FMA and F16C).
bool available();

// True when attend() takes these operands: the same as ggml_flash_attn_ext's
// (q [D, n_q, H, B] F32, k [D, n_kv, H_k, B_k] and v [DV, n_kv, H_k, B_k],
// F16 or F32 with contiguous rows, H a multiple of H_k and B of B_k, an
// optional F16 mask [n_kv, >= n_q, M2, M3] broadcast over heads and batch),
// the keys and values in memory of ggml's CPU buffer type (so a graph for
// another backend keeps its own kernel), and at most kMaxHeadDim wide.
bool takes(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* mask);

// ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0, 0)'s result, F32
// [DV, H, n_q, B]; a row whose every key is masked gives zeros. Null when
// takes() is false. For a long cache it is the second of two nodes (the
// chunks' records, then their combination).
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    float scale);

// attend() where it takes the operands, else ggml's flash kernel.
ggml_tensor* attend_or_flash(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                             float scale);

} // namespace orvel::step_attention
