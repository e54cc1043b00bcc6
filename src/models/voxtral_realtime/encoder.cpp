#include "models/voxtral_realtime/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/debug.h"
#include "ggml-backend.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/host_gemm.h"
#include "layers/host_rope.h"
#include "layers/transformer_block.h"

namespace orvel::voxtral_realtime {

using graph::mul_mat_acc32;
using graph::named;

namespace {

ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

ggml_tensor* lin(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b = nullptr) {
    ggml_tensor* y = mul_mat_acc32(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// A per-channel bias on time-fastest frames [T, C, B].
ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
    return ggml_add(ctx, x, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
}

// Mel frames [M, n, B] (each frame's bins contiguous) to embedder frames
// [d, T_emb, B]: two causal convolutions (left zero padding only), the
// second of stride 2, each with erf GELU.
ggml_tensor* embedder(ggml_context* ctx, const Weights& w, ggml_tensor* mel) {
    ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, mel)); // [n, M, B]
    x = ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0);
    x = graph::conv_1d_f32(ctx, w.conv0_w, x, 1, 0, 1);
    x = ggml_gelu_erf(ctx, add_channel_bias(ctx, x, w.conv0_b));
    x = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);
    x = graph::conv_1d_f32(ctx, w.conv1_w, x, 2, 0, 1);
    x = ggml_gelu_erf(ctx, add_channel_bias(ctx, x, w.conv1_b));
    return ggml_cont(ctx, ggml_transpose(ctx, x)); // [d, T_emb, B]
}

// The embedder in the packed product, bias and GELU in its stores, over
// mel [M, n] frame-major, which is channels first as the product wants it:
// each causal convolution is the symmetric one whose first outputs it is
// (the left padding the same, the right padding reaching no output kept).
// Null where the host kernels do not take the input.
ggml_tensor* embedder_host(ggml_context* ctx, const Weights& w, ggml_tensor* mel) {
    const int64_t n = mel->ne[1];
    const int64_t T_emb = HParams::embed_frames(static_cast<int32_t>(n));
    if (mel->ne[2] != 1 || !transformer::takes_conv(w.conv0_w) || !transformer::takes_conv(w.conv1_w)) return nullptr;
    const int gelu = static_cast<int>(host_gemm::Act::Gelu);
    ggml_tensor* x = transformer::conv_1d_channels(ctx, w.conv0_w, mel, 1, 2, w.conv0_b, gelu); // [d, n + 2]
    if (x == nullptr) return nullptr;
    x = ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], 0);
    x = transformer::conv_1d_channels(ctx, w.conv1_w, x, 2, 1, w.conv1_b, gelu); // [d, T_emb (+ 1 for odd n)]
    if (x == nullptr || x->ne[1] < T_emb) return nullptr;
    return ggml_view_2d(ctx, x, x->ne[0], T_emb, x->nb[1], 0);
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const HParams& hp) {
    return ggml_rope_ext(ctx, x, positions, nullptr, hp.enc_head_dim, GGML_ROPE_TYPE_NEOX,
                         hp.enc_max_position_embeddings, hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// q [hd, H, Tq, B], k and v [hd, H, Tk, B] (views allowed), additive F16
// mask [Tk, Tq] shared by heads and sequences. Returns [hd * H, Tq, B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    float scale, bool flash) {
    const int64_t hd = q->ne[0], H = q->ne[1], Tq = q->ne[2], B = q->ne[3];
    ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3); // [hd, Tq, H, B]
    ggml_tensor* kp = ggml_permute(ctx, k, 0, 2, 1, 3);
    ggml_tensor* o = nullptr;
    if (flash) {
        ggml_tensor* vp = ggml_permute(ctx, v, 0, 2, 1, 3);
        o = ggml_flash_attn_ext(ctx, qp, kp, vp, mask, scale, 0.0f, 0.0f); // [hd, H, Tq, B]
        ggml_prec_set_acc(o, GGML_PREC_F32);
    } else {
        ggml_tensor* kq = ggml_mul_mat(ctx, kp, qp); // [Tk, Tq, H, B]
        kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3)); // [Tk, hd, H, B]
        ggml_tensor* kqv = ggml_mul_mat(ctx, vt, kq);                      // [hd, Tq, H, B]
        o = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));             // [hd, H, Tq, B]
    }
    return ggml_reshape_3d(ctx, o, hd * H, Tq, B);
}

