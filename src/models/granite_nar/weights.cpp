/*
 * Binds the named tensors of a ggml context to the handles in GraniteNarWeights, stating for each
 * one the types it accepts and the shape the hyperparameters call for. It goes through the
 * encoder, the projector and the text model in that order. The finder carries a failure along a
 * chain of lookups, so one test at the end of a chain speaks for all of it. On failure the struct
 * may be partly filled and must not be used.
 */
#include "models/granite_nar/weights.h"

#include "core/weights.h"

namespace orvel::granite_nar {

namespace {

constexpr const char* kTag = "granite_nar";
constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;

// The query and window-position tables are added to F32 activations.
const std::vector<ggml_type>& query_types() {
    // Built once, on the first call. The half-width types are acceptable because the projector
    // graph passes both tables through to_f32 before adding them.
    static const std::vector<ggml_type> t = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
    return t;
}

} // namespace

orvel_status build_granite_nar_weights(ggml_context* ctx, const GraniteNarHParams& hp, GraniteNarWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    weights::Finder f(ctx, kTag);
    const auto& M = weights::matrix_types();
    const auto& CV = weights::conv_types();
    const auto& F = weights::f32_types();
    const auto& QR = query_types();
    // The products are taken in 64 bits, and the lookups below compare file tensors with them.
    // Changing one of these formulas changes which files load.
    const int64_t E = hp.enc_hidden, FF = E * hp.enc_feedforward_mult, X = E * hp.enc_conv_expansion;
    // The attention width is heads times head size and need not equal E, so the output matrix maps
    // A back to E.
    const int64_t A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim, K = hp.enc_conv_kernel_size;
    const int64_t Mp = hp.enc_max_pos_emb, O = hp.enc_output_dim, Vb = hp.enc_bpe_output_dim;
    const int64_t H = hp.prj_hidden, R = H * hp.prj_mlp_ratio, L = hp.prj_llm_dim;
    // The guard avoids a division by zero. A block of 15 at a rate of 5 expects 3 learned queries;
    // a rate below 1 gives 0 here, and build_projector_graph refuses it too.
    const int64_t W = hp.prj_block_size, Qw = hp.prj_downsample_rate > 0 ? W / hp.prj_downsample_rate : 0;
    const int64_t D = hp.dec_hidden, I = hp.dec_intermediate, V = hp.dec_vocab_size;
    const int64_t Q = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim;
    // Keys and values may have fewer heads than queries: 16 query and 4 key/value heads of size 64
    // give Q = 1024 and G = 256.
    const int64_t G = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim;

    // Shapes are in ggml order, input width first, so {E, O} maps E features to O outputs and its
    // bias has O entries. The bypass has the opposite shape, which brings CTC outputs back to the
    // encoder's width.
    f.get(w.input_linear_w, M, {hp.enc_input_dim, E}, "enc.input_linear.weight")
        .get(w.input_linear_b, F, {E}, "enc.input_linear.bias")
        .get(w.ctc_proj_w, M, {E, O}, "enc.ctc_proj.weight")
        .get(w.ctc_proj_b, F, {O}, "enc.ctc_proj.bias")
        .get(w.ctc_bypass_w, M, {O, E}, "enc.ctc_bypass.weight")
        .get(w.ctc_bypass_b, F, {E}, "enc.ctc_bypass.bias");
    // The BPE head is optional: with an output size of 0 neither tensor is looked up, so a file
    // without them still loads.
    if (Vb > 0) f.get(w.ctc_bpe_w, M, {E, Vb}, "enc.ctc_bpe.weight").get(w.ctc_bpe_b, F, {Vb}, "enc.ctc_bpe.bias");
    if (!f) return kBad;

    // The counts come from the file: each list's last entry must exist
    // before a count sizes a vector of handles.
    if (!f.exists("enc.blocks.%d.norm_ff1.weight", hp.enc_n_layers - 1)) return kBad;
    // A count of 16 has just required block 15 to exist, which keeps a false count from causing a
    // huge allocation. assign also drops handles left from an earlier call.
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), GraniteNarEncBlock{});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        GraniteNarEncBlock& b = w.enc_blocks[static_cast<size_t>(i)];
        // Keys and values share one matrix, hence 2 * A. The relative position table has a row for
        // each distance from -Mp to Mp, so Mp = 512 needs 1025 rows. The first pointwise
        // convolution gives 2 * X channels while the depthwise one takes X, so the count is halved
        // between them, as a gated unit does. The shape {K, 1, X} is one kernel of length K per
        // channel. The batch norm's running mean and variance are required along with its weight
        // and bias, since fuse_batch_norm folds them into a scale and a shift.
        f.get(b.norm_ff1_w, F, {E}, "enc.blocks.%d.norm_ff1.weight", i)
            .get(b.norm_ff1_b, F, {E}, "enc.blocks.%d.norm_ff1.bias", i)
            .get(b.ff1_up_w, M, {E, FF}, "enc.blocks.%d.ff1_up.weight", i)
            .get(b.ff1_up_b, F, {FF}, "enc.blocks.%d.ff1_up.bias", i)
            .get(b.ff1_down_w, M, {FF, E}, "enc.blocks.%d.ff1_down.weight", i)
            .get(b.ff1_down_b, F, {E}, "enc.blocks.%d.ff1_down.bias", i)
            .get(b.norm_attn_w, F, {E}, "enc.blocks.%d.norm_attn.weight", i)
            .get(b.norm_attn_b, F, {E}, "enc.blocks.%d.norm_attn.bias", i)
            .get(b.attn_q_w, M, {E, A}, "enc.blocks.%d.attn_q.weight", i)
            .get(b.attn_kv_w, M, {E, 2 * A}, "enc.blocks.%d.attn_kv.weight", i)
            .get(b.attn_out_w, M, {A, E}, "enc.blocks.%d.attn_out.weight", i)
            .get(b.attn_out_b, F, {E}, "enc.blocks.%d.attn_out.bias", i)
            .get(b.attn_rel_pos_emb, M, {hp.enc_head_dim, 2 * Mp + 1}, "enc.blocks.%d.attn_rel_pos_emb.weight", i)
            .get(b.norm_conv_w, F, {E}, "enc.blocks.%d.norm_conv.weight", i)
            .get(b.norm_conv_b, F, {E}, "enc.blocks.%d.norm_conv.bias", i)
            .get(b.conv_pw1_w, CV, {1, E, 2 * X}, "enc.blocks.%d.conv_pointwise1.weight", i)
            .get(b.conv_pw1_b, F, {2 * X}, "enc.blocks.%d.conv_pointwise1.bias", i)
            .get(b.conv_dw_w, CV, {K, 1, X}, "enc.blocks.%d.conv_depthwise.weight", i)
            .get(b.bn_w, F, {X}, "enc.blocks.%d.conv_bn.weight", i)
            .get(b.bn_b, F, {X}, "enc.blocks.%d.conv_bn.bias", i)
            .get(b.bn_mean, F, {X}, "enc.blocks.%d.conv_bn.running_mean", i)
            .get(b.bn_var, F, {X}, "enc.blocks.%d.conv_bn.running_var", i)
            .get(b.conv_pw2_w, CV, {1, X, E}, "enc.blocks.%d.conv_pointwise2.weight", i)
            .get(b.conv_pw2_b, F, {E}, "enc.blocks.%d.conv_pointwise2.bias", i)
            .get(b.norm_ff2_w, F, {E}, "enc.blocks.%d.norm_ff2.weight", i)
            .get(b.norm_ff2_b, F, {E}, "enc.blocks.%d.norm_ff2.bias", i)
            .get(b.ff2_up_w, M, {E, FF}, "enc.blocks.%d.ff2_up.weight", i)
            .get(b.ff2_up_b, F, {FF}, "enc.blocks.%d.ff2_up.bias", i)
            .get(b.ff2_down_w, M, {FF, E}, "enc.blocks.%d.ff2_down.weight", i)
            .get(b.ff2_down_b, F, {E}, "enc.blocks.%d.ff2_down.bias", i)
            .get(b.norm_post_w, F, {E}, "enc.blocks.%d.norm_post.weight", i)
            .get(b.norm_post_b, F, {E}, "enc.blocks.%d.norm_post.bias", i);
        if (!f) return kBad;
    }

    // The captures lie side by side in each input row, so 4 captures of 1024 features need a
    // matrix with 4096 inputs. This must agree with the width of enc_in in the projector graph.
    const int64_t Ecat = static_cast<int64_t>(hp.prj_encoder_dim) * hp.prj_num_encoder_layers;
    // The query and position tables end in a dimension of 1, which lets ggml_add repeat them over
    // all windows.
    f.get(w.prj_layer_projector_w, M, {Ecat, H}, "prj.layer_projector.weight")
        .get(w.prj_layer_projector_b, F, {H}, "prj.layer_projector.bias")
        .get(w.prj_out_norm_w, F, {H}, "prj.out_norm.weight")
        .get(w.prj_out_norm_b, F, {H}, "prj.out_norm.bias")
        .get(w.prj_out_linear_w, M, {H, L}, "prj.out_linear.weight")
        .get(w.prj_out_linear_b, F, {L}, "prj.out_linear.bias")
        .get(w.prj_query, QR, {H, Qw, 1}, "prj.query")
        .get(w.prj_window_positions, QR, {H, W, 1}, "prj.window_positions");
    if (!f) return kBad;
    const int n_caps = hp.prj_num_encoder_layers;
    // A count of zero skips the probe, which would otherwise look for index -1.
    if (n_caps > 0 && !f.exists("prj.layer_norms.%d.weight", n_caps - 1)) return kBad;
    // Both lists get their full length first because each lookup writes its handle into an
    // existing element.
    w.prj_layer_norm_w.assign(static_cast<size_t>(n_caps), nullptr);
    w.prj_layer_norm_b.assign(static_cast<size_t>(n_caps), nullptr);
    for (int i = 0; i < n_caps; ++i) {
        f.get(w.prj_layer_norm_w[static_cast<size_t>(i)], F, {hp.prj_encoder_dim}, "prj.layer_norms.%d.weight", i)
            .get(w.prj_layer_norm_b[static_cast<size_t>(i)], F, {hp.prj_encoder_dim}, "prj.layer_norms.%d.bias", i);
        if (!f) return kBad;
    }
    if (!f.exists("prj.blocks.%d.norm_attn.weight", hp.prj_n_layers - 1)) return kBad;
    w.prj_blocks.assign(static_cast<size_t>(hp.prj_n_layers), GraniteNarProjBlock{});
    for (int i = 0; i < hp.prj_n_layers; ++i) {
        GraniteNarProjBlock& b = w.prj_blocks[static_cast<size_t>(i)];
        // All four attention matrices are square, so the heads split H itself and H must divide by
        // their number, which the graph builder checks. fc1 widens to R and fc2 returns to H, as
        // its residual needs.
        f.get(b.attn_norm_w, F, {H}, "prj.blocks.%d.norm_attn.weight", i)
            .get(b.attn_norm_b, F, {H}, "prj.blocks.%d.norm_attn.bias", i)
            .get(b.q_w, M, {H, H}, "prj.blocks.%d.cross_attn_q.weight", i)
            .get(b.q_b, F, {H}, "prj.blocks.%d.cross_attn_q.bias", i)
            .get(b.k_w, M, {H, H}, "prj.blocks.%d.cross_attn_k.weight", i)
            .get(b.k_b, F, {H}, "prj.blocks.%d.cross_attn_k.bias", i)
            .get(b.v_w, M, {H, H}, "prj.blocks.%d.cross_attn_v.weight", i)
            .get(b.v_b, F, {H}, "prj.blocks.%d.cross_attn_v.bias", i)
            .get(b.o_w, M, {H, H}, "prj.blocks.%d.cross_attn_o.weight", i)
            .get(b.o_b, F, {H}, "prj.blocks.%d.cross_attn_o.bias", i)
            .get(b.ffn_norm_w, F, {H}, "prj.blocks.%d.norm_ffn.weight", i)
            .get(b.ffn_norm_b, F, {H}, "prj.blocks.%d.norm_ffn.bias", i)
            .get(b.fc1_w, M, {H, R}, "prj.blocks.%d.ffn_fc1.weight", i)
            .get(b.fc1_b, F, {R}, "prj.blocks.%d.ffn_fc1.bias", i)
            .get(b.fc2_w, M, {R, H}, "prj.blocks.%d.ffn_fc2.weight", i)
            .get(b.fc2_b, F, {H}, "prj.blocks.%d.ffn_fc2.bias", i);
        if (!f) return kBad;
    }

    // Holds one row of D values per vocabulary entry. No separate output matrix is looked up for
    // the text model, only the final norm at the end.
    if (!f.get(w.token_embd, M, {D, V}, "dec.token_embd.weight")) return kBad;
    if (!f.exists("dec.blocks.%d.norm_attn.weight", hp.dec_n_layers - 1)) return kBad;
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), GraniteNarDecBlock{});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        GraniteNarDecBlock& b = w.dec_blocks[static_cast<size_t>(i)];
        // The text model's norms and matrices have no bias. The gate and up matrices share one
        // shape because both go from D to I, and down leads back to D.
        f.get(b.norm_attn, F, {D}, "dec.blocks.%d.norm_attn.weight", i)
            .get(b.norm_ffn, F, {D}, "dec.blocks.%d.norm_ffn.weight", i)
            .get(b.q, M, {D, Q}, "dec.blocks.%d.attn.q.weight", i)
            .get(b.k, M, {D, G}, "dec.blocks.%d.attn.k.weight", i)
            .get(b.v, M, {D, G}, "dec.blocks.%d.attn.v.weight", i)
            .get(b.o, M, {Q, D}, "dec.blocks.%d.attn.o.weight", i)
            .get(b.gate, M, {D, I}, "dec.blocks.%d.ffn.gate.weight", i)
            .get(b.up, M, {D, I}, "dec.blocks.%d.ffn.up.weight", i)
            .get(b.down, M, {I, D}, "dec.blocks.%d.ffn.down.weight", i);
        if (!f) return kBad;
    }
    // Reached only when all earlier lookups succeeded, so OK means that every required handle is
    // set.
    return f.get(w.output_norm, F, {D}, "dec.output_norm.weight") ? ORVEL_STATUS_OK : kBad;
}

} // namespace orvel::granite_nar
