/*
 * Binds the named tensors of a ggml context to the handle records in CanaryQwenWeights, checking
 * each one's type and shape against the hyper-parameters. One Finder is passed through the
 * pre-encoder, the encoder blocks, the projection and embedding, and finally the decoder blocks,
 * and the build returns at the first group that fails. The records hold plain pointers to tensors
 * of the context, so they stay usable only as long as those tensors do. pre_encode_view belongs
 * after a successful build, since it copies the handles as it finds them.
 */
#include "models/canary_qwen/weights.h"

#include "core/log.h"
#include "core/weights.h"

namespace orvel::canary_qwen {

namespace {

constexpr const char* kTag = "canary_qwen";
constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;

// Shapes follow ggml's order, with the fastest-running dimension first, so a linear weight reads
// {inputs, outputs}: ff1_linear1 as {D, FF} takes D values to FF, and its bias has FF entries. The
// calls chain on the Finder and ok() gives one result for the block. H must not be zero, because
// the positional biases divide by it.
bool find_enc_block(weights::Finder& f, const CanaryQwenHParams& hp, int i, EncBlockSlots& b) {
    const auto& M = weights::matrix_types();
    const auto& CV = weights::conv_types();
    const auto& F = weights::f32_types();
    // Widened to 64 bits to match ggml's dimensions. With D = 1024 and H = 8, pos_bias_u and
    // pos_bias_v must be {128, 8}, one row for each head. The depthwise kernel is {K, 1, D}, one
    // filter of length K for each channel, while pointwise1 has 2 * D outputs.
    const int64_t D = hp.enc_d_model, FF = hp.enc_d_ff, K = hp.conv_kernel, H = hp.enc_n_heads;
    return f.get(b.norm_ff1_w, F, {D}, "enc.blocks.%d.norm_ff1.weight", i)
        .get(b.norm_ff1_b, F, {D}, "enc.blocks.%d.norm_ff1.bias", i)
        .get(b.ff1_linear1_w, M, {D, FF}, "enc.blocks.%d.ff1.linear1.weight", i)
        .get(b.ff1_linear1_b, F, {FF}, "enc.blocks.%d.ff1.linear1.bias", i)
        .get(b.ff1_linear2_w, M, {FF, D}, "enc.blocks.%d.ff1.linear2.weight", i)
        .get(b.ff1_linear2_b, F, {D}, "enc.blocks.%d.ff1.linear2.bias", i)
        .get(b.norm_attn_w, F, {D}, "enc.blocks.%d.norm_attn.weight", i)
        .get(b.norm_attn_b, F, {D}, "enc.blocks.%d.norm_attn.bias", i)
        .get(b.linear_q_w, M, {D, D}, "enc.blocks.%d.attn.linear_q.weight", i)
        .get(b.linear_q_b, F, {D}, "enc.blocks.%d.attn.linear_q.bias", i)
        .get(b.linear_k_w, M, {D, D}, "enc.blocks.%d.attn.linear_k.weight", i)
        .get(b.linear_k_b, F, {D}, "enc.blocks.%d.attn.linear_k.bias", i)
        .get(b.linear_v_w, M, {D, D}, "enc.blocks.%d.attn.linear_v.weight", i)
        .get(b.linear_v_b, F, {D}, "enc.blocks.%d.attn.linear_v.bias", i)
        .get(b.linear_out_w, M, {D, D}, "enc.blocks.%d.attn.linear_out.weight", i)
        .get(b.linear_out_b, F, {D}, "enc.blocks.%d.attn.linear_out.bias", i)
        .get(b.linear_pos_w, M, {D, D}, "enc.blocks.%d.attn.linear_pos.weight", i)
        .get(b.pos_bias_u, F, {D / H, H}, "enc.blocks.%d.attn.pos_bias_u", i)
        .get(b.pos_bias_v, F, {D / H, H}, "enc.blocks.%d.attn.pos_bias_v", i)
        .get(b.norm_conv_w, F, {D}, "enc.blocks.%d.norm_conv.weight", i)
        .get(b.norm_conv_b, F, {D}, "enc.blocks.%d.norm_conv.bias", i)
        .get(b.pointwise1_w, CV, {1, D, 2 * D}, "enc.blocks.%d.conv.pointwise1.weight", i)
        .get(b.pointwise1_b, F, {2 * D}, "enc.blocks.%d.conv.pointwise1.bias", i)
        .get(b.depthwise_w, CV, {K, 1, D}, "enc.blocks.%d.conv.depthwise.weight", i)
        .get(b.depthwise_b, F, {D}, "enc.blocks.%d.conv.depthwise.bias", i)
        .get(b.pointwise2_w, CV, {1, D, D}, "enc.blocks.%d.conv.pointwise2.weight", i)
        .get(b.pointwise2_b, F, {D}, "enc.blocks.%d.conv.pointwise2.bias", i)
        .get(b.bn_w, F, {D}, "enc.blocks.%d.conv.bn.weight", i)
        .get(b.bn_b, F, {D}, "enc.blocks.%d.conv.bn.bias", i)
        .get(b.bn_running_mean, F, {D}, "enc.blocks.%d.conv.bn.running_mean", i)
        .get(b.bn_running_var, F, {D}, "enc.blocks.%d.conv.bn.running_var", i)
        .get(b.norm_ff2_w, F, {D}, "enc.blocks.%d.norm_ff2.weight", i)
        .get(b.norm_ff2_b, F, {D}, "enc.blocks.%d.norm_ff2.bias", i)
        .get(b.ff2_linear1_w, M, {D, FF}, "enc.blocks.%d.ff2.linear1.weight", i)
        .get(b.ff2_linear1_b, F, {FF}, "enc.blocks.%d.ff2.linear1.bias", i)
        .get(b.ff2_linear2_w, M, {FF, D}, "enc.blocks.%d.ff2.linear2.weight", i)
        .get(b.ff2_linear2_b, F, {D}, "enc.blocks.%d.ff2.linear2.bias", i)
        .get(b.norm_out_w, F, {D}, "enc.blocks.%d.norm_out.weight", i)
        .get(b.norm_out_b, F, {D}, "enc.blocks.%d.norm_out.bias", i)
        .ok();
}

// Decoder blocks carry no biases, so only weights are looked up. The q_norm and k_norm vectors
// have the width of one head, not of the whole projection. gate_up is left null here, as it does
// not come from the context by name.
bool find_dec_block(weights::Finder& f, const CanaryQwenHParams& hp, int i, DecBlockSlots& b) {
    const auto& M = weights::matrix_types();
    const auto& F = weights::f32_types();
    const int64_t E = hp.dec_hidden, I = hp.dec_intermediate, Dh = hp.dec_head_dim;
    // Keys and values may have fewer heads than queries. With Dh = 128 and 2 key/value heads, k
    // and v must be {E, 256}, while q and o stay {E, E}.
    const int64_t KV = Dh * hp.dec_n_kv_heads;
    return f.get(b.norm_attn, F, {E}, "dec.blocks.%d.norm_attn.weight", i)
        .get(b.norm_ffn, F, {E}, "dec.blocks.%d.norm_ffn.weight", i)
        .get(b.q, M, {E, E}, "dec.blocks.%d.attn.q.weight", i)
        .get(b.k, M, {E, KV}, "dec.blocks.%d.attn.k.weight", i)
        .get(b.v, M, {E, KV}, "dec.blocks.%d.attn.v.weight", i)
        .get(b.o, M, {E, E}, "dec.blocks.%d.attn.o.weight", i)
        .get(b.q_norm, F, {Dh}, "dec.blocks.%d.attn.q_norm.weight", i)
        .get(b.k_norm, F, {Dh}, "dec.blocks.%d.attn.k_norm.weight", i)
        .get(b.gate, M, {E, I}, "dec.blocks.%d.ffn.gate.weight", i)
        .get(b.up, M, {E, I}, "dec.blocks.%d.ffn.up.weight", i)
        .get(b.down, M, {I, E}, "dec.blocks.%d.ffn.down.weight", i)
        .ok();
}

} // namespace

// Fills w in place. After an error some handles may already be set and others still null, so w
// must not be used unless the status is OK.
orvel_status build_canary_qwen_weights(ggml_context* ctx, const CanaryQwenHParams& hp, CanaryQwenWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    weights::Finder f(ctx, kTag);
    const auto& M = weights::matrix_types();
    const auto& CV = weights::conv_types();
    const auto& F = weights::f32_types();
    const int64_t C = hp.subsampling_channels, D = hp.enc_d_model, P = hp.output_dim;
    // Mel bins left after subsampling, used for the flattened input width of pre_out_w: 128 bins
    // with factor 8 leave 16, and 256 channels then give 256 * 16 = 4096. The guard turns a zero
    // factor into an expected width of 0 instead of a division by zero.
    const int64_t Fq = hp.subsampling_factor > 0 ? hp.num_mels / hp.subsampling_factor : 0;
    // A third dimension of 1 means each filter sees a single input channel; the {1, 1, C, C}
    // kernels mix all C channels. The chain is tested as a bool, so one failed look-up fails the
    // whole group.
    if (!f.get(w.pre_conv0_w, CV, {3, 3, 1, C}, "enc.pre_encode.conv.0.weight")
             .get(w.pre_conv0_b, F, {C}, "enc.pre_encode.conv.0.bias")
             .get(w.pre_conv2_w, CV, {3, 3, 1, C}, "enc.pre_encode.conv.2.weight")
             .get(w.pre_conv2_b, F, {C}, "enc.pre_encode.conv.2.bias")
             .get(w.pre_conv3_w, CV, {1, 1, C, C}, "enc.pre_encode.conv.3.weight")
             .get(w.pre_conv3_b, F, {C}, "enc.pre_encode.conv.3.bias")
             .get(w.pre_conv5_w, CV, {3, 3, 1, C}, "enc.pre_encode.conv.5.weight")
             .get(w.pre_conv5_b, F, {C}, "enc.pre_encode.conv.5.bias")
             .get(w.pre_conv6_w, CV, {1, 1, C, C}, "enc.pre_encode.conv.6.weight")
             .get(w.pre_conv6_b, F, {C}, "enc.pre_encode.conv.6.bias")
             .get(w.pre_out_w, M, {C * Fq, D}, "enc.pre_encode.out.weight")
             .get(w.pre_out_b, F, {D}, "enc.pre_encode.out.bias"))
        return kBad;

    // The counts come from the file: the last block must exist before a
    // count sizes a vector.
    if (hp.enc_n_layers > 0 && !f.exists("enc.blocks.%d.norm_ff1.weight", hp.enc_n_layers - 1)) return kBad;
    // A count of 1000000 in a file with 32 blocks has already been refused by the look-up of block
    // 999999. The loop still checks every block, so a gap before the last one is found too. assign
    // also clears handles left from an earlier build.
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncBlockSlots{});
    for (int i = 0; i < hp.enc_n_layers; ++i)
        if (!find_enc_block(f, hp, i, w.enc_blocks[static_cast<size_t>(i)])) return kBad;