// Frames [r0, r0 + n) of a [hd, H, T, B] tensor.
ggml_tensor* frame_rows(ggml_context* ctx, ggml_tensor* t, int64_t r0, int64_t n) {
    return ggml_view_4d(ctx, t, t->ne[0], t->ne[1], n, t->ne[3], t->nb[1], t->nb[2], t->nb[3],
                        static_cast<size_t>(r0) * t->nb[2]);
}

// attend over the whole clip in the row blocks of am.blocks; q, k and v
// contiguous [hd, H, T, B]. Each block's output is written into one
// [hd * H, T, B] tensor in turn, so only one block's scores are live.
ggml_tensor* attend_window(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, const AttnMasks& am,
                           float scale, bool flash) {
    const AttnBlocks& b = am.blocks;
    if (b.head >= b.T) return attend(ctx, q, k, v, am.head, scale, flash);
    const int64_t hd = q->ne[0], H = q->ne[1], T = q->ne[2], B = q->ne[3];
    ggml_tensor* first = attend(ctx, frame_rows(ctx, q, 0, b.head), frame_rows(ctx, k, 0, b.head),
                                frame_rows(ctx, v, 0, b.head), am.head, scale, flash);
    ggml_tensor* all = ggml_reshape_3d(ctx, q, hd * H, T, B);
    all = ggml_set(ctx, all, first, all->nb[1], all->nb[2], all->nb[3], 0);
    const auto block = [&](int64_t r0, int64_t n, ggml_tensor* mask) {
        const int64_t k0 = r0 - b.lag, nk = b.lag + n;
        ggml_tensor* o = attend(ctx, frame_rows(ctx, q, r0, n), frame_rows(ctx, k, k0, nk),
                                frame_rows(ctx, v, k0, nk), mask, scale, flash);
        all = ggml_set_inplace(ctx, all, o, all->nb[1], all->nb[2], all->nb[3], static_cast<size_t>(r0) * all->nb[1]);
    };
    int64_t r0 = b.head;
    for (int32_t i = 0; i < b.n_blocks; ++i, r0 += b.rows) block(r0, b.rows, am.band);
    if (b.tail > 0) block(r0, b.tail, am.tail);
    return all;
}

// Rows [r0, r0 + n) of a [A, T, B] tensor.
ggml_tensor* rows_of(ggml_context* ctx, ggml_tensor* t, int64_t r0, int64_t n) {
    return ggml_view_3d(ctx, t, t->ne[0], n, t->ne[2], t->nb[1], t->nb[2], static_cast<size_t>(r0) * t->nb[1]);
}

// attend_window's row blocks in the host attention, q, k and v [A, T, B]
// F32 and the masks F32: null where the host attention does not take them.
ggml_tensor* attend_window_host(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                const AttnMasks& am, transformer::BlockParams bp) {
    const AttnBlocks& b = am.blocks;
    const auto part = [&](int64_t r0, int64_t n, int64_t k0, int64_t nk, ggml_tensor* mask) {
        bp.mask = mask;
        return transformer::attend(ctx, rows_of(ctx, q, r0, n), rows_of(ctx, k, k0, nk), rows_of(ctx, v, k0, nk), bp);
    };
    if (b.head >= b.T) return part(0, b.T, 0, b.T, am.head);
    ggml_tensor* first = part(0, b.head, 0, b.head, am.head);
    if (first == nullptr) return nullptr;
    // Each part's rows go over the query rows that part alone reads, after
    // it has read them (the set depends on the part): no copy of the whole
    // tensor (ggml's set out of place copies it on one thread first).
    ggml_tensor* all = ggml_set_inplace(ctx, q, first, q->nb[1], q->nb[2], q->nb[3], 0);
    const auto block = [&](int64_t r0, int64_t n, ggml_tensor* mask) {
        ggml_tensor* o = part(r0, n, r0 - b.lag, b.lag + n, mask);
        if (o == nullptr) return false;
        all = ggml_set_inplace(ctx, all, o, all->nb[1], all->nb[2], all->nb[3], static_cast<size_t>(r0) * all->nb[1]);
        return true;
    };
    int64_t r0 = b.head;
    for (int32_t i = 0; i < b.n_blocks; ++i, r0 += b.rows)
        if (!block(r0, b.rows, am.band)) return nullptr;
    if (b.tail > 0 && !block(r0, b.tail, am.tail)) return nullptr;
    return all;
}

