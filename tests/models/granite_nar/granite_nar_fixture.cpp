/*
 * Builds a small Granite NAR model for tests: first the metadata keys, then the named tensors,
 * both sized from one geometry. The vocabulary is made first, because its length sets the
 * vocab_size key as well as the rows of the token embedding, and the special ids are positions in
 * that list. Keys and tensor shapes are derived separately from the same fields, so a change to
 * one needs the matching change to the other. Weights are filled by add_tensor at a given scale,
 * and norm gains are then shifted towards 1.
 */
#include "granite_nar_fixture.h"

#include "text/unicode.h"

namespace orvel::test {

// The order fixes the ids: the 256 byte pieces come first, so a byte's id is its value, then end
// of text at 256, padding at 257 and the extra pieces from 258. With extra = 3 the vocabulary has
// 261 entries.
std::vector<std::string> granite_nar_fixture_vocab(int32_t extra) {
    std::vector<std::string> toks;
    for (int b = 0; b < 256; ++b) toks.push_back(orvel::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
    toks.push_back("<|end_of_text|>");
    toks.push_back("<|pad|>");
    for (int32_t i = 0; i < extra; ++i) toks.push_back("t" + std::to_string(i));
    return toks;
}

// This is the position of the end-of-text piece right after the bytes, and it has to move if the
// vocabulary order changes. The tokenizer keys use it for both bos and eos.
int32_t granite_nar_fixture_eos() { return 256; }

FixtureSpec make_granite_nar_fixture(const GraniteNarGeometry& g) {
    FixtureSpec f("granite_speech_nar");
    const auto vocab = granite_nar_fixture_vocab(g.extra_pieces);
    const int32_t V = static_cast<int32_t>(vocab.size());
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_str("tokenizer.ggml.pre", "default")
        .set_arr_str("tokenizer.ggml.tokens", vocab)
        .set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(granite_nar_fixture_eos()))
        .set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(granite_nar_fixture_eos()));

    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", t = "stt.granite_nar.text.";
    // The input width is twice the mel count, the same product that sizes enc.input_linear below;
    // 80 mels would give 160.
    f.set_u32(e + "n_layers", g.enc_layers)
        .set_u32(e + "hidden", g.enc_hidden)
        .set_u32(e + "n_heads", g.enc_heads)
        .set_u32(e + "head_dim", g.enc_head_dim)
        .set_u32(e + "input_dim", 2 * g.num_mels)
        .set_u32(e + "output_dim", g.char_classes)
        .set_u32(e + "bpe_output_dim", g.bpe_classes)
        .set_u32(e + "bpe_pool_window", g.pool_window);
    // Leaving the key out, rather than writing some default, lets a test load a model that does
    // not state its blank id.
    if (g.write_blank_id) f.set_u32(e + "bpe_blank_id", g.blank_id);
    // Integer division puts the self-conditioning layer at the lower middle: 3 layers give 1, and
    // a single layer gives 0.
    f.set_u32(e + "self_cond_layer", g.enc_layers / 2)
        .set_u32(e + "feedforward_mult", g.ff_mult)
        .set_u32(e + "conv_kernel_size", g.kernel)
        .set_u32(e + "conv_expansion", g.conv_expansion)
        .set_u32(e + "max_pos_emb", g.max_pos_emb)
        .set_u32(e + "context_size", g.context);
    if (!g.layer_indices.empty()) f.set_arr_i32(e + "layer_indices", g.layer_indices);
    // Without a list of layers the key is left out and one captured layer is assumed. The count
    // must agree with the projector's input width and its number of layer norms, which both use it
    // below.
    const int32_t n_caps = g.layer_indices.empty() ? 1 : static_cast<int32_t>(g.layer_indices.size());
    f.set_u32(p + "n_layers", g.prj_layers)
        .set_u32(p + "hidden", g.prj_hidden)
        .set_u32(p + "mlp_ratio", g.prj_mlp_ratio)
        .set_u32(p + "n_heads", g.prj_heads)
        .set_u32(p + "encoder_dim", g.enc_hidden)
        .set_u32(p + "num_encoder_layers", n_caps)
        .set_u32(p + "block_size", g.block_size)
        .set_u32(p + "downsample_rate", g.downsample)
        .set_u32(p + "llm_dim", g.dec_hidden)
        .set_f32(p + "layernorm_eps", 1e-5f)
        .set_bool(p + "attn_bias", true)
        .set_bool(p + "mlp_bias", true)
        .set_bool("stt.granite_nar.scale_projected_embeddings", true);
    // The embeddings are declared as tied, which is why no separate output matrix is added at the
    // end. The pad id 257 is the position of the padding piece in the vocabulary.
    f.set_u32(t + "n_layers", g.dec_layers)
        .set_u32(t + "hidden", g.dec_hidden)
        .set_u32(t + "intermediate", g.intermediate)
        .set_u32(t + "n_heads", g.dec_heads)
        .set_u32(t + "n_kv_heads", g.dec_kv_heads)
        .set_u32(t + "head_dim", g.dec_head_dim)
        .set_str(t + "hidden_act", "silu")
        .set_f32(t + "rms_norm_eps", 1e-6f)
        .set_f32(t + "rope_theta", 10000.0f)
        .set_u32(t + "max_position_embeddings", g.max_positions)
        .set_bool(t + "tie_word_embeddings", true)
        .set_u32(t + "vocab_size", V)
        .set_f32(t + "embedding_multiplier", g.embedding_multiplier)
        .set_f32(t + "logits_scaling", g.logits_scaling)
        .set_f32(t + "attention_multiplier", g.attention_multiplier)
        .set_f32(t + "residual_multiplier", g.residual_multiplier)
        .set_u32(t + "bos_id", 0)
        .set_u32(t + "eos_id", 0)
        .set_u32(t + "pad_id", 257);
    // At 16 kHz the window of 400 samples is 25 ms and the hop of 160 is 10 ms.
    f.set_str("stt.frontend.type", "mel")
        .set_u32("stt.frontend.sample_rate", 16000)
        .set_u32("stt.frontend.num_mels", g.num_mels)
        .set_u32("stt.frontend.n_fft", 400)
        .set_u32("stt.frontend.win_length", 400)
        .set_u32("stt.frontend.hop_length", 160)
        .set_str("stt.frontend.window", "hann_periodic")
        .set_str("stt.frontend.normalize", "global")
        .set_str("stt.frontend.pad_mode", "reflect")
        .set_str("stt.frontend.mel_norm", "htk");
    // The list has six entries whatever the geometry says, while char_classes sizes the matching
    // output layer.
    f.set_arr_str("stt.granite_nar.ctc_chars", {"_", "a", "b", "c", "d", "e"});

