/*
 * Turns a log-mel spectrogram into audio rows for the decoder. compute_encoder_timing comes first,
 * since its counts size the packed input, the position table, the mask and the graph. The
 * spectrogram is cut into equal chunks that pass through three stride-2 convolutions as separate
 * images, get a position code that restarts in each chunk, and are then joined into one sequence
 * for the transformer blocks. With host kernels the CPU's packed products replace the plain ggml
 * ones, with the same output shapes. The graph builders only declare their inputs; the caller
 * fills them after allocation.
 */
#include "models/qwen3_asr/encoder.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/host_conv.h"
#include "layers/host_gemm.h"
#include "layers/transformer_block.h"

namespace orvel::qwen3_asr {

using graph::named;

namespace {

// Shared by both encoder graphs and, unlike the decoder's budget, independent of the layer count;
// ggml aborts when a graph overflows it, so a much deeper encoder needs a larger value.
constexpr size_t kGraphNodes = 8192;

// The bias may be null. When present it is one value per output feature and is broadcast over the
// rows.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// A 3x3, stride-2, padding-1 convolution over [W, H, C_in, N], returned
// channel-first as [C_out, W', H', N] with the bias added and GELU applied.
// The im2col stays F32 (ggml_conv_2d rounds it to F16 for every kernel type
// but BF16), and an F16 kernel is widened so the product accumulates in F32.
// With `host` the product is the packed one, which reads an F16 kernel as it
// is stored and adds the bias and GELU as it stores its sums.
ggml_tensor* conv_stage(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, bool host) {
    // The kernel serves only for its shape here. Along each axis the size n becomes (n - 1) / 2 +
    // 1, so 200 frames give 100, and each column holds the 9 * C_in inputs of one output position.
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, 2, 2, 1, 1, 1, 1, true, GGML_TYPE_F32); // [K, W', H', N]
    if (host) {
        ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], kernel->ne[3]);
        ggml_tensor* c2 = ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2] * cols->ne[3]);
        ggml_tensor* y = host_gemm::linear(ctx, k2, c2, bias, true, host_gemm::Act::Gelu);
        return ggml_reshape_4d(ctx, y, kernel->ne[3], cols->ne[1], cols->ne[2], cols->ne[3]);
    }
    ggml_tensor* k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
    ggml_tensor* k2 = ggml_reshape_2d(ctx, k, k->ne[0] * k->ne[1] * k->ne[2], k->ne[3]);
    ggml_tensor* c2 = ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2] * cols->ne[3]);
    ggml_tensor* y = ggml_mul_mat(ctx, k2, c2); // [C_out, W' H' N]
    // The product puts the output channels first, which is why the bias broadcasts without a
    // reshape and why a following plain stage needs a permute.
    y = ggml_reshape_4d(ctx, y, kernel->ne[3], cols->ne[1], cols->ne[2], cols->ne[3]);
    return ggml_gelu_erf(ctx, ggml_add(ctx, y, bias));
}

// dst [C_in, 3, 3, C_out] = src [3, 3, C_in, C_out] permuted, in the
// kernel's own type, output channels split over the threads: ggml's copy of
// the permuted view goes element by element and splits over three rows.
template <class E>
void reorder_kernel_rows(ggml_tensor* dst, const ggml_tensor* src, int ith, int nth) {
    const int64_t KW = src->ne[0], KH = src->ne[1], C = src->ne[2], O = src->ne[3];
    // Contiguous ranges that meet without gap or overlap: 10 channels on 4 threads give 0-1, 2-4,
    // 5-6 and 7-9. Threads write to separate parts of dst, so no lock is needed.
    for (int64_t o = O * ith / nth; o < O * (ith + 1) / nth; ++o)
        for (int64_t c = 0; c < C; ++c)
            for (int64_t ky = 0; ky < KH; ++ky) {
                // The element at (kx, ky, c, o) moves to (c, kx, ky, o). Source steps follow
                // src->nb, while channels in dst lie sizeof(E) apart because dst is freshly
                // allocated and dense.
                const char* in = static_cast<const char*>(src->data) + ky * src->nb[1] + c * src->nb[2] + o * src->nb[3];
                char* out = static_cast<char*>(dst->data) + ky * dst->nb[2] + o * dst->nb[3] + c * sizeof(E);
                for (int64_t kx = 0; kx < KW; ++kx)
                    *reinterpret_cast<E*>(out + kx * dst->nb[1]) = *reinterpret_cast<const E*>(in + kx * src->nb[0]);
            }
}