// A whole-clip block in the shared fast form (RMS norms, rotary halves,
// SwiGLU), its attention in the row blocks of `am`; null where it does not
// take the block.
ggml_tensor* enc_block_host(ggml_context* ctx, ggml_tensor* x, const EncBlock& b, const HParams& hp,
                            const host_rope::Table& rope, const AttnMasks& am) {
    transformer::BlockParams bp;
    bp.n_heads = hp.enc_n_heads;
    bp.head_dim = hp.enc_head_dim;
    bp.scale = 1.0f / std::sqrt(static_cast<float>(hp.enc_head_dim));
    bp.rms_eps = hp.enc_rms_norm_eps;
    const transformer::BlockParams attn = bp;
    // The block leaves q and k as projected: they are rotated here, from the
    // one table of angles every block shares.
    bp.attention = [&am, &rope, attn](ggml_context* c, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v) {
        const auto rotate = [&](ggml_tensor* t) {
            const int64_t T = t->ne[1], B = t->ne[2];
            ggml_tensor* r = host_rope::neox(c, ggml_reshape_4d(c, t, attn.head_dim, attn.n_heads, T, B), rope);
            return ggml_reshape_3d(c, r, t->ne[0], T, B);
        };
        return attend_window_host(c, rotate(q), rotate(k), v, am, attn);
    };
    transformer::BlockView v;
    v.norm_attn_w = b.norm_attn;
    v.q_w = b.q_w, v.q_b = b.q_b, v.k_w = b.k_w, v.v_w = b.v_w, v.v_b = b.v_b, v.o_w = b.out_w, v.o_b = b.out_b;
    v.norm_ffn_w = b.norm_ffn;
    v.gate_w = b.gate, v.fc1_w = b.up, v.fc2_w = b.down_w, v.fc2_b = b.down_b;
    return transformer::block(ctx, x, v, bp);
}

// Where a block's keys and values come from: the new frames themselves, or
// a ring the new frames are first written into.
struct RingIo {
    ggml_cgraph* gf = nullptr;
    const causal_lm::KvCache* ring = nullptr;
    int32_t write_slot = 0, read_start = 0, read_len = 0;
};

ggml_tensor* ring_view(ggml_context* ctx, ggml_tensor* t, int64_t row0, int64_t rows, int64_t hd, int64_t H) {
    const size_t es = ggml_element_size(t);
    return ggml_view_3d(ctx, t, hd, H, rows, hd * es, hd * H * es, static_cast<size_t>(row0) * hd * H * es);
}

