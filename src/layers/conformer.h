// FastConformer graph builders shared by the conformer families: the encoder
// block (half-step feed-forwards, relative-position attention, convolution
// module, output norm), its pieces, and the convolutional subsampling front.
//
// Builders only add nodes to the caller's ggml context and return the result
// (null on failure); nothing is computed here. Shapes are ggml's, fastest
// dimension first; block activations are [d_model, T, B].
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace orvel::conformer {

// One block's weights. Linear weights are [in, out]; "opt" handles may be null.
struct BlockView {
    // half-step feed-forward before attention
    ggml_tensor* ff1_norm_w = nullptr;
    ggml_tensor* ff1_norm_b = nullptr; // opt
    ggml_tensor* ff1_linear1_w = nullptr;
    ggml_tensor* ff1_linear1_b = nullptr; // opt
    ggml_tensor* ff1_linear2_w = nullptr;
    ggml_tensor* ff1_linear2_b = nullptr; // opt
    // relative-position self-attention
    ggml_tensor* attn_norm_w = nullptr;
    ggml_tensor* attn_norm_b = nullptr; // opt
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr; // opt
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr; // opt
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr; // opt
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr; // opt
    ggml_tensor* linear_pos_w = nullptr; // no bias
    ggml_tensor* pos_bias_u = nullptr;   // [d_head, n_heads]
    ggml_tensor* pos_bias_v = nullptr;   // [d_head, n_heads]
    // convolution module
    ggml_tensor* conv_norm_w = nullptr;
    ggml_tensor* conv_norm_b = nullptr; // opt
    ggml_tensor* pw1_w = nullptr;       // [1, d_model, 2*d_model]
    ggml_tensor* pw1_b = nullptr;       // opt
    ggml_tensor* dw_w = nullptr;        // [kernel, 1, d_model]
    ggml_tensor* dw_b = nullptr;        // opt
    ggml_tensor* pw2_w = nullptr;       // [1, d_model, d_model]
    ggml_tensor* pw2_b = nullptr;       // opt
    ggml_tensor* bn_scale = nullptr;    // batch norm folded at load time, [d_model]
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* conv_ln_w = nullptr; // instead of the batch norm when conv_norm_is_ln
    ggml_tensor* conv_ln_b = nullptr; // opt
    // half-step feed-forward after the convolution
    ggml_tensor* ff2_norm_w = nullptr;
    ggml_tensor* ff2_norm_b = nullptr; // opt
    ggml_tensor* ff2_linear1_w = nullptr;
    ggml_tensor* ff2_linear1_b = nullptr; // opt
    ggml_tensor* ff2_linear2_w = nullptr;
    ggml_tensor* ff2_linear2_b = nullptr; // opt
    // output norm
    ggml_tensor* out_norm_w = nullptr;
    ggml_tensor* out_norm_b = nullptr; // opt
};

// kv_cast_type value that picks F16 for non-F32 key weights and no cast otherwise.
constexpr int32_t kKvCastAuto = 42;

struct BlockParams {
    int32_t d_model = 0;
    int32_t n_heads = 0; // d_head = d_model / n_heads
    int32_t conv_kernel = 0;
    // Type keys and values are cast to before flash attention; 0 (F32) casts nothing.
    int32_t kv_cast_type = kKvCastAuto;
    bool flash = false;
    // With host_products, the attention as the host's one F32 operator even
    // without `flash`; where it does not take a shape, the softmax form (not
    // ggml's flash kernel, which casts keys and values).
    bool host_attention = false;
    bool direct_pw = false;
    bool direct_dw = false;
    bool host_kernels = false; // see ConvPolicy
    bool host_products = false; // see ConvPolicy
    // Limited attention context in frames; a negative value in either is unlimited.
    int32_t att_context_left = -1;
    int32_t att_context_right = -1;
    // 1: chunked attention (att_chunk_mask added, limited-context rule off).
    int32_t att_mask_mode = 0;
    ggml_tensor* att_chunk_mask = nullptr; // additive, [T_kv, T_q]
    // Instead of att_chunk_mask (square attention, mode 1): query frame i
    // sees the keys of its chunk of att_chunk_frames frames and of the
    // att_chunk_left chunks before it (every earlier one when negative).
    // The rule is made in the graph per block of rows, so no [T, T] mask
    // grows with the square of the length.
    int32_t att_chunk_frames = 0;
    int32_t att_chunk_left = -1;
    ggml_tensor* att_pad_mask = nullptr;   // additive, e.g. [T_kv, 1, 1, B], 0 valid / -inf padded
    // Depthwise padding; either negative means (conv_kernel - 1) / 2 on both sides.
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    ggml_tensor* conv_pad_mask = nullptr; // multiplicative, [T, 1, B]
    bool conv_norm_is_ln = false;
    // Streaming caches.
    ggml_tensor* channel_cache_in = nullptr;  // normalised attention inputs, [d_model, T_cache]
    ggml_tensor* channel_cache_out = nullptr;
    ggml_tensor* conv_cache_in = nullptr;     // frames entering the depthwise conv, [L, d_model, B]
    ggml_tensor* conv_cache_out = nullptr;
    ggml_tensor* k_cache_in = nullptr;        // projected keys / values, [d_model, T_cache]
    ggml_tensor* v_cache_in = nullptr;
    ggml_tensor* k_cache_out = nullptr;
    ggml_tensor* v_cache_out = nullptr;
    // Ready position projections [d_head, P, n_heads, 1]; linear_pos_w is then skipped.
    ggml_tensor* pos_override = nullptr;
    // Graph into which the copies to the output caches are expanded.
    ggml_cgraph* cache_graph = nullptr;
    // With rows_count > 0 the block gives only its output rows [rows_first,
    // rows_first + rows_count), [d_model, rows_count, B]. Keys, values and
    // the first feed-forward still see every row; the queries, the
    // convolution module (the rows plus the depthwise kernel's reach) and
    // what follows are computed for the rows that need them. Each row equals
    // the full block's where every product of the trimmed block takes the
    // same kernel as the full one's (the packed product at as many columns
    // as it takes, see host_gemm::takes).
    int64_t rows_first = 0;
    int64_t rows_count = 0;
    // Outside the host attention's one operator, long inputs compute their
    // attention in blocks of query rows (a table per block, not one
    // [T_kv, T_q, heads] table), so memory grows linearly with the length.
    // The graph and its context must then be sized with row_block_nodes and
    // row_block_ctx_bytes; without it one table is made, whatever its size.
    bool row_blocks = false;
};

// Graph nodes (and tensors) the row-blocked attention of n_layers square
// blocks may add over T frames in a batch of B; 0 where one table fits.
int64_t row_block_nodes(int64_t T, int64_t n_heads, int64_t B, int64_t n_layers);
// Graph context bytes that many more nodes need (tensor records, graph slots).
size_t row_block_ctx_bytes(int64_t nodes);

namespace testing {
// Score floats one attention table may hold before the queries go in row
// blocks (0 restores the default); returns the previous value. Process-wide;
// tests only, set between graphs.
int64_t set_row_block_floats(int64_t n);
// First-stage floats the pre-encoder holds before it goes in pieces (0
// restores the default); returns the previous value. As above.
int64_t set_pre_encode_piece_floats(int64_t n);
} // namespace testing

// Receives the block's running output after each stage ("after_ff1",
// "after_attn", "after_conv", "after_ff2", "out").
struct BlockObserver {
    void (*fn)(void* user, const char* stage, ggml_tensor* t) = nullptr;
    void* user = nullptr;
};

struct ConvPolicy {
    bool direct_pw = false;
    bool direct_dw = false;
    bool direct_dw_pre_encode = false;
    bool causal = false;
    // ggml's CPU backend: element-wise steps it would run on one thread use
    // the multi-threaded operators of host_ops.
    bool host_kernels = false;
    // Matrix products in host_gemm's packed product. Only where the CPU
    // backend is the plan's only one: with an accel backend beside it the
    // products are that backend's.
    bool host_products = false;
};

// Subsampling weights, numbered after the module list of the model files.
struct PreEncodeView {
    ggml_tensor* conv0_w = nullptr; // [3, 3, 1, C] full convolution
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv2_w = nullptr; // [3, 3, 1, C] depthwise
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv3_w = nullptr; // [1, 1, C, C] pointwise
    ggml_tensor* conv3_b = nullptr;
    ggml_tensor* conv5_w = nullptr;
    ggml_tensor* conv5_b = nullptr;
    ggml_tensor* conv6_w = nullptr;
    ggml_tensor* conv6_b = nullptr;
    ggml_tensor* out_w = nullptr; // [F'*C, d_model]
    ggml_tensor* out_b = nullptr;
};

// Valid-frame masks of the three stride-2 stages, created by build_pre_encode
// as graph inputs [1, T_k, 1, B] F32; the caller uploads 1 / 0 after allocation.
struct PreEncodeValidMasks {
    ggml_tensor* s1 = nullptr;
    ggml_tensor* s2 = nullptr;
    ggml_tensor* s3 = nullptr;
};

ggml_tensor* macaron_ff_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                 ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2,
                                 bool host = false);