// F16 values are moved as raw 16-bit words, without conversion. The other branch assumes four-byte
// floats, so callers must pass F32 or F16 only, as build_stem makes sure.
void reorder_kernel_op(ggml_tensor* dst, int ith, int nth, void*) {
    if (dst->src[0]->type == GGML_TYPE_F16) reorder_kernel_rows<uint16_t>(dst, dst->src[0], ith, nth);
    else reorder_kernel_rows<float>(dst, dst->src[0], ith, nth);
}

// A custom op is a host function, so this belongs on the CPU backend only. GGML_N_TASKS_MAX asks
// for all threads, and the kernel becomes src[0] of the result, where the callback finds it.
ggml_tensor* reorder_kernel(ggml_context* ctx, ggml_tensor* kernel) {
    ggml_tensor* args[1] = {kernel};
    return ggml_custom_4d(ctx, kernel->type, kernel->ne[2], kernel->ne[0], kernel->ne[1], kernel->ne[3], args, 1,
                          reorder_kernel_op, GGML_N_TASKS_MAX, nullptr);
}

// The same stage over a channels-first input x [C_in, W, H, N] (the packed
// product's own output layout): the input is unfolded tap by tap in runs of
// channels and the kernel's rows reordered to match, [C_in, 3, 3] per output
// channel; the result is [C_out, W', H', N] as above.
ggml_tensor* conv_stage_cf(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x) {
    ggml_tensor* cols = host_conv::im2col_3x3_s2(ctx, x); // [9 C_in, W', H', N]
    ggml_tensor* k = reorder_kernel(ctx, kernel); // [C_in, 3, 3, C_out]
    ggml_tensor* k2 = ggml_reshape_2d(ctx, k, k->ne[0] * k->ne[1] * k->ne[2], k->ne[3]);
    ggml_tensor* c2 = ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2] * cols->ne[3]);
    ggml_tensor* y = host_gemm::linear(ctx, k2, c2, bias, true, host_gemm::Act::Gelu);
    return ggml_reshape_4d(ctx, y, kernel->ne[3], cols->ne[1], cols->ne[2], cols->ne[3]);
}

// The stem over n_images chunks: [C, t', M', n_images] channel-first, or
// null after a logged error when the time length is not t.
ggml_tensor* build_stem(ggml_context* ctx, const QwenAsrWeights& w, ggml_tensor* mel, int64_t t, bool batched) {
    // Both are needed: the weights' flag says that host operators may be used, and available()
    // that this machine has them.
    const bool host = w.host_kernels && host_gemm::available();
    // The mel input has a single channel, so the ordinary layout serves the first stage in either
    // case.
    ggml_tensor* y = conv_stage(ctx, w.conv0_w, w.conv0_b, mel, host);
    // Matches what the channels-first stage can handle: the two types reorder_kernel_op copies,
    // and the fixed 3x3 size of its unfolding.
    auto cf_kernel = [](const ggml_tensor* k) {
        return (k->type == GGML_TYPE_F32 || k->type == GGML_TYPE_F16) && k->ne[0] == 3 && k->ne[1] == 3;
    };
    // Both later kernels are checked before either stage is built, because conv_stage_cf has no
    // fallback and the two stages share one layout.
    if (host && host_conv::takes_im2col(y) && cf_kernel(w.conv1_w) && cf_kernel(w.conv2_w)) {
        y = conv_stage_cf(ctx, w.conv1_w, w.conv1_b, y);
        y = conv_stage_cf(ctx, w.conv2_w, w.conv2_b, y); // [C, t', M', N]
    } else {
        // Axis 0 goes to place 2, and axes 1 and 2 move down, which brings the channels back
        // behind the image axes that ggml_im2col expects. ggml_cont makes the permuted view dense.
        y = ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3)); // [W', H', C, N]
        y = conv_stage(ctx, w.conv1_w, w.conv1_b, y, host);
        y = ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3));
        y = conv_stage(ctx, w.conv2_w, w.conv2_b, y, host); // [C, t', M', N]
    }
    // The position table and the mask are sized from t, so a stem that yields another length has
    // to stop the build here and not misalign them. The batched flag changes only the message.
    if (y->ne[1] != t) {
        if (batched) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr encoder(batched): post-conv W=%lld != per_chunk_aftercnn=%lld",
                    static_cast<long long>(y->ne[1]), static_cast<long long>(t));
        } else {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                    static_cast<long long>(y->ne[1]), static_cast<long long>(t));
        }
        return nullptr;
    }
    return y;
}

