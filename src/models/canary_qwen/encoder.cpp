/*
 * Lays out the ggml graph that turns a mel spectrogram into one projected row per encoder frame;
 * nothing is computed here. The mel input passes the pre-encode, then the conformer blocks in
 * turn, all given the same relative-position input, and last the linear projection. The caller has
 * to allocate the graph and fill "mel.in" and, when there are blocks, "pos_emb.in" before running
 * it. The data for the second comes from build_relpos_emb_host, called with the frame count after
 * subsampling, not with n_mel_frames.
 */
#include "models/canary_qwen/encoder.h"

#include <algorithm>
#include <cstdio>

#include "core/debug.h"
#include "core/env.h"
#include "core/log.h"
#include "layers/conformer.h"
#include "layers/graph.h"
#include "layers/host_gemm.h"
#include "layers/host_ops.h"

namespace orvel::canary_qwen {

namespace {

constexpr size_t kEncoderNodesFloor = 16384;
// A conformer block builds about 150 nodes.
constexpr size_t kNodesPerBlock = 512;

// Hands its argument back, so a tensor can be named and marked inside the expression that makes
// it.
ggml_tensor* marked(ggml_tensor* t, const char* name) {
    graph::named(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

} // namespace

// A negative block count is taken as zero. The floor holds up to 30 blocks, where 30 * 512 + 1024
// is exactly 16384; 31 blocks raise the budget to 16896.
size_t encoder_graph_nodes(const CanaryQwenHParams& hp) {
    const size_t n = hp.enc_n_layers > 0 ? static_cast<size_t>(hp.enc_n_layers) : 0;
    return std::max(kEncoderNodesFloor, n * kNodesPerBlock + 1024);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, bool flash, const char* backend_name) {
    EncoderGraph eg;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void*>(ctx), n_mel_frames);
        return eg;
    }
    // read_canary_qwen_hparams accepts just these two values, so this is reached only with hparams
    // filled in another way.
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                hp.subsampling_factor, hp.num_mels);
        return eg;
    }
    // A record with another number of blocks than the count would be indexed
    // past its end.
    if (w.enc_blocks.size() != static_cast<size_t>(std::max(hp.enc_n_layers, 0))) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen encoder: %zu blocks loaded but n_layers=%d", w.enc_blocks.size(),
                hp.enc_n_layers);
        return eg;
    }

    conformer::ConvPolicy policy;
    policy.direct_pw = conformer::detect_direct_pw(backend_name);
    policy.direct_dw = conformer::resolve_conv_direct("ORVEL_CONV_DIRECT_DW", "ORVEL_CONV_NO_DIRECT_DW", true);
    policy.causal = false;
    policy.host_kernels = host_ops::runs_on_host(backend_name);
    // On ggml's CPU backend the pre-encode takes its channels-last form,
    // whose stages the host kernels finish in one pass each.
    policy.direct_dw_pre_encode = policy.host_kernels && !env::flag("ORVEL_CONV_NO_DIRECT_DW");
    // load sets w.host_products only when the model has a single backend, so both the backend's
    // name and the backend count have to agree.
    policy.host_products = policy.host_kernels && w.host_products;

    ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, 1);
    ggml_set_name(mel, "mel.in");
    ggml_set_input(mel);
    ggml_tensor* x =
        conformer::build_pre_encode(ctx, pre_encode_view(w), mel, policy, "enc.pre_encode", "canary_qwen", nullptr);
    if (x == nullptr) return EncoderGraph{};
    debug::mark_tensor_for_dump(x);
    eg.pre_encode_out = x;

    // T counts frames after subsampling. Two frames can lie from T - 1 before to T - 1 after each
    // other, hence 2T - 1 offsets: 100 frames need 199 rows. Without blocks nothing would read the
    // table, so no input is made for it.
    const int64_t T = x->ne[1];
    const size_t n = w.enc_blocks.size();
    ggml_tensor* pos = nullptr;
    if (n > 0) {
        pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, 2 * T - 1);
        ggml_set_name(pos, "pos_emb.in");
        ggml_set_input(pos);
    }
    conformer::BlockParams bp;
    bp.d_model = hp.enc_d_model;
    bp.n_heads = hp.enc_n_heads;
    bp.conv_kernel = hp.conv_kernel;
    bp.kv_cast_type = kv_type;
    bp.flash = flash;
    bp.direct_pw = policy.direct_pw;
    bp.direct_dw = policy.direct_dw;
    bp.host_kernels = policy.host_kernels;
    bp.host_products = policy.host_products;
    bp.att_context_left = -1;
    bp.att_context_right = -1;
    bp.conv_context_left = -1;
    bp.conv_context_right = -1;
    bp.conv_norm_is_ln = false;
    // On the host the attention is its one F32 operator, as Canary's is.
    bp.host_attention = true;
    char name[64];
    for (size_t i = 0; i < n; ++i) {
        x = conformer::build_conformer_block(ctx, x, pos, conformer::block_view(w.enc_blocks[i]), bp);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen encoder: block %zu build failed", i);
            // A fresh value, because eg already holds the pre-encode output and perhaps some taps,
            // while a failed build must return null handles throughout.
            return EncoderGraph{};
        }
        // Taps the first, middle and last block: 0, 12 and 23 of 24. With two blocks, block 1 is
        // both middle and last and fills both handles; with one, block0_out alone is set.
        const bool tap = i == 0 || i == n / 2 || i == n - 1;
        if (!tap) continue;
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        marked(x, name);
        if (i == 0) eg.block0_out = x;
        if (i > 0 && i == n / 2) eg.mid_out = x;
        if (i > 0 && i == n - 1) eg.last_out = x;
    }
    // ggml_transpose only swaps the strides of a view; ggml_cont writes the [T, d_model] rows out
    // contiguously.
    eg.final = marked(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
    ggml_tensor* y = nullptr;
    if (policy.host_products && host_gemm::takes(w.proj_w, x)) {
        y = host_gemm::linear(ctx, w.proj_w, x, w.proj_b, true);
    } else {
        y = graph::mul_mat_acc32(ctx, w.proj_w, x);
        if (w.proj_b != nullptr) y = ggml_add(ctx, y, w.proj_b);
    }
    marked(y, "perception.proj.out");
    // More nodes may follow y in the graph, so the output flag is what keeps the allocator from
    // reusing its memory before it is read.
    ggml_set_output(y);
    eg.proj_out = y;

    eg.graph = ggml_new_graph_custom(ctx, encoder_graph_nodes(hp), false);
    if (eg.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    // The transposed copy branches off before the projection and is not reached from y. Without
    // its own expansion it would never be computed.
    ggml_build_forward_expand(eg.graph, y);
    ggml_build_forward_expand(eg.graph, eg.final);
    eg.mel_in = eg.mel_upload = mel;
    eg.pos_emb_in = eg.pos_upload = pos;
    eg.out = y;
    return eg;
}

// Three frames give 5 rows starting at position 2: 2, 1, 0, -1, -2. Zero or negative T asks for no
// rows, and the 64-bit t keeps 2 * t from overflowing.
void build_relpos_emb_host(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d_model, int32_t T) {
    const int64_t t = std::max(T, 0);
    conformer::fill_pos_table(table, inv_freq, d_model, t > 0 ? 2 * t - 1 : 0, t - 1);
}

} // namespace orvel::canary_qwen
