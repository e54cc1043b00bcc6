/*
 * Graph-building helpers for normalization, convolution and attention, plus sizing of the contexts
 * and graphs that hold them. Convolutions are lowered to im2col and a matrix product where
 * possible, with half-precision products accumulated in F32. Functions with a host flag try the
 * host kernels first and fall back to plain ggml nodes when those do not accept the tensors.
 * Attention can be split into blocks of query rows, trading extra nodes for a smaller score table.
 */
#include "layers/graph.h"

#include <algorithm>
#include <vector>

#include "core/debug.h"
#include "layers/host_conv.h"
#include "layers/host_gemm.h"

namespace orvel::graph {

namespace {

// im2col holds the kernel's own type where the CPU kernels accept it.
ggml_type im2col_type(const ggml_tensor* kernel) {
    // Any other kernel type, quantized ones included, gets F32 columns.
    return kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
}

} // namespace

// F16 weights accumulate in F32: half-precision sums drift over d_model terms.
ggml_tensor* mul_mat_acc32(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    ggml_tensor* r = ggml_mul_mat(ctx, a, b);
    if (a->type == GGML_TYPE_F16 || b->type == GGML_TYPE_F16) ggml_prec_set_acc(r, GGML_PREC_F32);
    return r;
}

ggml_tensor* to_f32(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Null passes through, so a builder's result can be wrapped without a check.
ggml_tensor* named(ggml_tensor* t, const char* name) {
    if (t != nullptr && name != nullptr) ggml_set_name(t, name);
    return t;
}

ggml_tensor* dumped(ggml_tensor* t, const char* name) {
    debug::mark_tensor_for_dump(named(t, name));
    return t;
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool host) {
    if (host && host_conv::takes_norm(x, w, b)) return host_conv::layer_norm(ctx, x, w, b);
    // Normalizes over the first dimension; w and b are each optional.
    ggml_tensor* y = ggml_norm(ctx, x, 1e-5f);
    if (w != nullptr) y = ggml_mul(ctx, y, w);
    if (b != nullptr) y = ggml_add(ctx, y, b);
    return y;
}

ggml_tensor* conv_1d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                         int dilation) {
    // A kernel [K, Cin, Cout] becomes a matrix with one flattened filter of K * Cin values per
    // output channel. With K = 3, Cin = 80 and Cout = 512 that is [240, 512], and im2col yields
    // matching columns of 240 values for each output frame.
    const int64_t CK = kernel->ne[0] * kernel->ne[1];
    const int64_t Cout = kernel->ne[2];
    ggml_tensor* cols2 = ggml_im2col(ctx, kernel, x, stride, 0, padding, 0, dilation, 0, false, im2col_type(kernel));
    const int64_t Tout = cols2->ne[1], N = cols2->ne[2];
    ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, CK, Cout);
    if (N == 1) {
        // With the columns as first operand the product comes out as [Tout, Cout], which spares
        // the permute and copy that the batched path needs.
        ggml_tensor* r = mul_mat_acc32(ctx, ggml_reshape_2d(ctx, cols2, CK, Tout), k2); // [Tout, Cout]
        return ggml_reshape_3d(ctx, r, Tout, Cout, 1);
    }
    // Frames and batch items are merged into one dimension for a single product. The result has
    // channels first, so it is split again and permuted to [Tout, Cout, N]; the cont makes it
    // contiguous.
    ggml_tensor* r = mul_mat_acc32(ctx, k2, ggml_reshape_2d(ctx, cols2, CK, Tout * N)); // [Cout, Tout*N]
    r = ggml_reshape_3d(ctx, r, Cout, Tout, N);
    return ggml_cont(ctx, ggml_permute(ctx, r, 1, 0, 2, 3));
}