// Stem, flattening (channel 0's frequencies first), stem projection and the
// per-chunk position code: [D, t, N].
ggml_tensor* build_rows(ggml_context* ctx, const QwenAsrWeights& w, ggml_tensor* stem, ggml_tensor* pos,
                        ggml_tensor** subsample_tap) {
    // [C, t, M', N] -> [M', C, t, N]
    ggml_tensor* y = ggml_cont(ctx, ggml_permute(ctx, stem, 1, 2, 0, 3));
    // Within a row the frequency runs fastest, so channel c, bin m sits at c * M' + m. With 128
    // mel bins M' is 16 after 64 and 32, and the projection must take 16 * C inputs in this order.
    y = ggml_reshape_3d(ctx, y, y->ne[0] * y->ne[1], y->ne[2], y->ne[3]);
    if (w.host_kernels) {
        // One product over every chunk's frames: a chunk's few frames alone
        // would leave the register tile's columns mostly empty.
        const int64_t t = y->ne[1], N = y->ne[2];
        y = host_gemm::mul_mat(ctx, w.conv_out_w, ggml_reshape_2d(ctx, y, y->ne[0], t * N), true);
        y = ggml_reshape_3d(ctx, y, y->ne[0], t, N);
    } else {
        y = ggml_mul_mat(ctx, w.conv_out_w, y);
    }
    y = named(y, "enc.subsample.out");
    // The tap is taken before the position code is added.
    if (subsample_tap != nullptr) *subsample_tap = y;
    // pos is [D, t] and is broadcast over the N chunks, so row 0 of every chunk gets the same
    // code.
    return ggml_add(ctx, y, pos);
}

// On the CPU backend alone the blocks take the shared fast form, flash or
// not: its attention keeps F32 as the plain form does, in linear memory.
bool fast_blocks(const QwenAsrWeights& w, const QwenAsrHParams& hp) {
    // The graph builders use this answer for the mask type and build_tail for the block form. They
    // must agree, since the fast block takes an F32 mask.
    transformer::BlockParams bp;
    bp.n_heads = hp.enc_n_heads;
    // Guards the division when the head count is zero.
    bp.head_dim = hp.enc_n_heads > 0 ? hp.enc_d_model / hp.enc_n_heads : 0;
    return w.host_kernels && transformer::takes(bp);
}

// Runs the blocks, the final norm and the two-layer projection to the decoder's width. taps is
// null for the batched graph, which then names no intermediate block outputs.
ggml_tensor* build_tail(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp, ggml_tensor* x,
                        ggml_tensor* mask, bool use_flash, EncoderGraph* taps) {
    const int32_t n = hp.enc_n_layers;
    const bool fast = fast_blocks(w, hp);
    char name[64];
    for (int32_t il = 0; il < n; ++il) {
        x = build_enc_block(ctx, x, mask, w.enc_blocks[static_cast<size_t>(il)], hp.enc_d_model, hp.enc_n_heads,
                            use_flash, fast);
        if (taps != nullptr && il == 0) {
            taps->block0_out = named(x, "enc.block.0.out");
        } else if (taps != nullptr && il == n - 1) {
            // Reached only when there are at least two layers; with a single one the first branch
            // takes it and block_last_out stays null.
            std::snprintf(name, sizeof name, "enc.block.%d.out", il);
            taps->block_last_out = named(x, name);
        }
    }
    x = named(graph::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b, fast), "enc.ln_post.out");
    if (taps != nullptr) taps->ln_post_out = x;
    if (fast) {
        x = host_gemm::linear(ctx, w.proj1_w, x, w.proj1_b, true, host_gemm::Act::Gelu);
        x = named(host_gemm::linear(ctx, w.proj2_w, x, w.proj2_b, true), "enc.proj.out");
    } else {
        x = ggml_gelu_erf(ctx, linear(ctx, w.proj1_w, w.proj1_b, x));
        x = named(linear(ctx, w.proj2_w, w.proj2_b, x), "enc.proj.out");
    }
    // Keeps the allocator from reusing the result's memory before the caller has read it.
    ggml_set_output(x);
    return x;
}

} // namespace