    // The projection takes the encoder width D to P outputs. The embedding needs one row per
    // token, so hp.vocab_size must be set before this call and agree with the file.
    if (!f.get(w.proj_w, M, {D, P}, "enc.proj.weight")
             .get(w.proj_b, F, {P}, "enc.proj.bias")
             .get(w.token_embd, M, {hp.dec_hidden, hp.vocab_size}, "dec.token_embd.weight")
             .get(w.output_norm, F, {hp.dec_hidden}, "dec.output_norm.weight"))
        return kBad;

    // Unlike the encoder's check, this one has no test for a positive count: with 0 layers it asks
    // for block -1, and fails when no tensor has that name.
    if (!f.exists("dec.blocks.%d.norm_attn.weight", hp.dec_n_layers - 1)) return kBad;
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), DecBlockSlots{});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        DecBlockSlots& b = w.dec_blocks[static_cast<size_t>(i)];
        if (!find_dec_block(f, hp, i, b)) return kBad;
        // Each tensor can pass its own type check and still differ from the other, since
        // matrix_types() is a set. Packing both into the single gate_up tensor needs one common
        // type. The comparison must follow find_dec_block, which guarantees that both handles are
        // set.
        if (b.gate->type != b.up->type) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen: ffn gate/up dtype mismatch at dec layer %d", i);
            return kBad;
        }
    }
    return ORVEL_STATUS_OK;
}

// Copies pointers, not tensor data. A handle replaced in w afterwards does not reach a view
// already taken, so take the view again after such a change.
conformer::PreEncodeView pre_encode_view(const CanaryQwenWeights& w) {
    conformer::PreEncodeView v;
    v.conv0_w = w.pre_conv0_w;
    v.conv0_b = w.pre_conv0_b;
    v.conv2_w = w.pre_conv2_w;
    v.conv2_b = w.pre_conv2_b;
    v.conv3_w = w.pre_conv3_w;
    v.conv3_b = w.pre_conv3_b;
    v.conv5_w = w.pre_conv5_w;
    v.conv5_b = w.pre_conv5_b;
    v.conv6_w = w.pre_conv6_w;
    v.conv6_b = w.pre_conv6_b;
    v.out_w = w.pre_out_w;
    v.out_b = w.pre_out_b;
    return v;
}

} // namespace orvel::canary_qwen