// One block on x [d, T, B]: the whole clip's attention in the blocks of
// `am`, or a chunk's against the ring of `io` under `mask`.
ggml_tensor* enc_block(ggml_context* ctx, ggml_tensor* x, const EncBlock& b, const HParams& hp,
                       ggml_tensor* positions, const AttnMasks* am, ggml_tensor* mask, bool flash, int32_t il,
                       const RingIo* io) {
    const int64_t hd = hp.enc_head_dim, H = hp.enc_n_heads, T = x->ne[1], B = x->ne[2];
    const float eps = hp.enc_rms_norm_eps;
    ggml_tensor* a = rms(ctx, x, b.norm_attn, eps);
    ggml_tensor* q = ggml_reshape_4d(ctx, lin(ctx, b.q_w, a, b.q_b), hd, H, T, B);
    ggml_tensor* k = ggml_reshape_4d(ctx, lin(ctx, b.k_w, a), hd, H, T, B);
    ggml_tensor* v = ggml_reshape_4d(ctx, lin(ctx, b.v_w, a, b.v_b), hd, H, T, B);
    q = rope(ctx, q, positions, hp);
    k = rope(ctx, k, positions, hp);
    if (io != nullptr) {
        const causal_lm::KvCache& r = *io->ring;
        const int64_t base = static_cast<int64_t>(il) * r.n_ctx;
        // The writes go into the graph before the attention that reads them.
        ggml_build_forward_expand(io->gf, ggml_cpy(ctx, k, ring_view(ctx, r.k, base + io->write_slot, T, hd, H)));
        ggml_build_forward_expand(io->gf, ggml_cpy(ctx, v, ring_view(ctx, r.v, base + io->write_slot, T, hd, H)));
        k = ring_view(ctx, r.k, base + io->read_start, io->read_len, hd, H);
        v = ring_view(ctx, r.v, base + io->read_start, io->read_len, hd, H);
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor* att = am != nullptr ? attend_window(ctx, q, k, v, *am, scale, flash)
                                     : attend(ctx, q, k, v, mask, scale, flash);
    if (B == 1) att = ggml_reshape_2d(ctx, att, att->ne[0], T);
    x = ggml_add(ctx, x, lin(ctx, b.out_w, att, b.out_b));
    ggml_tensor* f = rms(ctx, x, b.norm_ffn, eps);
    ggml_tensor* s = ggml_swiglu_split(ctx, lin(ctx, b.gate, f), lin(ctx, b.up, f));
    return ggml_add(ctx, x, lin(ctx, b.down_w, s, b.down_b));
}

// x [d, T_emb, B] after the blocks: the final norm (into *normed), then ds
// consecutive frames joined into one token (a partial group dropped) and
// the two-layer projector: [h, T_out, B].
ggml_tensor* project(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x, int32_t T_out,
                     ggml_tensor** normed, bool host = false) {
    const int64_t d = hp.enc_d_model, ds = hp.downsample_factor, B = x->ne[2];
    ggml_tensor* y = rms(ctx, x, w.enc_final_norm, hp.enc_rms_norm_eps);
    *normed = y;
    if (static_cast<int64_t>(T_out) * ds < y->ne[1])
        y = ggml_cont(ctx, ggml_view_3d(ctx, y, d, T_out * ds, B, y->nb[1], y->nb[2], 0));
    y = ggml_reshape_3d(ctx, y, d * ds, T_out, B);
    if (host) {
        y = host_gemm::linear(ctx, w.proj1, y, nullptr, true, host_gemm::Act::Gelu);
        y = host_gemm::mul_mat(ctx, w.proj2, y, true);
    } else {
        y = lin(ctx, w.proj2, ggml_gelu_erf(ctx, lin(ctx, w.proj1, y)));
    }
    return B == 1 ? ggml_reshape_2d(ctx, y, y->ne[0], T_out) : y;
}

// The mask inputs of a whole-clip graph of T frames.
// F32 masks for the host attention, F16 for ggml's flash attention.
AttnMasks new_attn_masks(ggml_context* ctx, int32_t T, int32_t W, int32_t rows, const char* suffix, ggml_type type) {
    AttnMasks am;
    am.blocks = attn_blocks(T, W, rows);
    const AttnBlocks& b = am.blocks;
    char name[64];
    std::snprintf(name, sizeof name, "enc.attn_mask%s", suffix);
    am.head = input(ggml_new_tensor_2d(ctx, type, b.head, b.head), name);
    if (b.n_blocks > 0) {
        std::snprintf(name, sizeof name, "enc.attn_mask.band%s", suffix);
        am.band = input(ggml_new_tensor_2d(ctx, type, b.lag + b.rows, b.rows), name);
    }
    if (b.tail > 0) {
        std::snprintf(name, sizeof name, "enc.attn_mask.tail%s", suffix);
        am.tail = input(ggml_new_tensor_2d(ctx, type, b.lag + b.tail, b.tail), name);
    }
    return am;
}

// The whole-clip graphs take the host kernels: the CPU backend alone, in
// the flash plan (the softmax one stays ggml's, as a plain reference).
bool host_plan(const Weights& w, const HParams& hp, bool flash) {
    transformer::BlockParams bp;
    bp.n_heads = hp.enc_n_heads;
    bp.head_dim = hp.enc_head_dim;
    return w.host_kernels && flash && transformer::takes(bp);
}

// The blocks of a whole clip over embedder frames x
// [d, T_emb, B]; one block's tap each into *outs when given.
ggml_tensor* whole_clip_blocks(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x,
                               ggml_tensor* positions, const AttnMasks& am, bool flash, bool host,
                               std::vector<ggml_tensor*>* outs) {
    char name[64];
    const host_rope::Table rope =
        host_rope::table(ctx, positions, hp.enc_head_dim, hp.enc_rope_theta, hp.enc_max_position_embeddings, host);
    for (int32_t il = 0; il < hp.enc_n_layers; ++il) {
        const EncBlock& b = w.enc_blocks[static_cast<size_t>(il)];
        ggml_tensor* y = host ? enc_block_host(ctx, x, b, hp, rope, am) : nullptr;
        // A refused host block keeps ggml's softmax form, which takes the F32 masks.
        x = y != nullptr ? y : enc_block(ctx, x, b, hp, positions, &am, nullptr, flash && !host, il, nullptr);
        if (outs != nullptr) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", il);
            outs->push_back(named(x, name));
        }
    }
    return x;
}

} // namespace

