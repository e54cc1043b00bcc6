#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "core/log.h"
#include "layers/conformer.h"
#include "layers/graph.h"
#include "layers/host_conv.h"
#include "layers/host_gemm.h"
#include "layers/host_ops.h"

namespace orvel::conformer {

using graph::conv_2d_dw_f32;

namespace {

struct Namer {
    const char* prefix;
    ggml_tensor* operator()(ggml_tensor* t, const char* step) const {
        if (prefix == nullptr || t == nullptr) return t;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s.%s", prefix, step);
        ggml_set_name(t, buf);
        return t;
    }
};

ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
    return b != nullptr ? ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1)) : x;
}

// ggml_conv_2d with the im2col buffer in the kernel's type: ggml's own rounds
// it to F16 even for F32 kernels, which costs F32 models their precision.
ggml_tensor* conv_2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s, int p) {
    const ggml_type type = kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, s, s, p, p, 1, 1, true, type); // [IC*KH*KW, OW, OH, N]
    ggml_tensor* r = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[3] * cols->ne[2] * cols->ne[1]),
                                  ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], kernel->ne[3]));
    if (kernel->type == GGML_TYPE_F16) ggml_prec_set_acc(r, GGML_PREC_F32);
    r = ggml_reshape_4d(ctx, r, cols->ne[1], cols->ne[2], cols->ne[3], kernel->ne[3]); // [OW, OH, N, OC]
    return ggml_cont(ctx, ggml_permute(ctx, r, 0, 1, 3, 2));                           // [OW, OH, OC, N]
}

// [KW, KH, 1, C] in the channel-fastest order of ggml's channel-last
// depthwise kernel, viewed back as [KW, KH, 1, C].
ggml_tensor* dw_kernel_channels_last(ggml_context* ctx, ggml_tensor* w) {
    ggml_tensor* k = w->type == GGML_TYPE_F32 ? w : ggml_cast(ctx, w, GGML_TYPE_F32);
    k = ggml_cont(ctx, ggml_permute(ctx, k, 2, 3, 1, 0)); // [C, 1, KW, KH]
    return ggml_permute(ctx, k, 3, 2, 0, 1);
}

} // namespace

