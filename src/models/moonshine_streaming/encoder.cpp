// The framed encoder: per-frame normalisation and compression of the raw
// samples, a linear embedding, two causal stride-2 convolutions, then
// pre-norm transformer blocks whose attention each layer confines to its own
// sliding window (no rotary positions).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "layers/graph.h"
#include "layers/host_gemm.h"
#include "layers/transformer_block.h"
#include "models/moonshine/attention.h"
#include "models/moonshine_streaming/graphs.h"

namespace orvel::moonshine_streaming {

namespace {

using graph::named;
using moonshine::flip;
using moonshine::ln;

// Causal stride-2 convolution with kernel 5 over x [C_in, T]: four zero frames
// on the left, none on the right. Returns [C_out, ceil(T / 2)] with the bias.
// With `host` the product is the packed one, `act` (a host_gemm::Act) applied
// with the bias as its sums are stored.
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool host, int act) {
    ggml_tensor* t = ggml_pad_ext(ctx, flip(ctx, x), 4, 0, 0, 0, 0, 0, 0, 0); // [T + 4, C_in]
    if (host) return transformer::conv_1d(ctx, w, t, 2, 0, b, act);
    t = graph::conv_1d_f32(ctx, w, t, 2, 0, 1);                           // [T_out, C_out]
    t = flip(ctx, ggml_reshape_2d(ctx, t, t->ne[0], t->ne[1]));
    t = ggml_add(ctx, t, b);
    return act == static_cast<int>(host_gemm::Act::Silu) ? ggml_silu(ctx, t) : t;
}

void mark(ggml_tensor* t) { debug::mark_tensor_for_dump(t); }

} // namespace

int32_t encoder_t_enc(const MoonshineStreamingHParams& hp, int32_t n) {
    const int32_t f = hp.frame_len;
    if (n <= 0 || f <= 0 || n < f) return 0;
    return ((n / f + 1) / 2 + 1) / 2;
}

void build_sliding_window_mask(int32_t T, int32_t left, int32_t right, std::vector<float>& out) {
    if (T <= 0) {
        out.clear();
        return;
    }
    // 64 bits: T x T passes INT32_MAX long before T does.
    const size_t n = static_cast<size_t>(T);
    out.assign(n * n, -INFINITY);
    for (int64_t i = 0; i < T; ++i)
        for (int64_t j = 0; j < T; ++j) {
            const int64_t delta = i - j;
            if (-static_cast<int64_t>(right) < delta && delta < left) out[static_cast<size_t>(i) * n + j] = 0.0f;
        }
}

void build_sliding_window_bounds(int32_t T, int32_t left, int32_t right, std::vector<float>& out) {
    out.assign(static_cast<size_t>(std::max(T, 0)) * 2, 0.0f);
    for (int64_t i = 0; i < T; ++i) {
        // -right < i - j < left: i - left < j < i + right.
        const int64_t lo = std::clamp<int64_t>(i - left + 1, 0, T);
        const int64_t hi = std::clamp<int64_t>(i + right, lo, T);
        out[static_cast<size_t>(2 * i)] = static_cast<float>(lo);
        out[static_cast<size_t>(2 * i + 1)] = static_cast<float>(hi);
    }
}