// x [P, T_q, H, B] -> [P, T_q, H, B]; out(i, j) = x(i, (T_q - 1) - i + j).
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* x);


// True when `on_var` is set; else `def` unless `off_var` is set.
bool resolve_conv_direct(const char* on_var, const char* off_var, bool def);
// Pointwise convolutions as plain matrix products unless told otherwise or on Vulkan.
bool detect_direct_pw(const char* backend_name);

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params);
// residual + scale * conv_module(x), residual shaped like x; on the host
// kernels the add rides on the second pointwise product's store.
ggml_tensor* conv_module_residual(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params,
                                  ggml_tensor* residual, float scale = 1.0f);

// Square (q_src null or kv_src), rectangular (q_src differs) or given keys and
// values (k_full and v_full). Null when the position table does not fit.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* kv_src, ggml_tensor* pos_emb, const BlockView& view,
                          const BlockParams& params, ggml_tensor* q_src = nullptr, ggml_tensor* k_full = nullptr,
                          ggml_tensor* v_full = nullptr);

ggml_tensor* build_conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const BlockView& view,
                                   const BlockParams& params, const BlockObserver* observer = nullptr);

// features [T, F, 1, B] -> [d_model, T', B]; names "<prefix>.<step>" when a prefix is given.
ggml_tensor* build_pre_encode(ggml_context* ctx, const PreEncodeView& view, ggml_tensor* features,
                              const ConvPolicy& policy, const char* name_prefix = nullptr,
                              const char* family_tag = nullptr, PreEncodeValidMasks* masks = nullptr);

// The sinusoidal relative-position table [n_pos][d] the blocks take: row i
// is position centre - i, sin(p * inv_freq[k]) in column 2k and the cosine in
// 2k + 1 (a last odd column stays 0), inv_freq[k] = 10000^(-2k / d).
void fill_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int64_t n_pos,
                    int64_t centre);
// build_pre_encode for one utterance (no valid masks) that, past a bounded
// first-stage size, goes over the features in pieces of output frames and
// joins them, so its memory stays bounded at any length; each frame as the
// whole form gives it. Causal stages and batches keep the whole form.
ggml_tensor* build_pre_encode_pieces(ggml_context* ctx, const PreEncodeView& view, ggml_tensor* features,
                                     const ConvPolicy& policy, const char* name_prefix = nullptr,
                                     const char* family_tag = nullptr);
// Graph nodes (and tensors) the pieces add over n_mel_frames; 0 for one piece.
int64_t pre_encode_piece_nodes(int64_t n_mel_frames, int64_t n_mels, int64_t channels);

} // namespace orvel::conformer