ggml_tensor* build_pre_encode(ggml_context* ctx, const PreEncodeView& view, ggml_tensor* features,
                              const ConvPolicy& policy, const char* name_prefix, const char* family_tag,
                              PreEncodeValidMasks* masks) {
    const char* tag = family_tag != nullptr ? family_tag : "conformer";
    // The projection is what gives the encoder its width; without it there
    // is no sequence to hand to the blocks.
    if (view.out_w == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s encoder: pre_encode has no output projection (out_w)", tag);
        return nullptr;
    }
    if (view.conv0_w == nullptr || view.conv2_w == nullptr || view.conv3_w == nullptr || view.conv5_w == nullptr ||
        view.conv6_w == nullptr || features == nullptr || features->ne[2] != 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s encoder: pre_encode weights or features incomplete", tag);
        return nullptr;
    }
    const Namer name{name_prefix};
    const int pad = policy.causal ? 0 : 1;
    // Causal stages see two earlier bins and frames and one later one.
    auto pad_in = [&](ggml_tensor* t) { return policy.causal ? ggml_pad_ext(ctx, t, 2, 1, 2, 1, 0, 0, 0, 0) : t; };
    const int64_t B = features->ne[3];
    auto apply_mask = [&](ggml_tensor* t, ggml_tensor** slot, const char* mask_name) {
        if (masks == nullptr) return t;
        ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, t->ne[1], 1, B);
        ggml_set_name(m, mask_name);
        ggml_set_input(m);
        *slot = m;
        return ggml_mul(ctx, t, m);
    };
    auto depthwise = [&](ggml_tensor* w, ggml_tensor* t) {
        t = pad_in(t);
        if (policy.direct_dw_pre_encode) {
            ggml_tensor* k = w->type == GGML_TYPE_F32 ? w : ggml_cast(ctx, w, GGML_TYPE_F32);
            return ggml_conv_2d_dw_direct(ctx, k, t, 2, 2, pad, pad, 1, 1);
        }
        return conv_2d_dw_f32(ctx, w, t, 2, 2, pad, pad, 1, 1);
    };

    ggml_tensor* x = name(ggml_cont(ctx, ggml_permute(ctx, features, 1, 0, 2, 3)), "mel_t"); // [F, T, 1, B]

    if (policy.direct_dw_pre_encode) {
        // Channels fastest from the first convolution on: the biases broadcast
        // along rows, the depthwise kernel reads channels as vectors and the
        // pointwise convolutions are plain matrix products, with no transposes
        // until the final flattening. Stage names sit on [F, T, C, B] views.
        const int64_t Cc = view.conv0_w->ne[3];
        // Element-wise steps run on [C * F', T' * B] rows: ggml pays an index
        // computation per row, and rows of C values alone make that dominate
        // when C is small. The bias repeats along each long row.
        auto long_rows = [&](ggml_tensor* t) {
            return ggml_reshape_2d(ctx, t, t->ne[0] * t->ne[1], t->ne[2] * t->ne[3]);
        };
        auto back = [&](ggml_tensor* r, const ggml_tensor* like) {
            return ggml_reshape_4d(ctx, r, like->ne[0], like->ne[1], like->ne[2], like->ne[3]);
        };
        auto bias = [&](ggml_tensor* t, ggml_tensor* b) {
            if (b == nullptr) return t;
            ggml_tensor* b1 = ggml_reshape_1d(ctx, b, b->ne[0]);
            if (!ggml_is_contiguous(t)) return ggml_add(ctx, t, b1);
            return back(ggml_add(ctx, long_rows(t), b1), t);
        };
        auto relu = [&](ggml_tensor* t) {
            if (!ggml_is_contiguous(t)) return host_ops::relu(ctx, t, policy.host_kernels);
            return back(host_ops::relu(ctx, long_rows(t), policy.host_kernels), t);
        };
        auto stage_view = [&](ggml_tensor* t, const char* step) { // [C, F, T, B] -> [F, T, C, B]
            name(ggml_permute(ctx, t, 2, 0, 1, 3), step);
            return t;
        };
        auto depthwise_cl = [&](ggml_tensor* w, ggml_tensor* t) { // [C, F, T, B] in and out
            if (policy.causal) t = ggml_pad_ext(ctx, t, 0, 0, 2, 1, 2, 1, 0, 0);
            ggml_tensor* in = ggml_permute(ctx, t, 2, 0, 1, 3); // [F, T, C, B], channels fastest in memory
            ggml_tensor* r = ggml_conv_2d_dw_direct(ctx, dw_kernel_channels_last(ctx, w), in, 2, 2, pad, pad, 1, 1);
            return ggml_permute(ctx, r, 1, 2, 0, 3);
        };
        // A stage's ReLU and valid mask, then the next depthwise convolution
        // and its bias. The host kernel pads, rectifies and masks as it
        // reads and adds the bias as it stores: the rectified stage is then
        // never written out (its named node stays for anyone who asks for it).
        auto relu_mask_depthwise = [&](ggml_tensor* pre, const char* relu_name, ggml_tensor** slot,
                                       const char* mask_name, ggml_tensor* w, ggml_tensor* b, const char* conv_name) {
            ggml_tensor* r = stage_view(relu(pre), relu_name);
            ggml_tensor* m = nullptr;
            if (masks != nullptr) {
                m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, pre->ne[2], 1, B);
                ggml_set_name(m, mask_name);
                ggml_set_input(m);
                *slot = m;
            }
            const int front = policy.causal ? 2 : 1, total = policy.causal ? 3 : 2;
            const int64_t ow = (pre->ne[1] + total - 3) / 2 + 1, oh = (pre->ne[2] + total - 3) / 2 + 1;
            ggml_tensor* b1 = b != nullptr ? ggml_reshape_1d(ctx, b, ggml_nelements(b)) : nullptr;
            if (policy.host_kernels && host_conv::takes_2d(pre, w, b1, m, front, ow, oh))
                return stage_view(host_conv::depthwise_2d_s2(ctx, pre, w, b1, m, true, front, ow, oh), conv_name);
            ggml_tensor* t = m != nullptr ? ggml_mul(ctx, r, ggml_reshape_4d(ctx, m, 1, 1, r->ne[2], B)) : r;
            return stage_view(bias(depthwise_cl(w, t), b), conv_name);
        };
        auto pointwise_cl = [&](ggml_tensor* w, ggml_tensor* t) {
            ggml_tensor* r = host_gemm::mul_mat(ctx, ggml_reshape_2d(ctx, w, w->ne[2], w->ne[3]),
                                                ggml_reshape_2d(ctx, t, t->ne[0], t->ne[1] * t->ne[2] * t->ne[3]),
                                                policy.host_products);
            return ggml_reshape_4d(ctx, r, w->ne[3], t->ne[1], t->ne[2], t->ne[3]);
        };
        // The host product adds the bias as it stores its sums.
        auto fused_bias = [&](ggml_tensor* b) {
            return policy.host_products && b != nullptr ? ggml_reshape_1d(ctx, b, ggml_nelements(b)) : nullptr;
        };
        auto pointwise_bias = [&](ggml_tensor* w, ggml_tensor* t, ggml_tensor* b) {
            ggml_tensor* fb = fused_bias(b);
            if (fb == nullptr) return bias(pointwise_cl(w, t), b);
            ggml_tensor* r = host_gemm::linear(ctx, ggml_reshape_2d(ctx, w, w->ne[2], w->ne[3]),
                                               ggml_reshape_2d(ctx, t, t->ne[0], t->ne[1] * t->ne[2] * t->ne[3]), fb,
                                               true);
            return ggml_reshape_4d(ctx, r, w->ne[3], t->ne[1], t->ne[2], t->ne[3]);
        };

        // First convolution: one input channel, so the product runs over the
        // nine taps; zero taps up to 16 let ggml's tiled product take it. The
        // host product takes nine taps as they are, on F32 columns.
        ggml_tensor* mel = x;
        ggml_tensor* src = pad_in(x);
        const bool host_product = policy.host_products && host_gemm::available();
        const ggml_type ct =
            view.conv0_w->type == GGML_TYPE_F16 && !host_product ? GGML_TYPE_F16 : GGML_TYPE_F32;
        ggml_tensor* cols = ggml_im2col(ctx, view.conv0_w, src, 2, 2, pad, pad, 1, 1, true, ct); // [9, OW, OH, N]
        const int64_t taps = cols->ne[0], OW = cols->ne[1], OH = cols->ne[2];
        ggml_tensor* k0 = ggml_reshape_2d(ctx, view.conv0_w, taps, Cc);
        ggml_tensor* c2 = ggml_reshape_2d(ctx, cols, taps, OW * OH * B);
        if (ct == GGML_TYPE_F32 && taps % 16 != 0 && !host_product) {
            const int extra = static_cast<int>(16 - taps % 16);
            k0 = ggml_pad(ctx, k0, extra, 0, 0, 0);
            c2 = ggml_pad(ctx, c2, extra, 0, 0, 0);
        }
        if (ggml_tensor* fb = fused_bias(view.conv0_b)) {
            x = ggml_reshape_4d(ctx, host_gemm::linear(ctx, k0, c2, fb, true), Cc, OW, OH, B); // [C, F', T', B]
            x = stage_view(x, "conv0");
        } else {
            x = ggml_reshape_4d(ctx, host_gemm::mul_mat(ctx, k0, c2, policy.host_products), Cc, OW, OH, B);
            x = stage_view(bias(x, view.conv0_b), "conv0");
        }
        // On the host kernels the first convolution is made inside the
        // depthwise stage's node, a few of its rows at a time, instead of
        // the product over nine taps writing the widest activations of the
        // front; the product's nodes above stay as the named stage.
        auto as_1d = [&](ggml_tensor* b) { return b != nullptr ? ggml_reshape_1d(ctx, b, ggml_nelements(b)) : nullptr; };
        ggml_tensor* b0 = as_1d(view.conv0_b);
        ggml_tensor* b2 = as_1d(view.conv2_b);
        if (!policy.causal && policy.host_kernels &&
            host_conv::takes_front_2d(mel, view.conv0_w, b0, nullptr, view.conv2_w, b2)) {
            stage_view(relu(x), "relu0");
            ggml_tensor* m = nullptr;
            if (masks != nullptr) {
                m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, x->ne[2], 1, B);
                ggml_set_name(m, "pre_encode.valid_mask.s1");
                ggml_set_input(m);
                masks->s1 = m;
            }
            x = stage_view(host_conv::conv0_relu_depthwise_2d(ctx, mel, view.conv0_w, b0, m, view.conv2_w, b2),
                           "conv2");
        } else {
            x = relu_mask_depthwise(x, "relu0", masks != nullptr ? &masks->s1 : nullptr, "pre_encode.valid_mask.s1",
                                    view.conv2_w, view.conv2_b, "conv2");
        }
        x = stage_view(pointwise_bias(view.conv3_w, x, view.conv3_b), "conv3");
        x = relu_mask_depthwise(x, "relu3", masks != nullptr ? &masks->s2 : nullptr, "pre_encode.valid_mask.s2",
                                view.conv5_w, view.conv5_b, "conv5");
        ggml_tensor* pre6 = stage_view(pointwise_bias(view.conv6_w, x, view.conv6_b), "conv6");
        x = stage_view(relu(pre6), "relu6");
        ggml_tensor* m3 = nullptr;
        if (masks != nullptr) {
            m3 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, x->ne[2], 1, B);
            ggml_set_name(m3, "pre_encode.valid_mask.s3");
            ggml_set_input(m3);
            masks->s3 = m3;
        }

        // x = [C, F', T', B]
        const int64_t Fp = x->ne[1], Tp = x->ne[2], C = x->ne[0];
        if (Fp * C != view.out_w->ne[0]) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld", tag,
                    static_cast<long long>(Fp * C), static_cast<long long>(view.out_w->ne[0]));
            return nullptr;
        }
        ggml_tensor* v = nullptr;
        if (policy.host_kernels && host_conv::takes_flatten(pre6, m3)) {
            // Rectified, masked and reordered in one pass over the last stage.
            v = name(host_conv::relu_mask_flatten(ctx, pre6, m3), "flat");
        } else {
            if (m3 != nullptr) x = ggml_mul(ctx, x, ggml_reshape_4d(ctx, m3, 1, 1, x->ne[2], B));
            v = name(ggml_permute(ctx, x, 1, 0, 2, 3), "permuted"); // [F', C, T', B]
            v = name(ggml_cont(ctx, v), "flat_pre");
            v = name(ggml_reshape_3d(ctx, v, Fp * C, Tp, B), "flat");
        }
        ggml_tensor* y = name(host_gemm::mul_mat(ctx, view.out_w, v, policy.host_products), "linear");
        if (view.out_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, view.out_b, view.out_b->ne[0], 1, 1, 1));
        return name(y, "out");
    }

    x = conv_2d(ctx, view.conv0_w, pad_in(x), 2, pad);
    x = name(add_channel_bias(ctx, x, view.conv0_b), "conv0");
    x = name(ggml_relu(ctx, x), "relu0");
    x = apply_mask(x, masks != nullptr ? &masks->s1 : nullptr, "pre_encode.valid_mask.s1");

    x = name(add_channel_bias(ctx, depthwise(view.conv2_w, x), view.conv2_b), "conv2");
    x = conv_2d(ctx, view.conv3_w, x, 1, 0);
    x = name(add_channel_bias(ctx, x, view.conv3_b), "conv3");
    x = name(ggml_relu(ctx, x), "relu3");
    x = apply_mask(x, masks != nullptr ? &masks->s2 : nullptr, "pre_encode.valid_mask.s2");

    x = name(add_channel_bias(ctx, depthwise(view.conv5_w, x), view.conv5_b), "conv5");
    x = conv_2d(ctx, view.conv6_w, x, 1, 0);
    x = name(add_channel_bias(ctx, x, view.conv6_b), "conv6");
    x = name(ggml_relu(ctx, x), "relu6");
    x = apply_mask(x, masks != nullptr ? &masks->s3 : nullptr, "pre_encode.valid_mask.s3");

    // x = [F', T', C, B]
    const int64_t Fp = x->ne[0], Tp = x->ne[1], C = x->ne[2];
    if (Fp * C != view.out_w->ne[0]) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld", tag,
                static_cast<long long>(Fp * C), static_cast<long long>(view.out_w->ne[0]));
        return nullptr;
    }
    // Each frame's features run channel by channel, frequency fastest.
    ggml_tensor* v = name(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted"); // [F', C, T', B]
    v = name(ggml_cont(ctx, v), "flat_pre");
    v = name(ggml_reshape_3d(ctx, v, Fp * C, Tp, B), "flat");
    ggml_tensor* y = ggml_mul_mat(ctx, view.out_w, v);
    if (view.out_w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    y = name(y, "linear");
    if (view.out_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, view.out_b, view.out_b->ne[0], 1, 1, 1));
    return name(y, "out");
}

