/*
 * Binds the file's tensors to the encoder's weight structure and reduces its batch norms to plain
 * host arrays. Binding looks up every tensor by name, with the types and shape that the
 * hyper-parameters demand, and stops at the first mismatch. The raw batch-norm tensors are listed
 * apart from the blocks, because they serve only as input to the fold. The fold must run after the
 * tensor data is loaded, and it empties that list when it succeeds.
 */
#include "models/medasr/weights.h"

#include <cstdio>

#include "core/log.h"
#include "core/weights.h"
#include "layers/batch_norm.h"

namespace orvel::medasr {

namespace {

constexpr const char* kTag = "medasr";
// Batch norm adds this to the variance before the square root, which keeps the division finite for
// a channel with zero variance.
constexpr float kBnEps = 1e-5f;
using weights::conv_types;
using weights::f32_types;
using weights::matrix_types;

// The false result ends the caller's || chain at the first tensor that does not fit. out is set to
// null in that case.
bool get(ggml_context* ctx, ggml_tensor*& out, const std::vector<ggml_type>& types, const std::vector<int64_t>& ne,
         const char* name) {
    out = weights::find_tensor(ctx, name, types, ne, kTag);
    return out != nullptr;
}

// Block 3 with leaf "attn_q.weight" looks up "enc.blocks.3.attn_q.weight". The leaves used below
// fit well within the buffer; snprintf would cut a longer name instead of writing past the end.
bool get_block(ggml_context* ctx, ggml_tensor*& out, const std::vector<ggml_type>& types,
               const std::vector<int64_t>& ne, int block, const char* leaf) {
    char name[128];
    std::snprintf(name, sizeof name, "enc.blocks.%d.%s", block, leaf);
    return get(ctx, out, types, ne, name);
}

} // namespace

// The pointers stored in w belong to ctx and must not be used after it is freed. On failure w
// stays partly filled, so the caller has to discard it.
orvel_status build_medasr_weights(ggml_context* ctx, const MedAsrHParams& hp, MedAsrWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;
    const auto& MX = matrix_types();
    const auto& CV = conv_types();
    const auto& F = f32_types();
    // Held as 64-bit values to match ggml's dimension type, which also keeps products such as 2 *
    // h out of 32-bit arithmetic.
    const int64_t h = hp.hidden, I = hp.intermediate, k = hp.conv_kernel, K = hp.sub_kernel, C = hp.sub_channels,
                  V = hp.vocab_size, M = hp.num_mels, bins = hp.n_fft / 2 + 1, W = hp.win_length;

    // Shapes list the fastest dimension first: a dense matrix is {inputs, outputs} and a
    // convolution kernel is {width, inputs, outputs}. The filterbank's {M, bins} therefore means
    // that bands vary fastest, which is why make_mel_config transposes it.
    if (!get(ctx, w.mel_filterbank, F, {M, bins}, "frontend.mel_filterbank") ||
        !get(ctx, w.window, F, {W}, "frontend.window") ||
        !get(ctx, w.dense_0_w, MX, {hp.num_mel_bins, h}, "enc.subsampling.dense_0.weight") ||
        !get(ctx, w.dense_0_b, F, {h}, "enc.subsampling.dense_0.bias") ||
        !get(ctx, w.conv_0_w, CV, {K, h, h}, "enc.subsampling.conv_0.weight") ||
        !get(ctx, w.conv_0_b, F, {h}, "enc.subsampling.conv_0.bias") ||
        !get(ctx, w.conv_1_w, CV, {K, h, C}, "enc.subsampling.conv_1.weight") ||
        !get(ctx, w.conv_1_b, F, {C}, "enc.subsampling.conv_1.bias") ||
        !get(ctx, w.dense_1_w, MX, {C, h}, "enc.subsampling.dense_1.weight") ||
        !get(ctx, w.dense_1_b, F, {h}, "enc.subsampling.dense_1.bias"))
        return kBad;

    // n_layers is bounded when read, so these sizes are small.
    w.blocks.assign(static_cast<size_t>(hp.n_layers), MedAsrBlock{});
    // Sized together with the blocks, so entry i of both lists describes layer i. fuse_batch_norm
    // checks this size before it reads the list.
    w.raw_bn.assign(static_cast<size_t>(hp.n_layers), RawBnTensors{});
    for (int i = 0; i < hp.n_layers; ++i) {
        MedAsrBlock& b = w.blocks[static_cast<size_t>(i)];
        RawBnTensors& bn = w.raw_bn[static_cast<size_t>(i)];
        // The pointwise kernels have width 1 and mix channels, the first one widening h to 2 * h.
        // The depthwise kernel {k, 1, h} has one input per channel, so it filters along time
        // without mixing channels.
        if (!get_block(ctx, b.norm_ff1_w, F, {h}, i, "norm_ff1.weight") ||
            !get_block(ctx, b.ff1_up_w, MX, {h, I}, i, "ff1_up.weight") ||
            !get_block(ctx, b.ff1_down_w, MX, {I, h}, i, "ff1_down.weight") ||
            !get_block(ctx, b.norm_attn_w, F, {h}, i, "norm_attn.weight") ||
            !get_block(ctx, b.attn_q_w, MX, {h, h}, i, "attn_q.weight") ||
            !get_block(ctx, b.attn_k_w, MX, {h, h}, i, "attn_k.weight") ||
            !get_block(ctx, b.attn_v_w, MX, {h, h}, i, "attn_v.weight") ||
            !get_block(ctx, b.attn_o_w, MX, {h, h}, i, "attn_o.weight") ||
            !get_block(ctx, b.norm_conv_w, F, {h}, i, "norm_conv.weight") ||
            !get_block(ctx, b.conv_pw1_w, CV, {1, h, 2 * h}, i, "conv_pointwise1.weight") ||
            !get_block(ctx, b.conv_dw_w, CV, {k, 1, h}, i, "conv_depthwise.weight") ||
            !get_block(ctx, b.conv_pw2_w, CV, {1, h, h}, i, "conv_pointwise2.weight") ||
            !get_block(ctx, bn.weight, F, {h}, i, "conv_bn.weight") ||
            !get_block(ctx, bn.bias, F, {h}, i, "conv_bn.bias") ||
            !get_block(ctx, bn.running_mean, F, {h}, i, "conv_bn.running_mean") ||
            !get_block(ctx, bn.running_var, F, {h}, i, "conv_bn.running_var") ||
            !get_block(ctx, b.norm_ff2_w, F, {h}, i, "norm_ff2.weight") ||
            !get_block(ctx, b.ff2_up_w, MX, {h, I}, i, "ff2_up.weight") ||
            !get_block(ctx, b.ff2_down_w, MX, {I, h}, i, "ff2_down.weight") ||
            !get_block(ctx, b.norm_post_w, F, {h}, i, "norm_post.weight"))
            return kBad;
    }
    // The CTC projection is stored as a convolution of width 1, which is a linear map from h
    // values to V logits at each frame.
    if (!get(ctx, w.out_norm_w, F, {h}, "enc.out_norm.weight") ||
        !get(ctx, w.ctc_w, CV, {1, h, V}, "ctc.proj.weight") || !get(ctx, w.ctc_b, F, {V}, "ctc.proj.bias"))
        return kBad;
    return ORVEL_STATUS_OK;
}

// At inference batch norm is weight * (x - mean) / sqrt(var + eps) + bias, which is one scale and
// one shift per channel. With weight 2, bias 1, mean 3 and var 4, and eps left out, the scale is 1
// and the shift is 1 - 3 = -2. A second call on the same weights fails the size check, because
// success empties raw_bn.
orvel_status fuse_batch_norm(const MedAsrHParams& hp, MedAsrWeights& w, ggml_backend_t backend,
                             FoldedBatchNorm& out) {
    if (hp.n_layers < 1 || hp.hidden < 1 || backend == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (w.raw_bn.size() != static_cast<size_t>(hp.n_layers)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d",
                w.raw_bn.size(), hp.n_layers);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t n = static_cast<size_t>(hp.n_layers), h = static_cast<size_t>(hp.hidden);
    // Every inner vector gets its h floats now, since the read-back writes straight into their
    // storage.
    out.scale.assign(n, std::vector<float>(h, 0.0f));
    out.shift.assign(n, std::vector<float>(h, 0.0f));

    // Both lists have their final size from the start. The slots keep the addresses of their
    // elements, and growing a list would leave those addresses dangling.
    std::vector<ggml_tensor*> scale_t(n, nullptr), shift_t(n, nullptr);
    std::vector<batch_norm::FoldSlot> slots;
    for (size_t i = 0; i < n; ++i) {
        const RawBnTensors& r = w.raw_bn[i];
        if (r.weight == nullptr || r.bias == nullptr || r.running_mean == nullptr || r.running_var == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr fuse_batch_norm: missing raw BN tensor at layer %d",
                    static_cast<int>(i));
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        // Checked against h here: the read-back below copies h floats.
        for (const ggml_tensor* t : {r.weight, r.bias, r.running_mean, r.running_var}) {
            if (ggml_nelements(t) != hp.hidden) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr fuse_batch_norm: layer %d holds %lld values, expected %d",
                        static_cast<int>(i), static_cast<long long>(ggml_nelements(t)), hp.hidden);
                return ORVEL_STATUS_GGUF_LOAD_ERROR;
            }
        }
        slots.push_back({r.weight, r.bias, r.running_mean, r.running_var, &scale_t[i], &shift_t[i]});
    }