    const float s = g.weight_scale;
    const ggml_type CV = g.conv_type;
    // In ggml the first dimension is the row length, and a quantized row must hold whole blocks.
    // With blocks of 32 a row of 64 takes the requested type, while a row of 48 falls back to F32.
    // Thus one fixture can mix types.
    const auto mat = [&](const std::string& name, int64_t in, int64_t out) {
        const ggml_type type = in % ggml_blck_size(g.matrix_type) == 0 ? g.matrix_type : GGML_TYPE_F32;
        f.add_tensor(name, {in, out}, type, s);
    };
    const auto vec = [&](const std::string& name, int64_t n, float scale = 0.1f) {
        f.add_tensor(name, {n}, GGML_TYPE_F32, scale);
    };
    // Norm gains near 1, so the reference sees values of a sensible size.
    const auto gain = [&](const std::string& name, int64_t n) {
        f.add_tensor(name, {n}, GGML_TYPE_F32, 0.2f);
        // This is a copy, so the shifted values have to be written back with set_tensor_values.
        std::vector<float> v = f.tensor(name).values;
        for (float& x : v) x += 1.0f;
        f.set_tensor_values(name, v);
    };
    // The attention width A is heads times head size and need not equal the hidden size E, so the
    // query and output matrices convert between the two.
    const int64_t E = g.enc_hidden, FF = E * g.ff_mult, X = E * g.conv_expansion;
    const int64_t A = static_cast<int64_t>(g.enc_heads) * g.enc_head_dim;
    mat("enc.input_linear.weight", 2 * g.num_mels, E);
    vec("enc.input_linear.bias", E);
    mat("enc.ctc_proj.weight", E, g.char_classes);
    vec("enc.ctc_proj.bias", g.char_classes);
    // The bypass leads from the character classes back to the hidden width, so its result can be
    // added to the encoder's hidden state.
    mat("enc.ctc_bypass.weight", g.char_classes, E);
    vec("enc.ctc_bypass.bias", E);
    // With zero classes the two tensors are left out, although the bpe_output_dim key is still
    // written with the value 0.
    if (g.bpe_classes > 0) {
        mat("enc.ctc_bpe.weight", E, g.bpe_classes);
        vec("enc.ctc_bpe.bias", g.bpe_classes);
    }
    for (int i = 0; i < g.enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        gain(b + "norm_ff1.weight", E);
        vec(b + "norm_ff1.bias", E);
        mat(b + "ff1_up.weight", E, FF);
        vec(b + "ff1_up.bias", FF);
        mat(b + "ff1_down.weight", FF, E);
        vec(b + "ff1_down.bias", E);
        gain(b + "norm_attn.weight", E);
        vec(b + "norm_attn.bias", E);
        mat(b + "attn_q.weight", E, A);
        // Keys and values share one matrix, hence the doubled output width.
        mat(b + "attn_kv.weight", E, 2 * A);
        mat(b + "attn_out.weight", A, E);
        vec(b + "attn_out.bias", E);
        // One row for each relative distance from -max_pos_emb to +max_pos_emb, including 0: a
        // limit of 4 gives 9 rows.
        mat(b + "attn_rel_pos_emb.weight", g.enc_head_dim, 2 * static_cast<int64_t>(g.max_pos_emb) + 1);
        gain(b + "norm_conv.weight", E);
        vec(b + "norm_conv.bias", E);
        // The first convolution makes twice the channels the depthwise one takes, as a gated
        // linear unit halves them. With E = 16 and an expansion of 2, X is 32 and this layer puts
        // out 64. These tensors have their own type setting, since rows of length 1 cannot fill a
        // quantized block.
        f.add_tensor(b + "conv_pointwise1.weight", {1, E, 2 * X}, CV, s);
        vec(b + "conv_pointwise1.bias", 2 * X);
        f.add_tensor(b + "conv_depthwise.weight", {g.kernel, 1, X}, CV, s);
        gain(b + "conv_bn.weight", X);
        vec(b + "conv_bn.bias", X);
        vec(b + "conv_bn.running_mean", X);
        // The running variance is built like a gain because batch norm divides by its square root,
        // so it has to stay well above zero.
        gain(b + "conv_bn.running_var", X);
        f.add_tensor(b + "conv_pointwise2.weight", {1, X, E}, CV, s);
        vec(b + "conv_pointwise2.bias", E);
        gain(b + "norm_ff2.weight", E);
        vec(b + "norm_ff2.bias", E);
        mat(b + "ff2_up.weight", E, FF);
        vec(b + "ff2_up.bias", FF);
        mat(b + "ff2_down.weight", FF, E);
        vec(b + "ff2_down.bias", E);
        gain(b + "norm_post.weight", E);
        vec(b + "norm_post.bias", E);
    }