namespace {

// First-stage floats (channels x bins / 2 x 4 frames per output frame) the
// pre-encoder may hold at once before it goes over the features in pieces,
// the fewest output frames per piece, and the graph tensors one piece makes.
constexpr int64_t kPieceFloats = int64_t{1} << 24;
std::atomic<int64_t> g_piece_floats{kPieceFloats}; // a test may lower it
constexpr int64_t kMinPieceFrames = 64;
constexpr int64_t kPieceTensors = 96;
constexpr int64_t kMaxPieces = 256;

// Output frames of one piece, or 0 when the whole input fits.
int64_t piece_frames(int64_t n_mel_frames, int64_t n_mels, int64_t channels) {
    const int64_t per_frame = std::max<int64_t>(1, 4 * ((n_mels + 1) / 2) * channels);
    const int64_t out_frames = (n_mel_frames + 7) / 8;
    const int64_t budget = g_piece_floats.load(std::memory_order_relaxed);
    if (out_frames * per_frame <= 2 * budget) return 0;
    // At most kMaxPieces pieces: the graph's node count stays bounded.
    return std::max({kMinPieceFrames, budget / per_frame, (out_frames + kMaxPieces - 1) / kMaxPieces});
}

} // namespace

int64_t pre_encode_piece_nodes(int64_t n_mel_frames, int64_t n_mels, int64_t channels) {
    const int64_t k = piece_frames(n_mel_frames, n_mels, channels);
    if (k == 0) return 0;
    return ((n_mel_frames + 7) / 8 / k + 2) * kPieceTensors;
}