ggml_tensor* conv_1d_host(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                          int dilation, bool host) {
    if (!host || (kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16) || !ggml_is_contiguous(kernel))
        return conv_1d_f32(ctx, kernel, x, stride, padding, dilation);
    const int64_t CK = kernel->ne[0] * kernel->ne[1];
    const int64_t Cout = kernel->ne[2];
    // F32 columns even for an F16 kernel, unlike conv_1d_f32.
    ggml_tensor* cols2 = ggml_im2col(ctx, kernel, x, stride, 0, padding, 0, dilation, 0, false, GGML_TYPE_F32);
    const int64_t Tout = cols2->ne[1], N = cols2->ne[2];
    ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, CK, Cout);
    ggml_tensor* cols = ggml_reshape_2d(ctx, cols2, CK, Tout * N);
    // The fallback builds its own columns. Those made above are not reachable from its result,
    // though graph_size_for still counts them.
    if (!host_gemm::takes(k2, cols)) return conv_1d_f32(ctx, kernel, x, stride, padding, dilation);
    ggml_tensor* r = ggml_reshape_3d(ctx, host_gemm::mul_mat(ctx, k2, cols, true), Cout, Tout, N);
    return ggml_cont(ctx, ggml_permute(ctx, r, 1, 0, 2, 3)); // [Tout, Cout, N]
}

ggml_tensor* conv_2d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0, int p1,
                            int d0, int d1) {
    // Channels are folded into the batch dimension, so im2col treats each channel as a separate
    // one-channel image.
    ggml_tensor* k = ggml_reshape_4d(ctx, kernel, kernel->ne[0], kernel->ne[1], 1, kernel->ne[2] * kernel->ne[3]);
    ggml_tensor* in = ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, x->ne[2] * x->ne[3]);
    ggml_tensor* cols2 = ggml_im2col(ctx, k, in, s0, s1, p0, p1, d0, d1, true, im2col_type(kernel));
    ggml_tensor* b = ggml_reshape_4d(ctx, cols2, cols2->ne[0], cols2->ne[2] * cols2->ne[1], x->ne[2], x->ne[3]);
    // One flattened filter per channel: a 3x3 kernel over 32 channels becomes [9, 1, 32, 1]. The
    // product pairs filter and columns channel by channel and repeats the filters over the batch.
    k = ggml_reshape_4d(ctx, k, k->ne[0] * k->ne[1], k->ne[2], k->ne[3], 1);
    ggml_tensor* r = mul_mat_acc32(ctx, k, b);
    return ggml_reshape_4d(ctx, r, cols2->ne[1], cols2->ne[2], x->ne[2], x->ne[3]);
}

ggml_tensor* conv_1d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                            int dilation) {
    const int64_t T = x->ne[0], C = x->ne[1], N = x->ne[2];
    // Here the channels occupy im2col's batch dimension, which leaves no room for a real batch.
    // The product matches each channel's columns with its own filter.
    if (N < 2) {
        ggml_tensor* in = ggml_reshape_4d(ctx, x, T, 1, C, N);
        ggml_tensor* cols2 = ggml_im2col(ctx, kernel, in, stride, 0, padding, 0, dilation, 0, false,
                                         im2col_type(kernel));
        ggml_tensor* r = mul_mat_acc32(ctx, cols2, kernel); // [Tout, 1, C]
        return ggml_reshape_3d(ctx, r, r->ne[0], r->ne[2], 1);
    }
    // Batches take the direct kernel: im2col per item would cost a copy of K x the input.
    ggml_tensor* k = ggml_reshape_4d(ctx, to_f32(ctx, kernel), kernel->ne[0], 1, 1, C);
    // Time is the width of an image of height 1, hence stride 1 and padding 0 in the second
    // direction.
    ggml_tensor* in = ggml_reshape_4d(ctx, x, T, 1, C, N);
    ggml_tensor* r = ggml_conv_2d_dw_direct(ctx, k, in, stride, 1, padding, 0, dilation, 1);
    return ggml_reshape_3d(ctx, r, r->ne[0], C, N);
}

ggml_tensor* fused_batch_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
    const int64_t C = scale->ne[0];
    // Scale and shift become [1, C] so that they broadcast over time; x must have its channels in
    // the second dimension.
    ggml_tensor* y = ggml_mul(ctx, x, ggml_reshape_4d(ctx, scale, 1, C, 1, 1));
    return ggml_add(ctx, y, ggml_reshape_4d(ctx, shift, 1, C, 1, 1));
}

