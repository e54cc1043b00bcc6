// Self-attention confined to fixed blocks of frames, with Shaw-style relative
// position embeddings looked up per (query, key) pair inside a block: the
// attention sub-layer of the Granite Speech conformer encoders, its layer norm
// and output projection included, and their convolution module.
//
// On ggml's CPU backend (`host`) the sub-layer runs on the host kernels: the
// norm as one node, the projections in the packed product (the residual added
// as the output projection stores its sums), and each block's attention in
// the host attention operator, the blocks taken as its batch items and the
// position scores made in the operator from the table's rows. Elsewhere the
// plain graph computes the same within float rounding.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace orvel::granite_conformer {

struct ShawAttnWeights {
    ggml_tensor* norm_w = nullptr;
    ggml_tensor* norm_b = nullptr;      // opt
    ggml_tensor* q_w = nullptr;         // [d_model, inner], no bias
    ggml_tensor* kv_w = nullptr;        // [d_model, 2 inner], keys first, no bias
    ggml_tensor* rel_pos_emb = nullptr; // [head_dim, n_distances]
    ggml_tensor* out_w = nullptr;       // [inner, d_model]
    ggml_tensor* out_b = nullptr;       // opt
};

// x [d_model, T_enc, B] -> [d_model, T_enc, B], or null after a logged error.
// The frames, padded to T_pad = n_blocks * context_size with zero_pad
// ([d_model, T_pad - T_enc, B], F32; needed only when T_pad > T_enc) after the
// norm, attend within their own block only. dist_idx (I32, context_size^2,
// index query * context_size + key) picks each pair's row of rel_pos_emb; its
// values must lie inside the table (ggml aborts otherwise). block_mask (F32,
// [context_size, context_size] per block and batch item, key fastest) is
// added to the scores; its entries are 0 or -inf. A query row whose keys are
// all masked gives zeros. inner = n_heads * head_dim. With `residual` (shaped
// like x) the result is residual + attention. The host form reads dist_idx
// as a function of query - key alone, as attention_distances makes it, and
// for a lone item (B = 1) runs its short last block as a block of its real
// frames: no product or operator then reads zero_pad, which the graph leaves
// out (see granite_conformer::read_by).
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* dist_idx,
                             ggml_tensor* block_mask, const ShawAttnWeights& weights, int32_t n_heads,
                             int32_t head_dim, int32_t context_size, int32_t n_blocks, int32_t T_enc, float eps,
                             ggml_tensor* residual = nullptr, bool host = false);

struct ConvModuleWeights {
    ggml_tensor* norm_w = nullptr;
    ggml_tensor* norm_b = nullptr;   // opt
    ggml_tensor* pw1_w = nullptr;    // [1, d_model, 2 X]: GLU's value half first, then its gate
    ggml_tensor* pw1_b = nullptr;    // opt
    ggml_tensor* dw_w = nullptr;     // [K, 1, X], K odd, no bias
    ggml_tensor* bn_scale = nullptr; // the batch norm folded at load, [X]
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* pw2_w = nullptr;    // [1, X, d_model]
    ggml_tensor* pw2_b = nullptr;    // opt
};

// The convolution module of x [d_model, T] (layer norm eps 1e-5, pointwise,
// GLU, depthwise over time with (K - 1) / 2 zero frames each side, folded
// batch norm, SiLU, pointwise), plus `residual` when given; X is the inner
// width pw1_w makes. The caller's weights are checked at load.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const ConvModuleWeights& weights, int32_t kernel_size,
                         ggml_tensor* residual = nullptr, bool host = false);

// The host side of the Granite Speech encoders.

// Rows of two stacked frames from mel-major features (n_mels rows `stride`
// floats apart, n_frames used): row i holds frame 2i's bins, then frame
// 2i + 1's. An odd last frame is dropped; *rows receives n_frames / 2.
std::vector<float> stack_frame_pairs(const float* mel, int32_t n_mels, int64_t stride, int32_t n_frames,
                                     int32_t* rows);

// dist_idx for shaw_block_attn: entry query * C + key = max_pos_emb + query -
// key, the row of a table of 2 * max_pos_emb + 1 rows. Empty for C < 1.
std::vector<int32_t> attention_distances(int32_t context_size, int32_t max_pos_emb);

// One block's C x C mask (key fastest) when only its first `real` frames
// exist: -inf for keys at or past `real`, else 0; all zeros when real <= 0
// or real >= C. Empty for C < 1.
std::vector<float> last_block_mask(int32_t context_size, int32_t real);

} // namespace orvel::granite_conformer