    const int64_t H = g.prj_hidden, R = H * g.prj_mlp_ratio, D = g.dec_hidden;
    // The captured layers are joined along the hidden dimension, so three layers of width 16 give
    // an input of 48.
    mat("prj.layer_projector.weight", E * n_caps, H);
    vec("prj.layer_projector.bias", H);
    gain("prj.out_norm.weight", H);
    vec("prj.out_norm.bias", H);
    mat("prj.out_linear.weight", H, D);
    vec("prj.out_linear.bias", D);
    // Each block of encoder frames is reduced to block_size / downsample queries, for example 15 /
    // 5 = 3, while the positions cover all the frames of the block.
    f.add_tensor("prj.query", {H, g.block_size / g.downsample, 1}, GGML_TYPE_F32, 0.5f);
    f.add_tensor("prj.window_positions", {H, g.block_size, 1}, GGML_TYPE_F32, 0.5f);
    for (int i = 0; i < n_caps; ++i) {
        gain("prj.layer_norms." + std::to_string(i) + ".weight", E);
        vec("prj.layer_norms." + std::to_string(i) + ".bias", E);
    }
    for (int i = 0; i < g.prj_layers; ++i) {
        const std::string b = "prj.blocks." + std::to_string(i) + ".";
        gain(b + "norm_attn.weight", H);
        vec(b + "norm_attn.bias", H);
        // These biases and those of the two feed-forward layers have to exist because attn_bias
        // and mlp_bias are written as true above.
        for (const char* n : {"q", "k", "v", "o"}) {
            mat(b + "cross_attn_" + n + ".weight", H, H);
            vec(b + "cross_attn_" + n + ".bias", H);
        }
        gain(b + "norm_ffn.weight", H);
        vec(b + "norm_ffn.bias", H);
        mat(b + "ffn_fc1.weight", H, R);
        vec(b + "ffn_fc1.bias", R);
        mat(b + "ffn_fc2.weight", R, H);
        vec(b + "ffn_fc2.bias", H);
    }

    // Key and value heads may be fewer than query heads: 4 and 2 heads of size 8 give widths of 32
    // and 16.
    const int64_t I = g.intermediate, Q = static_cast<int64_t>(g.dec_heads) * g.dec_head_dim;
    const int64_t G = static_cast<int64_t>(g.dec_kv_heads) * g.dec_head_dim;
    mat("dec.token_embd.weight", D, V);
    for (int i = 0; i < g.dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        gain(b + "norm_attn.weight", D);
        gain(b + "norm_ffn.weight", D);
        mat(b + "attn.q.weight", D, Q);
        mat(b + "attn.k.weight", D, G);
        mat(b + "attn.v.weight", D, G);
        mat(b + "attn.o.weight", Q, D);
        // Gate and up have the same shape because their outputs are multiplied element by element
        // before down returns to the model width.
        mat(b + "ffn.gate.weight", D, I);
        mat(b + "ffn.up.weight", D, I);
        mat(b + "ffn.down.weight", I, D);
    }
    gain("dec.output_norm.weight", D);
    return f;
}

} // namespace orvel::test