// The softmax runs separately for each query row, so computing rows in blocks and joining them
// gives the same attention as one full table. vt holds the values transposed, with T_k as the
// first dimension.
ggml_tensor* plain_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* vt, ggml_tensor* mask,
                             float scale, int64_t table_floats, int64_t max_blocks) {
    const int64_t Tq = q->ne[1], Tk = k->ne[1], h = q->ne[2], B = q->ne[3];
    // Query rows [r0, r0 + n) as (e, h, n, B).
    auto rows = [&](int64_t r0, int64_t n) {
        const bool whole = r0 == 0 && n == Tq;
        ggml_tensor* qr = whole ? q : ggml_view_4d(ctx, q, q->ne[0], n, h, B, q->nb[1], q->nb[2], q->nb[3],
                                                   static_cast<size_t>(r0) * q->nb[1]);
        ggml_tensor* s = ggml_mul_mat(ctx, k, qr); // (T_k, n, h, B)
        if (mask != nullptr) {
            // A mask with a single row broadcasts over the queries and must not be sliced; a full
            // one is cut to the same rows as q.
            ggml_tensor* m = whole || mask->ne[1] == 1
                                 ? mask
                                 : ggml_view_4d(ctx, mask, mask->ne[0], n, mask->ne[2], mask->ne[3], mask->nb[1],
                                                mask->nb[2], mask->nb[3], static_cast<size_t>(r0) * mask->nb[1]);
            // Added before the softmax applies its scale, so finite mask values are scaled too,
            // while 0 and negative infinity are unaffected by a positive scale.
            s = ggml_add(ctx, s, m);
        }
        ggml_tensor* p = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
        ggml_tensor* o = ggml_mul_mat(ctx, vt, p);            // (e, n, h, B)
        return ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)); // (e, h, n, B)
    };
    const int64_t row_floats = std::max<int64_t>(1, Tk * h * B);
    // Rows that fit in table_floats, but at least 16. With T_k = 1500, h = 8 and B = 1 a row takes
    // 12000 floats, so 1200000 floats allow 100 rows.
    int64_t block = std::max<int64_t>(16, table_floats / row_floats);
    // The limit on blocks overrides the table size: for Tq = 1500 and max_blocks = 8, the 100 rows
    // above rise to 188.
    block = std::max(block, (Tq + std::max<int64_t>(1, max_blocks) - 1) / std::max<int64_t>(1, max_blocks));
    if (block >= Tq) return rows(0, Tq);
    std::vector<ggml_tensor*> parts;
    for (int64_t r0 = 0; r0 < Tq; r0 += block) parts.push_back(rows(r0, std::min(block, Tq - r0)));
    // Joining neighbours in rounds keeps the row order and copies each row fewer times than
    // appending blocks one by one. Five parts become three, then two, then one, with an odd last
    // part carried over.
    while (parts.size() > 1) {
        std::vector<ggml_tensor*> next;
        for (size_t i = 0; i + 1 < parts.size(); i += 2) next.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 2));
        if (parts.size() % 2 == 1) next.push_back(parts.back());
        parts.swap(next);
    }
    return parts[0];
}

int64_t plain_attention_max_blocks(int64_t n_layers, int64_t spare_nodes) {
    // Spreads the spare nodes over the layers. Too few for one block per layer still gives 1,
    // meaning no split, and 64 is the upper limit.
    const int64_t per = std::max<int64_t>(1, n_layers) * kPlainAttentionBlockNodes;
    return std::clamp<int64_t>(spare_nodes / per, 1, 64);
}

size_t ctx_bytes(size_t nodes) {
    // Covers tensor headers and the graph structure, not tensor data. Two headers per node leave
    // room for tensors that are not nodes, and 64 KiB is added on top.
    return 2 * nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false) + (1u << 16);
}

int32_t ctx_mib(size_t base_mib, size_t bytes) {
    constexpr size_t kMiB = 1048576;
    // Rounds up to whole MiB, so 1048577 bytes need 2; base_mib is the minimum.
    return static_cast<int32_t>(std::max(base_mib, (bytes + kMiB - 1) / kMiB));
}

size_t graph_size_for(const ggml_context* ctx, size_t outside, size_t floor) {
    size_t n = 0;
    // Counts all tensors in the context, leaves and unused ones too, so it has to run after the
    // graph's tensors are created. outside adds those that live in other contexts.
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) ++n;
    return std::max(floor, n + outside);
}

} // namespace orvel::graph