AttnBlocks attn_blocks(int32_t T, int32_t W, int32_t rows) {
    AttnBlocks b;
    b.T = b.head = std::max(T, 0);
    b.rows = rows;
    if (T < 1 || W < 1 || rows < kAttnKeyAlign || rows % kAttnKeyAlign != 0) return b;
    const int64_t fit = (int64_t{T} + kMaxAttnBlocks - 1) / kMaxAttnBlocks;
    rows = b.rows = static_cast<int32_t>(
        std::max<int64_t>(rows, (fit + kAttnKeyAlign - 1) / kAttnKeyAlign * kAttnKeyAlign));
    const int64_t first = std::max<int64_t>(rows, int64_t{W} - 1);
    // A later block of fewer rows than a flash tile would leave ggml's tiled
    // path and the whole clip's bits: short clips stay one block.
    if (T < first + kAttnKeyAlign) return b;
    b.head = static_cast<int32_t>(first);
    const int32_t rest = T - b.head;
    b.n_blocks = rest / rows;
    b.tail = rest % rows;
    if (b.tail > 0 && b.tail < kAttnKeyAlign) {
        --b.n_blocks;
        b.tail += rows;
    }
    // Keys from the tile edge at or before the first key the window opens;
    // blocks start a multiple of the tile apart, so one lag serves them all.
    b.lag = W - 1 + static_cast<int32_t>((first - W + 1) % kAttnKeyAlign);
    return b;
}

size_t encoder_graph_nodes(const HParams& hp, int32_t n_mel_frames, int32_t block_rows) {
    const AttnBlocks b = attn_blocks(HParams::embed_frames(n_mel_frames), hp.enc_sliding_window, block_rows);
    const size_t per_layer = (static_cast<size_t>(b.n_blocks) + 2) * kAttnBlockNodes;
    return kEncoderNodes + static_cast<size_t>(std::max(hp.enc_n_layers, 0)) * per_layer;
}

int32_t encoder_ctx_mib(const HParams& hp, int32_t n_mel_frames, int32_t block_rows) {
    return graph::ctx_mib(64, graph::ctx_bytes(encoder_graph_nodes(hp, n_mel_frames, block_rows)));
}

std::vector<float> sliding_window_mask(int32_t T, int32_t W) {
    const size_t n = T > 0 ? static_cast<size_t>(T) : 0;
    std::vector<float> m(n * n, -INFINITY);
    for (int64_t i = 0; i < T; ++i)
        for (int64_t j = 0; j <= i; ++j)
            if (i - j < W) m[static_cast<size_t>(i) * n + static_cast<size_t>(j)] = 0.0f;
    return m;
}

void upload_sliding_window_mask(ggml_tensor* mask, int32_t T, int32_t W) {
    if (mask == nullptr || T < 1 || ggml_nelements(mask) != int64_t{T} * T) return;
    upload_window_block_mask(mask, 0, W);
}

namespace {

template <class E>
void upload_window_rows(ggml_tensor* mask, int32_t lag, int32_t W, E zero, E neg_inf) {
    const int64_t keys = mask->ne[0], rows = mask->ne[1];
    std::vector<E> row(static_cast<size_t>(keys));
    for (int64_t i = 0; i < rows; ++i) {
        for (int64_t j = 0; j < keys; ++j) {
            const int64_t dist = lag + i - j;
            row[static_cast<size_t>(j)] = dist >= 0 && dist < W ? zero : neg_inf;
        }
        ggml_backend_tensor_set(mask, row.data(), static_cast<size_t>(i) * mask->nb[1], row.size() * sizeof(E));
    }
}

} // namespace