// With a window of 50, chunks are 100 frames long and 250 frames make 3 chunks, the last of 50.
// The three convolutions take 100 to 50, 25, 13 and 50 to 25, 13, 7, giving 3 * 13 = 39 padded
// rows, of which 2 * 13 + 7 = 33 are audio.
EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams& hp) {
    EncoderTiming t;
    t.n_mel_frames = n_mel_frames;
    t.chunk_frames = 2 * hp.enc_n_window;
    // Avoids dividing by a zero chunk length; the remaining counts keep their initial values.
    if (n_mel_frames <= 0 || hp.enc_n_window <= 0) return t;
    // Rounds up, in 64 bits so that adding the chunk length to a large frame count cannot
    // overflow.
    t.n_chunks = static_cast<int32_t>((static_cast<int64_t>(n_mel_frames) + t.chunk_frames - 1) / t.chunk_frames);
    // Lies between 1 and chunk_frames: 200 frames in chunks of 100 give 2 chunks and a full last
    // one, not an empty third.
    t.last_chunk_frames = n_mel_frames - (t.n_chunks - 1) * t.chunk_frames;
    t.per_chunk_aftercnn = aftercnn_len(t.chunk_frames);
    t.last_chunk_aftercnn = aftercnn_len(t.last_chunk_frames);
    t.padded_tokens = t.n_chunks * t.per_chunk_aftercnn;
    t.n_audio_tokens = (t.n_chunks - 1) * t.per_chunk_aftercnn + t.last_chunk_aftercnn;
    return t;
}

// mel holds each bin's whole time line in turn, n_mels by n_frames. The output is ordered chunk,
// bin, frame, which is the memory order of the graph's [W, M, 1, N] input.
void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const EncoderTiming& timing,
                     std::vector<float>& out) {
    const size_t W = static_cast<size_t>(timing.chunk_frames > 0 ? timing.chunk_frames : 0);
    const size_t N = static_cast<size_t>(timing.n_chunks > 0 ? timing.n_chunks : 0);
    const size_t M = static_cast<size_t>(n_mels > 0 ? n_mels : 0);
    // Zeroing first provides the padding of a short last chunk. It also means that a null mel
    // still yields a buffer of the full size.
    out.assign(N * M * W, 0.0f);
    if (mel == nullptr || n_frames <= 0) return;
    const size_t T = static_cast<size_t>(n_frames);
    for (size_t c = 0; c < N; ++c) {
        const size_t first = c * W;
        // timing may describe more frames than n_frames; stopping here keeps the unsigned T -
        // first from wrapping.
        if (first >= T) break;
        // For 250 frames in chunks of 100, chunk 2 starts at 200 and copies 50 frames per bin,
        // leaving 50 zeros behind them.
        const size_t len = std::min(W, T - first);
        for (size_t m = 0; m < M; ++m)
            std::memcpy(out.data() + c * M * W + m * W, mel + m * T + first, len * sizeof(float));
    }
}

// Each row holds all its sines first and then all its cosines, not interleaved, so row 0 is half
// zeros and half ones.
std::vector<float> build_sinusoid_pe(int32_t channels, int32_t length, float max_timescale) {
    std::vector<float> pe;
    if (channels <= 0 || length <= 0) return pe;
    pe.assign(static_cast<size_t>(channels) * static_cast<size_t>(length), 0.0f);
    // An odd width cannot be split in two, and a width of 2 would make half - 1 zero in the next
    // division. Such widths get a table of zeros.
    if (channels % 2 != 0 || channels < 4) return pe;
    const int32_t half = channels / 2;
    // Spaces the rates geometrically from 1 at j = 0 down to 1 / max_timescale at j = half - 1.
    // With 4 channels and 10000 the two rates are 1 and 0.0001.
    const double inc = std::log(static_cast<double>(max_timescale)) / static_cast<double>(half - 1);
    for (int32_t i = 0; i < length; ++i) {
        float* row = pe.data() + static_cast<size_t>(i) * static_cast<size_t>(channels);
        for (int32_t j = 0; j < half; ++j) {
            const double a = static_cast<double>(i) * std::exp(-inc * j);
            row[j] = static_cast<float>(std::sin(a));
            row[half + j] = static_cast<float>(std::cos(a));
        }
    }
    return pe;
}