ggml_tensor* build_pre_encode_pieces(ggml_context* ctx, const PreEncodeView& view, ggml_tensor* features,
                                     const ConvPolicy& policy, const char* name_prefix, const char* family_tag) {
    // Three stride-2 stages of kernel 3 and padding 1: output frame t reads
    // mel frames 8t - 7 .. 8t + 7. A piece read from mel frame 8a - 16 on
    // gives frames a - 2 .. of which the first two saw the piece's zero
    // padding; it ends on a multiple of 8 frames, where no stage pads. The
    // causal stages pad one frame on the right and keep the whole form.
    const int64_t T = features != nullptr ? features->ne[0] : 0;
    const int64_t k = features != nullptr && view.conv0_w != nullptr && !policy.causal && features->ne[3] == 1
                          ? piece_frames(T, features->ne[1], view.conv0_w->ne[3])
                          : 0;
    if (k == 0) return build_pre_encode(ctx, view, features, policy, name_prefix, family_tag, nullptr);
    const int64_t n_out = (T + 7) / 8; // ceil(ceil(ceil(T / 2) / 2) / 2)
    std::vector<ggml_tensor*> parts;
    for (int64_t a = 0; a < n_out; a += k) {
        const int64_t b = std::min(n_out, a + k);
        const int64_t skip = std::min<int64_t>(a, 2);
        const int64_t m0 = 8 * (a - skip), m1 = b == n_out ? T : 8 * b;
        ggml_tensor* piece = ggml_view_4d(ctx, features, m1 - m0, features->ne[1], features->ne[2], features->ne[3],
                                          features->nb[1], features->nb[2], features->nb[3],
                                          static_cast<size_t>(m0) * features->nb[0]);
        ggml_tensor* y = build_pre_encode(ctx, view, piece, policy, nullptr, family_tag, nullptr); // [d, n, 1]
        if (y == nullptr) return nullptr;
        if (y->ne[1] != skip + (b - a)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s encoder: pre_encode piece gave %lld frames, not %lld",
                    family_tag != nullptr ? family_tag : "conformer", static_cast<long long>(y->ne[1]),
                    static_cast<long long>(skip + b - a));
            return nullptr;
        }
        parts.push_back(ggml_view_3d(ctx, y, y->ne[0], b - a, y->ne[2], y->nb[1], y->nb[2],
                                     static_cast<size_t>(skip) * y->nb[1]));
    }
    while (parts.size() > 1) {
        std::vector<ggml_tensor*> next;
        for (size_t i = 0; i + 1 < parts.size(); i += 2) next.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 1));
        if (parts.size() % 2 == 1) next.push_back(parts.back());
        parts.swap(next);
    }
    ggml_tensor* out = parts[0];
    if (!ggml_is_contiguous(out)) out = ggml_cont(ctx, out);
    if (name_prefix != nullptr) ggml_format_name(out, "%s.out", name_prefix);
    return out;
}

namespace testing {

int64_t set_pre_encode_piece_floats(int64_t n) { return g_piece_floats.exchange(n > 0 ? n : kPieceFloats); }

} // namespace testing

} // namespace orvel::conformer