void upload_window_block_mask(ggml_tensor* mask, int32_t lag, int32_t W) {
    if (mask == nullptr || lag < 0 || !ggml_is_contiguous(mask) || ggml_n_dims(mask) > 2) return;
    if (mask->type == GGML_TYPE_F16)
        upload_window_rows(mask, lag, W, ggml_fp32_to_fp16(0.0f), ggml_fp32_to_fp16(-INFINITY));
    else if (mask->type == GGML_TYPE_F32)
        upload_window_rows(mask, lag, W, 0.0f, -INFINITY);
}

void upload_attn_masks(const AttnMasks& masks, int32_t W) {
    upload_window_block_mask(masks.head, 0, W);
    upload_window_block_mask(masks.band, masks.blocks.lag, W);
    upload_window_block_mask(masks.tail, masks.blocks.lag, W);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel_frames,
                                 bool flash, int32_t block_rows) {
    EncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 4) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
        return g;
    }
    g.T_emb = HParams::embed_frames(n_mel_frames);
    g.T_out = hp.audio_tokens(n_mel_frames);
    if (g.T_out < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime encoder: T_enc=%d too small", g.T_emb);
        return g;
    }
    g.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames), "enc.mel.in");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, g.T_emb), "enc.positions");
    const bool host = host_plan(w, hp, flash);
    g.masks = new_attn_masks(ctx, g.T_emb, hp.enc_sliding_window, block_rows, "",
                             host ? GGML_TYPE_F32 : GGML_TYPE_F16);
    g.attn_mask = g.masks.head;

    ggml_tensor* x = host ? embedder_host(ctx, w, g.mel_in) : nullptr;
    if (x == nullptr) x = embedder(ctx, w, g.mel_in);
    x = ggml_reshape_2d(ctx, x, hp.enc_d_model, g.T_emb);
    g.embedder_out = named(x, "enc.embedder.out");
    x = whole_clip_blocks(ctx, w, hp, x, g.positions, g.masks, flash, host, &g.block_outs);
    g.proj_out = g.out = named(project(ctx, w, hp, x, g.T_out, &g.enc_out, host), "proj.out");
    named(g.enc_out, "enc.out");
    ggml_set_output(g.out);

    debug::mark_tensor_for_dump(g.embedder_out);
    for (ggml_tensor* t : g.block_outs) debug::mark_tensor_for_dump(t);
    debug::mark_tensor_for_dump(g.enc_out);
    debug::mark_tensor_for_dump(g.proj_out);

    g.graph = ggml_new_graph_custom(ctx, encoder_graph_nodes(hp, n_mel_frames, block_rows), false);
    if (g.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.proj_out);
    ggml_build_forward_expand(g.graph, g.embedder_out);
    ggml_build_forward_expand(g.graph, g.enc_out);
    for (ggml_tensor* t : g.block_outs) ggml_build_forward_expand(g.graph, t);
    return g;
}

EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                int32_t n_mel_frames, int32_t n_batch, bool flash,
                                                int32_t block_rows) {
    EncoderGraphBatched g;
    if (ctx == nullptr || n_mel_frames <= 4 || n_batch <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
                n_mel_frames, n_batch);
        return g;
    }
    g.T_emb = HParams::embed_frames(n_mel_frames);
    g.T_out = hp.audio_tokens(n_mel_frames);
    g.n_batch = n_batch;
    if (g.T_out < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", g.T_emb);
        return g;
    }
    g.mel_in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames, n_batch),
                     "enc.mel.in.batched");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, g.T_emb), "enc.positions.batched");
    const bool host = host_plan(w, hp, flash);
    g.masks = new_attn_masks(ctx, g.T_emb, hp.enc_sliding_window, block_rows, ".batched",
                             host ? GGML_TYPE_F32 : GGML_TYPE_F16);
    g.attn_mask = g.masks.head;

    ggml_tensor* x = embedder(ctx, w, g.mel_in);
    x = whole_clip_blocks(ctx, w, hp, x, g.positions, g.masks, flash, host, nullptr);
    ggml_tensor* normed = nullptr;
    x = project(ctx, w, hp, x, g.T_out, &normed, host);
    g.out = named(ggml_reshape_3d(ctx, x, hp.dec_hidden, g.T_out, n_batch), "proj.out.batched");
    ggml_set_output(g.out);

    g.graph = ggml_new_graph_custom(ctx, encoder_graph_nodes(hp, n_mel_frames, block_rows), false);
    if (g.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                              int32_t n_new_mel) {
    EmbedderChunkGraph g;
    if (ctx == nullptr || n_new_mel < 2 || n_new_mel % 2 != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
        return g;
    }
    const int64_t M = hp.num_mel_bins, d = hp.enc_d_model, n = n_new_mel;
    g.n_out = n_new_mel / 2;
    g.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, n), "enc.mel.chunk.in");
    g.conv0_cache = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, 2), "enc.conv0.cache");
    g.conv1_cache = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, 1), "enc.conv1.cache");

    // The cached frames stand where the whole clip has its left padding.
    ggml_tensor* x = ggml_concat(ctx, g.conv0_cache, g.mel_in, 1);                   // [M, n + 2]
    x = ggml_cont(ctx, ggml_transpose(ctx, x));                                     // [n + 2, M]
    x = graph::conv_1d_f32(ctx, w.conv0_w, x, 1, 0, 1);                             // [n, d, 1]
    x = ggml_gelu_erf(ctx, add_channel_bias(ctx, x, w.conv0_b));
    x = ggml_reshape_2d(ctx, x, n, d);
    ggml_tensor* last = ggml_view_2d(ctx, x, 1, d, x->nb[1], static_cast<size_t>(n - 1) * x->nb[0]);
    g.conv1_cache_next = named(ggml_reshape_2d(ctx, ggml_cont(ctx, last), d, 1), "enc.conv1.cache.next");
    ggml_set_output(g.conv1_cache_next);
    ggml_tensor* c1 = ggml_reshape_2d(ctx, g.conv1_cache, 1, d);
    x = ggml_concat(ctx, c1, x, 0);                                                 // [n + 1, d]
    x = graph::conv_1d_f32(ctx, w.conv1_w, x, 2, 0, 1);                             // [n / 2, d, 1]
    x = ggml_gelu_erf(ctx, add_channel_bias(ctx, x, w.conv1_b));
    x = ggml_reshape_2d(ctx, x, g.n_out, d);
    g.out = named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.embedder.chunk.out");
    ggml_set_output(g.out);

    g.graph = ggml_new_graph_custom(ctx, kEmbedderChunkNodes, false);
    if (g.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.conv1_cache_next);
    return g;
}

EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& ring, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool flash) {
    EncoderChunkGraph g;
    g.n_new = n_new;
    g.read_len = read_len;
    const int64_t cap = ring.n_ctx;
    const bool ok = ctx != nullptr && n_new > 0 && read_len > 0 && write_slot >= 0 && read_start >= 0 &&
                    hp.downsample_factor > 0 && n_new % hp.downsample_factor == 0 &&
                    cap >= static_cast<int64_t>(read_start) + read_len &&
                    cap >= static_cast<int64_t>(write_slot) + n_new && ring.k != nullptr && ring.v != nullptr;
    if (!ok) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
                n_new, write_slot, read_start, read_len, ring.n_ctx);
        return g;
    }
    const int64_t row = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
    if (ring.k->type != GGML_TYPE_F32 || ring.v->type != GGML_TYPE_F32 ||
        ggml_nelements(ring.k) < cap * row * hp.enc_n_layers || ggml_nelements(ring.v) < cap * row * hp.enc_n_layers) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime enc-chunk: ring cache does not fit the encoder");
        return g;
    }
    g.n_tokens = n_new / hp.downsample_factor;
    g.embed_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, n_new), "enc.chunk.embed_in");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_new), "enc.chunk.positions");
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, read_len, n_new), "enc.chunk.mask");

    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderChunkNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
        return g;
    }
    RingIo io{gf, &ring, write_slot, read_start, read_len};
    ggml_tensor* x = g.embed_in;
    for (int32_t il = 0; il < hp.enc_n_layers; ++il)
        x = enc_block(ctx, x, w.enc_blocks[static_cast<size_t>(il)], hp, g.positions, nullptr, g.mask, flash, il, &io);
    ggml_tensor* normed = nullptr;
    g.proj_out = named(project(ctx, w, hp, x, g.n_tokens, &normed), "enc.chunk.proj_out");
    g.enc_out = named(normed, "enc.chunk.enc_out");
    ggml_set_output(g.proj_out);
    ggml_build_forward_expand(gf, g.proj_out);
    ggml_build_forward_expand(gf, g.enc_out);
    g.graph = gf;
    return g;
}

} // namespace orvel::voxtral_realtime
