// Depthwise convolutions and layer norms for ggml's CPU backend, each as one
// node. ggml runs the conformer's depthwise convolution on strided views
// after a copy of the kernel to F32, then the bias, the norm and the SiLU as
// nodes of their own, each a pass over the activations and, with several
// threads, a barrier; here the kernel is read in its stored type, every
// output is finished (bias, norm, SiLU) as it is stored, and the work splits
// over ggml's own compute threads by frames, vectorised over channels.
//
// Every output element is computed by the same instruction sequence whatever
// the thread count, the batch or the frame count, so a frame's result does
// not depend on what else is in the graph. Callers check takes_*() first and
// keep ggml's own nodes otherwise.
#pragma once

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace orvel::host_conv {

// True when this processor runs these kernels (AVX2 with FMA and F16C).
bool available();

// The norm applied to the depthwise sums (plus bias): a per-channel scale
// and shift (a folded batch norm), or a layer norm over the channels of each
// frame (eps 1e-5) with gain `scale` and bias `shift` (shift may be null).
struct DwNorm {
    ggml_tensor* scale = nullptr;
    ggml_tensor* shift = nullptr;
    bool layer_norm = false;
};

// The convolution module's depthwise convolution in the block's own layout:
// x [C, T, B] F32 with contiguous channel rows, kernel [K, 1, C] in F32 or
// F16, bias [C] (opt). The input is preceded by `left` frames (the cache
// [left, C, B], time fastest, when given; zeros otherwise) and followed by
// `right` zero frames, K = left + right + 1. `mask` [T, 1, B] (opt)
// multiplies the input frames as they are read. Result: silu(norm(conv +
// bias)), [C, T, B] contiguous.
// takes_1d is asked before x is built, with its shape.
bool takes_1d(int64_t C, int64_t T, int64_t B, const ggml_tensor* kernel, const ggml_tensor* bias,
              const DwNorm& norm, const ggml_tensor* cache, const ggml_tensor* mask, int left, int right);
ggml_tensor* depthwise_1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                          const DwNorm& norm, ggml_tensor* cache, ggml_tensor* mask, int left, int right);

// depthwise_1d over the convolution module's gated linear unit: y [2C, T, B]
// F32 with contiguous channel rows (a view is fine), the convolution's input
// frame t being y[0:C, t] * sigmoid(y[C:2C, t]). Each thread gates the frames
// its outputs read as it goes, so the gated activations are never stored.
// takes_glu(y, C) and takes_1d (with the gated shape) decide.
bool takes_glu(const ggml_tensor* y, int64_t C);
ggml_tensor* glu_depthwise_1d(ggml_context* ctx, ggml_tensor* y, ggml_tensor* kernel, ggml_tensor* bias,
                              const DwNorm& norm, ggml_tensor* cache, ggml_tensor* mask, int left, int right);
// The gated frames themselves, [C, T, B] contiguous, each value the one
// glu_depthwise_1d convolves (for a streaming cache that keeps some of them).
ggml_tensor* glu(ggml_context* ctx, ggml_tensor* y);

// The subsampling front's 3 x 3 stride-2 depthwise convolution, channels
// fastest: x [C, W, H, B] F32 contiguous, kernel [3, 3, 1, C] in F32 or F16,
// bias [C] (opt). The input sits `pad` zeros in from the top-left corner and
// is followed by zeros; the result is [C, out_w, out_h, B] with the bias added.
// The stage before it is finished as the input is read: ReLU when `relu`,
// then times `mask` [1, H, 1, B] (opt), the valid-frame mask.
bool takes_2d(const ggml_tensor* x, const ggml_tensor* kernel, const ggml_tensor* bias, const ggml_tensor* mask,
              int pad, int64_t out_w, int64_t out_h);
ggml_tensor* depthwise_2d_s2(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                             ggml_tensor* mask, bool relu, int pad, int64_t out_w, int64_t out_h);

// The subsampling front's first two stages in one node, so the first
// stage's [C, W1, H1, B] activations are never written out: x [F, T, 1, B]
// F32 contiguous (one input channel), k0 [3, 3, 1, C] in F32 or F16 with
// bias b0 [C] (opt), stride 2 and padding 1, rectified, times `mask`
// [1, H1, 1, B] (opt), then depthwise_2d_s2's stage with kernel k2
// [3, 3, 1, C] and bias b2 [C] (opt) at padding 1. W1 = (F - 1) / 2 + 1,
// H1 = (T - 1) / 2 + 1; the result is [C, (W1 - 1) / 2 + 1, (H1 - 1) / 2 + 1,
// B]. C must be a multiple of 8.
bool takes_front_2d(const ggml_tensor* x, const ggml_tensor* k0, const ggml_tensor* b0, const ggml_tensor* mask,
                    const ggml_tensor* k2, const ggml_tensor* b2);