// The mask is added to the attention scores, so zeros let each audio row attend to every other,
// across chunk borders too. The values are floats; when the graph's mask is F16 the caller has to
// convert them.
std::vector<float> build_cu_seqlens_mask(const EncoderTiming& timing, const QwenAsrHParams&) {
    const size_t R = static_cast<size_t>(timing.n_audio_tokens > 0 ? timing.n_audio_tokens : 0);
    return std::vector<float>(R * R, 0.0f);
}

// A pre-norm block: attention and then feed-forward, each added to its unnormalised input. With
// host set the shared CPU block is tried first, and the plain graph below is the fallback when it
// returns null.
ggml_tensor* build_enc_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncBlock& b,
                             int32_t d_model, int32_t n_heads, bool use_flash, bool host) {
    // d_model must be a multiple of n_heads, because the heads are later merged back into exactly
    // d_model values.
    const int64_t dh = d_model / n_heads, T = x->ne[1], B = x->ne[2];
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    if (host) {
        transformer::BlockParams bp;
        bp.n_heads = n_heads;
        bp.head_dim = dh;
        bp.scale = scale;
        // Only an F32 mask can be handed over. Any other type leaves bp.mask null, and the test
        // below then keeps the fast block from running as if there were no mask.
        bp.mask = mask != nullptr && mask->type == GGML_TYPE_F32 ? mask : nullptr;
        transformer::BlockView v;
        v.norm_attn_w = b.norm_attn_w, v.norm_attn_b = b.norm_attn_b;
        v.q_w = b.q_w, v.q_b = b.q_b, v.k_w = b.k_w, v.k_b = b.k_b, v.v_w = b.v_w, v.v_b = b.v_b;
        v.o_w = b.out_w, v.o_b = b.out_b;
        v.norm_ffn_w = b.norm_ffn_w, v.norm_ffn_b = b.norm_ffn_b;
        v.fc1_w = b.fc1_w, v.fc1_b = b.fc1_b, v.fc2_w = b.fc2_w, v.fc2_b = b.fc2_b;
        if (mask == nullptr || bp.mask != nullptr)
            if (ggml_tensor* y = transformer::block(ctx, x, v, bp)) return y;
    }
    ggml_tensor* h = graph::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    auto heads = [&](ggml_tensor* w, ggml_tensor* bias) {
        ggml_tensor* y = ggml_reshape_4d(ctx, linear(ctx, w, bias, h), dh, n_heads, T, B);
        // Swaps heads and time so that the products below run over time separately for each head
        // and batch item.
        return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3)); // [dh, T, nh, B]
    };
    ggml_tensor* q = heads(b.q_w, b.q_b);
    ggml_tensor* k = heads(b.k_w, b.k_b);
    ggml_tensor* v = heads(b.v_w, b.v_b);
    ggml_tensor* attn = nullptr;
    if (use_flash) {
        attn = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        // Asks for the attention to be computed in F32 even where the backend would use half
        // precision.
        ggml_prec_set_acc(attn, GGML_PREC_F32);
        // [dh, nh, T, B]
    } else {
        // Keys come first in the result, and the softmax runs over that axis, so each query's
        // weights sum to 1. Scaling is applied before the mask is added.
        ggml_tensor* kq = ggml_mul_mat(ctx, k, q); // [T_k, T_q, nh, B]
        kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
        // Transposed so that the product sums over the keys' time axis, the first axis of both
        // operands.
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [T, dh, nh, B]
        ggml_tensor* kqv = ggml_mul_mat(ctx, vt, kq);                      // [dh, T_q, nh, B]
        attn = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));          // [dh, nh, T, B]
    }
    attn = B == 1 ? ggml_reshape_2d(ctx, attn, d_model, T) : ggml_reshape_3d(ctx, attn, d_model, T, B);
    x = ggml_add(ctx, x, linear(ctx, b.out_w, b.out_b, attn));
    ggml_tensor* h2 = graph::layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    ggml_tensor* f = linear(ctx, b.fc2_w, b.fc2_b, ggml_gelu_erf(ctx, linear(ctx, b.fc1_w, b.fc1_b, h2)));
    return ggml_add(ctx, x, f);
}