    // The fold keeps its results in tensors of its own; the graphs take them
    // as inputs, so they are read back and the tensors released.
    struct Owned {
        ggml_context* ctx = nullptr;
        ggml_backend_buffer_t buf = nullptr;
        ~Owned() {
            if (buf != nullptr) ggml_backend_buffer_free(buf);
            if (ctx != nullptr) ggml_free(ctx);
        }
    } folded;
    // Sets scale_t and shift_t through the addresses in the slots. The context and buffer go into
    // folded, whose destructor releases them on every return from here on, a failed fold included.
    const orvel_status st = batch_norm::fold(backend, slots, kBnEps, kTag, &folded.ctx, &folded.buf);
    if (st != ORVEL_STATUS_OK) return st;
    for (size_t i = 0; i < n; ++i) {
        // Must happen before folded goes out of scope, because these tensors live in its buffer.
        ggml_backend_tensor_get(scale_t[i], out.scale[i].data(), 0, h * sizeof(float));
        ggml_backend_tensor_get(shift_t[i], out.shift[i].data(), 0, h * sizeof(float));
    }
    // Drops the list of pointers, while the tensors themselves stay in the weight context. clear
    // alone would keep the capacity, so shrink_to_fit asks for that memory back.
    w.raw_bn.clear();
    w.raw_bn.shrink_to_fit();
    return ORVEL_STATUS_OK;
}

} // namespace orvel::medasr