ggml_tensor* conv0_relu_depthwise_2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* k0, ggml_tensor* b0,
                                     ggml_tensor* mask, ggml_tensor* k2, ggml_tensor* b2);

// The subsampling front's last stage flattened for its projection: x
// [C, F, T, B] F32 contiguous, rectified, times `mask` [1, T, 1, B] (opt),
// each frame's values reordered channel by channel, frequency fastest:
// [F * C, T, B].
bool takes_flatten(const ggml_tensor* x, const ggml_tensor* mask);
ggml_tensor* relu_mask_flatten(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask);

// The unfolded input of a 3 x 3, stride-2, padding-1 convolution over
// channels-first x [C, W, H, B] F32 contiguous: [9 C, W', H', B] with W' =
// (W - 1) / 2 + 1 (H' likewise), each column the taps (ky, kx) in that
// order, each tap's C channels contiguous (zeros outside the input). The
// kernel rows it meets are [C, 3 (x), 3 (y)] flattened.
bool takes_im2col(const ggml_tensor* x);
ggml_tensor* im2col_3x3_s2(ggml_context* ctx, ggml_tensor* x);

// The unfolded input of a 1-D convolution over channels-first x [C, T]
// F32 (contiguous channel rows), kernel K, `stride`, `pad` zeros each side:
// [C K, T_out], column t channel by channel, each channel's K frames from
// stride * t - pad (zeros outside), T_out = (T + 2 pad - K) / stride + 1.
// The columns ggml's im2col makes from the transposed [T, C] input, so the
// [K, C, C_out] kernel meets them as it is; a copy, without the transpose.
bool takes_im2col_1d(const ggml_tensor* x, int64_t K, int stride, int pad);
ggml_tensor* im2col_1d(ggml_context* ctx, ggml_tensor* x, int64_t K, int stride, int pad);

// Layer norm over dimension 0 (eps 1e-5) times w plus b (b opt), x F32 with
// contiguous rows; the result is contiguous.
bool takes_norm(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b);
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// The same with epsilon `eps` (takes_norm decides for both).
ggml_tensor* layer_norm_eps(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);
// The operands of a node that layer_norm or layer_norm_eps made, so that a
// consumer of its rows may normalise them itself as it reads them (one
// node and one pass over the rows fewer); false for any other node.
struct NormOperands {
    ggml_tensor* x = nullptr;
    ggml_tensor* w = nullptr; // opt
    ggml_tensor* b = nullptr; // opt
    float eps = 1e-5f;
};
bool norm_operands(const ggml_tensor* t, NormOperands& out);
// One row of n values normalised to the bits that node gives it (w and b
// opt, as the node's).
void norm_row_as_node(const float* x, float* out, int64_t n, const float* w, const float* b, float eps);

// A group norm of one group: x [C, T] F32 contiguous normalised over all of
// its elements together (their mean and variance, epsilon eps), then times
// w [C] plus b [C] per channel (each opt). ggml's group norm gives one group
// to one thread; here two nodes split the frames over every thread, the
// first gathering the statistics of fixed stretches of frames, the second
// combining them in a fixed order and normalising, so a result does not
// depend on the thread count. Plain C++: any processor.
bool takes_group_norm_1(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b);
ggml_tensor* group_norm_1(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);

// SAN-M's memory block: v [C, T, B] F32 with contiguous channel rows (a
// strided view is fine), kernel [K, 1, C] in F32 or F16 with K odd, centred
// ((K - 1) / 2 zero frames each side); `mask` [1, T, B] (opt) multiplies the
// frames entering the convolution. Result: conv + v (unmasked) + residual
// (opt, shaped like v), [C, T, B] contiguous.
bool takes_fsmn(const ggml_tensor* v, const ggml_tensor* kernel, const ggml_tensor* mask,
                const ggml_tensor* residual);
ggml_tensor* fsmn(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, ggml_tensor* mask, ggml_tensor* residual);

} // namespace orvel::host_conv
