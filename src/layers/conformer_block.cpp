/*
 * Maps one block's loaded tensor handles onto the names the graph builder reads, and gathers the
 * handles that load-time rewrites replace. The slots carry addresses of handles inside the
 * caller's blocks, so that vector must not reallocate or die while slots are in use. A view copies
 * handles by value: take it after the rewrites, or it keeps the earlier tensors.
 */
#include "layers/conformer_block.h"

namespace orvel::conformer {

BlockView block_view(const BlockWeights& b, bool conv_norm_is_ln) {
    BlockView v;
    v.ff1_norm_w = b.norm_ff1_w;
    v.ff1_norm_b = b.norm_ff1_b;
    v.ff1_linear1_w = b.ff1_linear1_w;
    v.ff1_linear1_b = b.ff1_linear1_b;
    v.ff1_linear2_w = b.ff1_linear2_w;
    v.ff1_linear2_b = b.ff1_linear2_b;
    v.attn_norm_w = b.norm_attn_w;
    v.attn_norm_b = b.norm_attn_b;
    v.q_w = b.linear_q_w;
    v.q_b = b.linear_q_b;
    v.k_w = b.linear_k_w;
    v.k_b = b.linear_k_b;
    v.v_w = b.linear_v_w;
    v.v_b = b.linear_v_b;
    v.out_w = b.linear_out_w;
    v.out_b = b.linear_out_b;
    v.linear_pos_w = b.linear_pos_w;
    v.pos_bias_u = b.pos_bias_u;
    v.pos_bias_v = b.pos_bias_v;
    v.conv_norm_w = b.norm_conv_w;
    v.conv_norm_b = b.norm_conv_b;
    v.pw1_w = b.pointwise1_w;
    v.pw1_b = b.pointwise1_b;
    v.dw_w = b.depthwise_w;
    v.dw_b = b.depthwise_b;
    v.pw2_w = b.pointwise2_w;
    v.pw2_b = b.pointwise2_b;
    v.bn_scale = b.bn_fused_scale;
    v.bn_shift = b.bn_fused_shift;
    // bn_w and bn_b serve either norm, so they are passed on only as a layer norm; the folded pair
    // above is copied in both cases.
    v.conv_ln_w = conv_norm_is_ln ? b.bn_w : nullptr;
    v.conv_ln_b = conv_norm_is_ln ? b.bn_b : nullptr;
    v.ff2_norm_w = b.norm_ff2_w;
    v.ff2_norm_b = b.norm_ff2_b;
    v.ff2_linear1_w = b.ff2_linear1_w;
    v.ff2_linear1_b = b.ff2_linear1_b;
    v.ff2_linear2_w = b.ff2_linear2_w;
    v.ff2_linear2_b = b.ff2_linear2_b;
    v.out_norm_w = b.norm_out_w;
    v.out_norm_b = b.norm_out_b;
    return v;
}

// Gives one slot per block in block order, with no null check, so blocks without running
// statistics yield slots holding nulls.
std::vector<batch_norm::FoldSlot> batch_norm_slots(std::vector<BlockWeights>& blocks) {
    std::vector<batch_norm::FoldSlot> slots;
    slots.reserve(blocks.size());
    for (BlockWeights& b : blocks)
        slots.push_back({b.bn_w, b.bn_b, b.bn_running_mean, b.bn_running_var, &b.bn_fused_scale, &b.bn_fused_shift});
    return slots;
}

std::vector<load_common::ConvPwF32Slot> f16_pointwise_slots(std::vector<BlockWeights>& blocks) {
    std::vector<load_common::ConvPwF32Slot> slots;
    for (BlockWeights& b : blocks) {
        // A block adds zero to two slots, so slot and block indices differ: F16 first and F32
        // second weights give one.
        if (b.pointwise1_w != nullptr && b.pointwise1_w->type == GGML_TYPE_F16)
            slots.push_back({&b.pointwise1_w, b.pointwise1_w});
        if (b.pointwise2_w != nullptr && b.pointwise2_w->type == GGML_TYPE_F16)
            slots.push_back({&b.pointwise2_w, b.pointwise2_w});
    }
    return slots;
}

} // namespace orvel::conformer