void upload_window_inputs(const EncoderBuild& eg, const MoonshineStreamingHParams& hp) {
    std::vector<float> v;
    for (size_t i = 0; i < eg.mask_in.size() && 2 * i + 1 < hp.sliding_windows.size(); ++i) {
        const int32_t left = hp.sliding_windows[2 * i], right = hp.sliding_windows[2 * i + 1];
        ggml_tensor* t = eg.mask_in[i];
        if (t != nullptr) {
            build_sliding_window_mask(eg.T, left, right, v);
        } else if ((t = i < eg.bounds_in.size() ? eg.bounds_in[i] : nullptr) != nullptr) {
            build_sliding_window_bounds(eg.T, left, right, v);
        } else {
            continue;
        }
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
}

bool dump_block_index(int32_t i, int32_t n) {
    if (n <= 8 || i == 0 || i == n - 1) return true;
    const double last = static_cast<double>(n - 1);
    // nearbyint rounds half to even in the default rounding mode.
    for (double q : {0.25, 0.5, 0.75})
        if (static_cast<int32_t>(std::nearbyint(last * q)) == i) return true;
    return false;
}

EncoderBuild build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& hp, int32_t n, bool flash) {
    EncoderBuild r;
    if (ctx == nullptr || n <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                static_cast<void*>(ctx), n);
        return r;
    }
    const int32_t f = hp.frame_len;
    if (f < 1 || n < f) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)", n);
        return r;
    }
    if (n % f != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                "before calling)",
                n, f);
        return r;
    }
    const int32_t T = encoder_t_enc(hp, n);
    const int64_t frames = n / f;

    ggml_tensor* audio = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_name(audio, "enc.audio.in");
    ggml_set_input(audio);
    mark(audio);

    // One column per frame, each normalised on its own (biased variance).
    ggml_tensor* x = ggml_reshape_2d(ctx, audio, f, frames);
    x = named(ggml_norm(ctx, x, hp.cmvn_eps), "enc.embedder.cmvn.out");
    ggml_tensor* cmvn = x;
    mark(cmvn);

    // asinh(x * exp(log_k)), written out: log(y + sqrt(y^2 + 1)).
    x = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
    x = ggml_log(ctx, ggml_add(ctx, x, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, x), 1.0f, 1.0f))));
    ggml_tensor* comp = named(x, "enc.embedder.comp.out");
    mark(comp);

    // On the CPU backend alone the embedding's products and the blocks take
    // the shared fast forms.
    const bool host = w.host_kernels && flash && host_gemm::available();
    x = host ? host_gemm::linear(ctx, w.linear_w, x, nullptr, true, host_gemm::Act::Silu)
             : ggml_silu(ctx, ggml_mul_mat(ctx, w.linear_w, x));
    x = named(x, "enc.embedder.linear.out"); // [d, frames]
    ggml_tensor* lin = x;
    mark(lin);

    const int silu = static_cast<int>(host_gemm::Act::Silu), none = static_cast<int>(host_gemm::Act::None);
    const bool host_conv = host && transformer::takes_conv(w.conv1_w) && transformer::takes_conv(w.conv2_w);
    x = named(causal_conv(ctx, x, w.conv1_w, w.conv1_b, host_conv, silu), "enc.embedder.conv1.out"); // [2d, T1]
    ggml_tensor* conv1 = x;
    mark(conv1);
    x = named(causal_conv(ctx, x, w.conv2_w, w.conv2_b, host_conv, none), "enc.embedder.conv2.out"); // [d, T]
    ggml_tensor* conv2 = x;
    mark(conv2);

    moonshine::HeadGeom g;
    g.H = hp.enc_n_heads;
    g.h = hp.enc_head_dim;
    g.d = hp.enc_n_heads * hp.enc_head_dim; // attention width A, which may be below d
    g.p = moonshine::padded_head_dim(g.h, hp.pad_head_dim_to_multiple_of);
    g.n_rot = 0;
    g.scale = 1.0f / std::sqrt(static_cast<float>(g.h));

    const int32_t L = static_cast<int32_t>(w.enc_blocks.size());
    r.mask_in.assign(static_cast<size_t>(L), nullptr);
    r.bounds_in.assign(static_cast<size_t>(L), nullptr);
    r.block_out.reserve(static_cast<size_t>(L));
    char name[64];
    const auto window_input = [&](int32_t i, bool bounds) {
        std::snprintf(name, sizeof name, bounds ? "enc.swa_bounds.%d" : "enc.swa_mask.%d", i);
        ggml_tensor* m = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, bounds ? 2 : T, T);
        ggml_set_name(m, name);
        ggml_set_input(m);
        (bounds ? r.bounds_in : r.mask_in)[static_cast<size_t>(i)] = m;
        return m;
    };
    // On the CPU backend alone the blocks take the shared fast form, whose
    // host attention reads each layer's window as key ranges (no [T, T]
    // table; the ranges are whole numbers in F32, exact below 2^24).
    transformer::BlockParams bp;
    bp.n_heads = g.H;
    bp.head_dim = g.h;
    bp.scale = g.scale;
    const bool fast = w.host_kernels && flash && transformer::takes(bp) && T <= (1 << 24);
    for (int32_t i = 0; i < L; ++i) {
        const MoonshineStreamingEncBlock& b = w.enc_blocks[static_cast<size_t>(i)];
        if (fast) {
            transformer::BlockView v;
            v.norm_attn_w = b.norm_attn_w, v.q_w = b.q_w, v.k_w = b.k_w, v.v_w = b.v_w, v.o_w = b.o_w;
            v.norm_ffn_w = b.norm_ffn_w, v.fc1_w = b.fc1_w, v.fc1_b = b.fc1_b, v.fc2_w = b.fc2_w, v.fc2_b = b.fc2_b;
            bp.key_bounds = window_input(i, true);
            if (ggml_tensor* y = transformer::block(ctx, x, v, bp)) {
                x = y;
                r.block_out.push_back(x);
                if (dump_block_index(i, L)) {
                    std::snprintf(name, sizeof name, "enc.block.%d.out", i);
                    named(x, name);
                    mark(x);
                }
                continue;
            }
        }
        // The block refused this layer's shapes: its own graph, with the mask.
        r.bounds_in[static_cast<size_t>(i)] = nullptr;
        ggml_tensor* mask = ggml_cast(ctx, window_input(i, false), GGML_TYPE_F16);
        ggml_tensor* xn = ln(ctx, x, b.norm_attn_w);
        ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.q_w, xn), g.h, g.H, T);
        ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.k_w, xn), g.h, g.H, T);
        ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.v_w, xn), g.h, g.H, T);
        q = ggml_permute(ctx, q, 0, 2, 1, 3); // [h, T, H]
        k = ggml_permute(ctx, k, 0, 2, 1, 3);
        v = ggml_permute(ctx, v, 0, 2, 1, 3);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.o_w, moonshine::attend(ctx, q, k, v, mask, g, flash)));

        xn = ln(ctx, x, b.norm_ffn_w);
        ggml_tensor* y = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_mul_mat(ctx, b.fc1_w, xn), b.fc1_b));
        x = ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, b.fc2_w, y), b.fc2_b));
        r.block_out.push_back(x);
        if (dump_block_index(i, L)) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            named(x, name);
            mark(x);
        }
    }
    x = named(graph::layer_norm(ctx, x, w.enc_final_norm_w, nullptr, fast), "enc.final");
    ggml_set_output(x);

    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming encoder: ggml_new_graph_custom failed");
        return EncoderBuild{};
    }
    ggml_build_forward_expand(gf, x);
    r.audio_in = audio;
    r.out = x;
    r.dbg_audio_in = audio;
    r.cmvn_out = cmvn;
    r.comp_out = comp;
    r.linear_out = lin;
    r.conv1_out = conv1;
    r.conv2_out = conv2;
    r.final_out = x;
    r.graph = gf;
    r.T = T;
    return r;
}

} // namespace orvel::moonshine_streaming
