/*
 * Binds the named tensors of a loaded model file to the handle record that the graphs are built
 * from. The hyperparameters are first turned into dimensions, and then the encoder, the projector
 * and the decoder are looked up in that order, each name with the type class and the shape it must
 * have. For each of the three block stacks the last block is probed before its vector is sized,
 * and only then is every block filled. The first failure ends the look-up, so the handles are
 * complete only when the call returns OK.
 */
#include "models/granite/weights.h"

#include "core/log.h"
#include "core/weights.h"

namespace orvel::granite {

namespace {

constexpr const char* kTag = "granite";
// One status stands for every mismatch between the file and its hyperparameters, be it a name, a
// type, a shape or a layer count.
constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;
using weights::conv_types;
using weights::f32_types;
using weights::matrix_types;

} // namespace

// On failure w keeps the handles set up to that point, so a caller must not build graphs from it.
// The function fills in neither gate_up nor host_kernels.
orvel_status build_granite_weights(ggml_context* ctx, const GraniteHParams& hp, GraniteWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    weights::Finder f(ctx, kTag);
    // Three classes of accepted types: L for matrices, which includes the embeddings, CV for
    // convolution kernels, and F for biases, norms and batch-norm statistics.
    const auto& L = matrix_types();
    const auto& CV = conv_types();
    const auto& F = f32_types();
    // The sizes are widened to 64 bits before they are multiplied, so that products such as D
    // times the feed-forward factor are not computed in int.
    const int64_t D = hp.enc_hidden, Ha = hp.enc_n_heads, Dh = hp.enc_head_dim, In = hp.enc_input_dim;
    const int64_t O = hp.enc_output_dim, DM = D * hp.enc_feedforward_mult, K = hp.enc_conv_kernel_size;
    // One embedding per relative offset from -max to +max, with zero in between: a maximum of 512
    // gives R = 1025 rows.
    const int64_t DX = D * hp.enc_conv_expansion, R = 2 * static_cast<int64_t>(hp.enc_max_pos_emb) + 1;
    const int64_t P = hp.prj_hidden, Ip = hp.prj_intermediate, Ein = hp.prj_encoder_hidden_size;
    const int64_t E = hp.dec_hidden, Id = hp.dec_intermediate, Hd = hp.dec_head_dim;
    const int64_t Hq = hp.dec_n_heads, Hkv = hp.dec_n_kv_heads, V = hp.dec_vocab_size;

    // Shapes follow ggml's order with the innermost dimension first, so a matrix is listed as
    // {input, output}. The pair ctc_proj and ctc_bypass goes from D to O and back to D, which lets
    // the CTC output be fed into the encoder again.
    if (!f.get(w.input_linear_w, L, {In, D}, "enc.input_linear.weight") ||
        !f.get(w.input_linear_b, F, {D}, "enc.input_linear.bias") ||
        !f.get(w.ctc_proj_w, L, {D, O}, "enc.ctc_proj.weight") || !f.get(w.ctc_proj_b, F, {O}, "enc.ctc_proj.bias") ||
        !f.get(w.ctc_bypass_w, L, {O, D}, "enc.ctc_bypass.weight") ||
        !f.get(w.ctc_bypass_b, F, {D}, "enc.ctc_bypass.bias"))
        return kBad;

    // The layer counts come from the file: the last layer must exist before a
    // count sizes a vector.
    if (!f.exists("enc.blocks.%d.norm_ff1.weight", hp.enc_n_layers - 1)) return kBad;
    // Assigning fresh blocks also clears handles left from an earlier call. The vector does not
    // grow afterwards, so the reference taken in the loop stays valid.
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), GraniteEncBlock{});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        GraniteEncBlock& b = w.enc_blocks[static_cast<size_t>(i)];
        // Keys and values share one matrix, hence 2 * Ha * Dh outputs; with 8 heads of 128 that is
        // 2048, against 1024 for the queries. The first pointwise convolution yields 2 * DX
        // channels while the depthwise one works on DX, so the channels are halved between them.
        // The query, key/value and depthwise weights come without a bias, and the batch norm is
        // read in its raw form of weight, bias, mean and variance.
        if (!f.get(b.norm_ff1_w, F, {D}, "enc.blocks.%d.norm_ff1.weight", i) ||
            !f.get(b.norm_ff1_b, F, {D}, "enc.blocks.%d.norm_ff1.bias", i) ||
            !f.get(b.ff1_up_w, L, {D, DM}, "enc.blocks.%d.ff1.up.weight", i) ||
            !f.get(b.ff1_up_b, F, {DM}, "enc.blocks.%d.ff1.up.bias", i) ||
            !f.get(b.ff1_down_w, L, {DM, D}, "enc.blocks.%d.ff1.down.weight", i) ||
            !f.get(b.ff1_down_b, F, {D}, "enc.blocks.%d.ff1.down.bias", i) ||
            !f.get(b.norm_attn_w, F, {D}, "enc.blocks.%d.norm_attn.weight", i) ||
            !f.get(b.norm_attn_b, F, {D}, "enc.blocks.%d.norm_attn.bias", i) ||
            !f.get(b.attn_q_w, L, {D, Ha * Dh}, "enc.blocks.%d.attn.q.weight", i) ||
            !f.get(b.attn_kv_w, L, {D, 2 * Ha * Dh}, "enc.blocks.%d.attn.kv.weight", i) ||
            !f.get(b.attn_out_w, L, {Ha * Dh, D}, "enc.blocks.%d.attn.out.weight", i) ||
            !f.get(b.attn_out_b, F, {D}, "enc.blocks.%d.attn.out.bias", i) ||
            !f.get(b.attn_rel_pos_emb, L, {Dh, R}, "enc.blocks.%d.attn.rel_pos_emb.weight", i) ||
            !f.get(b.norm_conv_w, F, {D}, "enc.blocks.%d.norm_conv.weight", i) ||
            !f.get(b.norm_conv_b, F, {D}, "enc.blocks.%d.norm_conv.bias", i) ||
            !f.get(b.conv_pw1_w, CV, {1, D, 2 * DX}, "enc.blocks.%d.conv.pointwise1.weight", i) ||
            !f.get(b.conv_pw1_b, F, {2 * DX}, "enc.blocks.%d.conv.pointwise1.bias", i) ||
            !f.get(b.conv_dw_w, CV, {K, 1, DX}, "enc.blocks.%d.conv.depthwise.weight", i) ||
            !f.get(b.bn_w, F, {DX}, "enc.blocks.%d.conv.bn.weight", i) ||
            !f.get(b.bn_b, F, {DX}, "enc.blocks.%d.conv.bn.bias", i) ||
            !f.get(b.bn_mean, F, {DX}, "enc.blocks.%d.conv.bn.running_mean", i) ||
            !f.get(b.bn_var, F, {DX}, "enc.blocks.%d.conv.bn.running_var", i) ||
            !f.get(b.conv_pw2_w, CV, {1, DX, D}, "enc.blocks.%d.conv.pointwise2.weight", i) ||
            !f.get(b.conv_pw2_b, F, {D}, "enc.blocks.%d.conv.pointwise2.bias", i) ||
            !f.get(b.norm_ff2_w, F, {D}, "enc.blocks.%d.norm_ff2.weight", i) ||
            !f.get(b.norm_ff2_b, F, {D}, "enc.blocks.%d.norm_ff2.bias", i) ||
            !f.get(b.ff2_up_w, L, {D, DM}, "enc.blocks.%d.ff2.up.weight", i) ||
            !f.get(b.ff2_up_b, F, {DM}, "enc.blocks.%d.ff2.up.bias", i) ||
            !f.get(b.ff2_down_w, L, {DM, D}, "enc.blocks.%d.ff2.down.weight", i) ||
            !f.get(b.ff2_down_b, F, {D}, "enc.blocks.%d.ff2.down.bias", i) ||
            !f.get(b.norm_post_w, F, {D}, "enc.blocks.%d.norm_post.weight", i) ||
            !f.get(b.norm_post_b, F, {D}, "enc.blocks.%d.norm_post.bias", i))
            return kBad;
    }

    // The number of learned queries is fixed at 3 here and is not a hyperparameter: a file with
    // another number fails the shape check.
    if (!f.get(w.proj_query, L, {P, 3, 1}, "proj.query") || !f.get(w.proj_linear_w, L, {P, E}, "proj.linear.weight") ||
        !f.get(w.proj_linear_b, F, {E}, "proj.linear.bias") ||
        !f.get(w.qformer_norm_w, F, {P}, "proj.qformer.final_norm.weight") ||
        !f.get(w.qformer_norm_b, F, {P}, "proj.qformer.final_norm.bias"))
        return kBad;

    // A count of 0 or below is caught here too, since it asks for a block with a negative index,
    // which no regular file has. That matters because the next line casts the count to size_t,
    // where a negative one would become huge.
    if (!f.exists("proj.qformer.blocks.%d.self_attn.q.weight", hp.prj_n_layers - 1)) return kBad;
    w.proj_blocks.assign(static_cast<size_t>(hp.prj_n_layers), GraniteProjBlock{});
    for (int i = 0; i < hp.prj_n_layers; ++i) {
        GraniteProjBlock& b = w.proj_blocks[static_cast<size_t>(i)];
        // Self-attention stays within width P, whereas the keys and values of the cross-attention
        // read rows of the encoder's width Ein and map them to P. Mixing up the two shapes would
        // only go unnoticed when Ein equals P.
        if (!f.get(b.sa_q_w, L, {P, P}, "proj.qformer.blocks.%d.self_attn.q.weight", i) ||
            !f.get(b.sa_q_b, F, {P}, "proj.qformer.blocks.%d.self_attn.q.bias", i) ||
            !f.get(b.sa_k_w, L, {P, P}, "proj.qformer.blocks.%d.self_attn.k.weight", i) ||
            !f.get(b.sa_k_b, F, {P}, "proj.qformer.blocks.%d.self_attn.k.bias", i) ||
            !f.get(b.sa_v_w, L, {P, P}, "proj.qformer.blocks.%d.self_attn.v.weight", i) ||
            !f.get(b.sa_v_b, F, {P}, "proj.qformer.blocks.%d.self_attn.v.bias", i) ||
            !f.get(b.sa_out_w, L, {P, P}, "proj.qformer.blocks.%d.self_attn.out.weight", i) ||
            !f.get(b.sa_out_b, F, {P}, "proj.qformer.blocks.%d.self_attn.out.bias", i) ||
            !f.get(b.norm_sa_w, F, {P}, "proj.qformer.blocks.%d.norm_self_attn.weight", i) ||
            !f.get(b.norm_sa_b, F, {P}, "proj.qformer.blocks.%d.norm_self_attn.bias", i) ||
            !f.get(b.ca_q_w, L, {P, P}, "proj.qformer.blocks.%d.cross_attn.q.weight", i) ||
            !f.get(b.ca_q_b, F, {P}, "proj.qformer.blocks.%d.cross_attn.q.bias", i) ||
            !f.get(b.ca_k_w, L, {Ein, P}, "proj.qformer.blocks.%d.cross_attn.k.weight", i) ||
            !f.get(b.ca_k_b, F, {P}, "proj.qformer.blocks.%d.cross_attn.k.bias", i) ||
            !f.get(b.ca_v_w, L, {Ein, P}, "proj.qformer.blocks.%d.cross_attn.v.weight", i) ||
            !f.get(b.ca_v_b, F, {P}, "proj.qformer.blocks.%d.cross_attn.v.bias", i) ||
            !f.get(b.ca_out_w, L, {P, P}, "proj.qformer.blocks.%d.cross_attn.out.weight", i) ||
            !f.get(b.ca_out_b, F, {P}, "proj.qformer.blocks.%d.cross_attn.out.bias", i) ||
            !f.get(b.norm_ca_w, F, {P}, "proj.qformer.blocks.%d.norm_cross_attn.weight", i) ||
            !f.get(b.norm_ca_b, F, {P}, "proj.qformer.blocks.%d.norm_cross_attn.bias", i) ||
            !f.get(b.ffn_up_w, L, {P, Ip}, "proj.qformer.blocks.%d.ffn.up.weight", i) ||
            !f.get(b.ffn_up_b, F, {Ip}, "proj.qformer.blocks.%d.ffn.up.bias", i) ||
            !f.get(b.ffn_down_w, L, {Ip, P}, "proj.qformer.blocks.%d.ffn.down.weight", i) ||
            !f.get(b.ffn_down_b, F, {P}, "proj.qformer.blocks.%d.ffn.down.bias", i) ||
            !f.get(b.norm_ffn_w, F, {P}, "proj.qformer.blocks.%d.norm_ffn.weight", i) ||
            !f.get(b.norm_ffn_b, F, {P}, "proj.qformer.blocks.%d.norm_ffn.bias", i))
            return kBad;
    }

    // Besides embedding the prompt ids this matrix can serve as the output head, which is why its
    // shape {E, V} is the same as that of dec.output.weight.
    if (!f.get(w.token_embd, L, {E, V}, "dec.token_embd.weight")) return kBad;
    // The same probe as for the other stacks, so that a wrong layer count cannot size the vector.
    if (!f.exists("dec.blocks.%d.norm_attn.weight", hp.dec_n_layers - 1)) return kBad;
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), GraniteDecBlock{});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        GraniteDecBlock& b = w.dec_blocks[static_cast<size_t>(i)];
        // The decoder layers have no biases, and their norms have only a scale. Keys and values
        // may have fewer heads than queries: with 32 query heads, 8 key/value heads and a head
        // size of 128, q maps to 4096 and k and v to 1024 each.
        if (!f.get(b.norm_attn, F, {E}, "dec.blocks.%d.norm_attn.weight", i) ||
            !f.get(b.norm_ffn, F, {E}, "dec.blocks.%d.norm_ffn.weight", i) ||
            !f.get(b.q, L, {E, Hq * Hd}, "dec.blocks.%d.attn.q.weight", i) ||
            !f.get(b.k, L, {E, Hkv * Hd}, "dec.blocks.%d.attn.k.weight", i) ||
            !f.get(b.v, L, {E, Hkv * Hd}, "dec.blocks.%d.attn.v.weight", i) ||
            !f.get(b.o, L, {Hq * Hd, E}, "dec.blocks.%d.attn.o.weight", i) ||
            !f.get(b.gate, L, {E, Id}, "dec.blocks.%d.ffn.gate.weight", i) ||
            !f.get(b.up, L, {E, Id}, "dec.blocks.%d.ffn.up.weight", i) ||
            !f.get(b.down, L, {Id, E}, "dec.blocks.%d.ffn.down.weight", i))
            return kBad;
        // The load packs the two into one tensor of the gate's type.
        if (b.gate->type != b.up->type) {
            // Both tensors have passed the type check by now, but that check accepts a whole class
            // of types, so the two can still differ from each other.
            log_msg(ORVEL_LOG_LEVEL_ERROR, "granite: ffn gate/up dtype mismatch at dec layer %d", i);
            return kBad;
        }
    }
    if (!f.get(w.output_norm, F, {E}, "dec.output_norm.weight")) return kBad;
    // With tied embeddings the look-up is skipped by the short circuit and output keeps its null
    // default, which tells the graph code to use token_embd. Without them a missing head is an
    // error.
    if (!hp.dec_tie_word_embeddings && !f.get(w.output, L, {E, V}, "dec.output.weight")) return kBad;
    return ORVEL_STATUS_OK;
}

} // namespace orvel::granite