// timing must come from compute_encoder_timing with the same hp. On failure the graph stays null,
// though input tensors may already have been created.
EncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                 const EncoderTiming& timing, bool use_flash) {
    EncoderGraph g;
    g.timing = timing;
    if (ctx == nullptr || timing.n_chunks <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)",
                static_cast<void*>(ctx), timing.n_chunks);
        return g;
    }
    const int64_t D = hp.enc_d_model, M = hp.enc_num_mel_bins, W = timing.chunk_frames, N = timing.n_chunks;
    const int64_t t = timing.per_chunk_aftercnn, R = timing.n_audio_tokens;
    g.mel_in = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W, M, 1, N), "enc.mel_in");
    ggml_set_input(g.mel_in);
    g.pos_emb = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t), "enc.pos_emb.in");
    ggml_set_input(g.pos_emb);
    const bool fast = fast_blocks(w, hp);
    // F16 is used only for ggml's flash attention; the plain and the fast form get F32. The caller
    // should look at the tensor's type before filling it.
    g.attn_mask =
        named(ggml_new_tensor_2d(ctx, use_flash && !fast ? GGML_TYPE_F16 : GGML_TYPE_F32, R, R), "enc.attn_mask.in");
    ggml_set_input(g.attn_mask);

    ggml_tensor* stem = build_stem(ctx, w, g.mel_in, t, false);
    if (stem == nullptr) return g;
    ggml_tensor* x = build_rows(ctx, w, stem, g.pos_emb, &g.subsample_out);
    // Joins the chunks end to end into one sequence of N * t rows, in time order.
    x = ggml_reshape_2d(ctx, ggml_cont(ctx, x), D, N * t);
    // Cuts the rows that come from the last chunk's padding, in the example above 39 down to 33.
    // Taking the first R rows is enough because only the last chunk can be short. The copy makes
    // the view dense.
    if (R < N * t) x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, R, x->nb[1], 0));
    g.pos_add_out = named(x, "enc.pos_add.out");

    g.out = build_tail(ctx, w, hp, x, g.attn_mask, use_flash, &g);
    g.proj_out = g.out;

    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    // Taps that were not produced are null and skipped. The rest are marked for dumping and added
    // to the graph explicitly.
    for (ggml_tensor* tap : {g.subsample_out, g.pos_add_out, g.block0_out, g.block_last_out, g.ln_post_out}) {
        if (tap == nullptr) continue;
        debug::mark_tensor_for_dump(tap);
        ggml_build_forward_expand(g.graph, tap);
    }
    debug::mark_tensor_for_dump(g.out);
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

// Every item gets n_chunks_max chunks and S rows, and padding rows are not cut as in the single
// graph. The caller's mask therefore has to close them off, and only an item's real rows should be
// read from the result.
EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                                int32_t n_chunks_max, int32_t n_batch, bool use_flash) {
    EncoderGraphBatched g;
    if (ctx == nullptr || n_chunks_max <= 0 || n_batch <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
                n_chunks_max, n_batch);
        return g;
    }
    const int64_t D = hp.enc_d_model, M = hp.enc_num_mel_bins, W = 2 * static_cast<int64_t>(hp.enc_n_window);
    const int64_t t = aftercnn_len(static_cast<int32_t>(W)), S = t * n_chunks_max;
    g.n_batch = n_batch;
    g.n_chunks_max = n_chunks_max;
    g.per_chunk_aftercnn = static_cast<int32_t>(t);
    g.rows_per_slot = static_cast<int32_t>(S);
    // Chunk c of item b is image b * n_chunks_max + c, so with 3 chunks per item, chunk 2 of item
    // 1 is image 5. The later reshape to [D, S, n_batch] relies on this order.
    g.mel_in = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W, M, 1, static_cast<int64_t>(n_batch) * n_chunks_max),
                     "enc.mel_in");
    ggml_set_input(g.mel_in);
    g.pos_emb = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t), "enc.pos_emb.in");
    ggml_set_input(g.pos_emb);
    // One mask per item, since the amount of padding differs; the third dimension of 1 is
    // broadcast over the heads.
    g.attn_mask =
        named(ggml_new_tensor_4d(ctx, use_flash && !fast_blocks(w, hp) ? GGML_TYPE_F16 : GGML_TYPE_F32, S, S, 1,
                                 n_batch),
              "enc.attn_mask.in");
    ggml_set_input(g.attn_mask);

    ggml_tensor* stem = build_stem(ctx, w, g.mel_in, t, true);
    if (stem == nullptr) return g;
    ggml_tensor* x = build_rows(ctx, w, stem, g.pos_emb, nullptr);
    x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), D, S, n_batch);
    g.out = build_tail(ctx, w, hp, x, g.attn_mask, use_flash, nullptr);

    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

} // namespace orvel::qwen3_asr
