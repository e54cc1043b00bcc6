/*
 * Builds a complete small Granite Speech model description in memory: metadata keys first, then
 * the tensors whose shapes follow from the same geometry. The vocabulary comes before both,
 * because its size and piece ids go into the keys and the embedding's shape. Shapes are in ggml
 * order, input width first, so a matrix from D to A is {D, A}. Norm gains are added as small
 * values around zero and then moved to around one, so a tensor must exist before it is shifted.
 * The result is returned unwritten, for tests to change.
 */
#include "granite_fixture.h"

#include <cmath>

#include "support/byte_vocab.h"

namespace orvel::test {

namespace {
// These follow the 256 byte characters, so "<|end_of_text|>" is id 256 and "<|audio|>" 257.
// Reordering them moves the ids, which is why the code looks pieces up by text.
const char* const kPieces[] = {"<|end_of_text|>", "<|audio|>",  "<|pad|>", "<|start_of_role|>",
                               "<|end_of_role|>", "system",     "user",    "assistant"};

// Norm gains near 1, so the reference sees values of a sensible size.
void shift_by_one(FixtureSpec& f, const std::string& name) {
    // Works on a copy and writes it back. A gain drawn within 0.2 of zero ends up in [0.8, 1.2].
    std::vector<float> v = f.tensor(name).values;
    for (float& x : v) x += 1.0f;
    f.set_tensor_values(name, v);
}
} // namespace

std::vector<std::string> granite_fixture_vocab(const std::vector<std::string>& extra) {
    return byte_level_vocab(kPieces, extra);
}

// Rebuilds the vocabulary for each lookup. Extra pieces come after the fixed ones, so a fixed
// piece has the same id with or without `extra`.
int32_t granite_fixture_piece(const std::string& piece, const std::vector<std::string>& extra) {
    return vocab_index(granite_fixture_vocab(extra), piece);
}

FixtureSpec make_granite_fixture(const GraniteGeometry& g) {
    FixtureSpec f("granite_speech", g.variant);
    const auto vocab = granite_fixture_vocab(g.extra_pieces);
    const int32_t V = static_cast<int32_t>(vocab.size());
    // Beginning and end of text share one piece. Both ids are looked up without the extra pieces,
    // which cannot change them.
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_str("tokenizer.ggml.pre", "granite")
        .set_arr_str("tokenizer.ggml.tokens", vocab)
        .set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(granite_fixture_piece("<|end_of_text|>")))
        .set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(granite_fixture_piece("<|end_of_text|>")));
    // Left out when empty, so a test can have a tokenizer that decodes but has no merge table.
    if (!g.merges.empty()) f.set_arr_str("tokenizer.ggml.merges", g.merges);

    // Distinct capture entries widen the projector's input.
    std::vector<int32_t> distinct;
    // Keeps the first of each repeated entry. {0, 1, 1} counts as two captures, so with 16 encoder
    // channels Ein is 16 * (1 + 2) = 48; with no captures it is 16.
    for (int32_t v : g.cat_layers) {
        bool seen = false;
        for (int32_t d : distinct) seen = seen || d == v;
        if (!seen) distinct.push_back(v);
    }
    const int64_t Ein = static_cast<int64_t>(g.enc_hidden) * (1 + static_cast<int64_t>(distinct.size()));

    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
    // An encoder input row is two mel frames side by side, hence 2 * num_mels: 16 for the default
    // 8 mels.
    f.set_u32(e + "n_layers", g.enc_layers)
        .set_u32(e + "hidden", g.enc_hidden)
        .set_u32(e + "n_heads", g.enc_heads)
        .set_u32(e + "head_dim", g.enc_head_dim)
        .set_u32(e + "input_dim", 2 * g.num_mels)
        .set_u32(e + "output_dim", g.ctc_vocab)
        .set_u32(e + "feedforward_mult", g.ff_mult)
        .set_u32(e + "conv_kernel_size", g.conv_kernel)
        .set_u32(e + "conv_expansion", g.conv_expansion)
        .set_u32(e + "max_pos_emb", g.max_pos_emb)
        .set_u32(e + "context_size", g.context_size);
    // The list is written as given, repeats included; only the width computed above counts
    // distinct entries.
    if (!g.cat_layers.empty()) f.set_arr_i32(e + "cat_hidden_layers", g.cat_layers);
    // encoder_hidden_size must equal the input width of the cross-attention keys and values below.
    // A cross-attention frequency of 1 matches the tensor loop, which gives each projector block
    // its cross-attention.
    f.set_u32(p + "n_layers", g.prj_layers)
        .set_u32(p + "hidden", g.prj_hidden)
        .set_u32(p + "intermediate", g.prj_intermediate)
        .set_u32(p + "n_heads", g.prj_heads)
        .set_u32(p + "encoder_hidden_size", static_cast<uint32_t>(Ein))
        .set_u32(p + "cross_attn_frequency", 1)
        .set_str(p + "hidden_act", "gelu")
        .set_f32(p + "layer_norm_eps", 1e-12f)
        .set_u32(p + "max_pos_emb", 2048)
        .set_str(p + "position_embedding_type", "absolute");
    // vocab_size must agree with the embedding's row count, and the tie flag with whether an
    // output matrix is added at the end.
    f.set_u32(d + "n_layers", g.dec_layers)
        .set_u32(d + "hidden_size", g.dec_hidden)
        .set_u32(d + "intermediate_size", g.dec_intermediate)
        .set_u32(d + "n_heads", g.dec_heads)
        .set_u32(d + "n_kv_heads", g.dec_kv_heads)
        .set_u32(d + "head_dim", g.dec_head_dim)
        .set_str(d + "hidden_act", "silu")
        .set_f32(d + "rms_norm_eps", 1e-5f)
        .set_f32(d + "rope_theta", 10000.0f)
        .set_u32(d + "max_position_embeddings", g.max_positions)
        .set_bool(d + "tie_word_embeddings", g.tied)
        .set_u32(d + "vocab_size", V)
        .set_f32(d + "embedding_multiplier", g.embedding_multiplier)
        .set_f32(d + "logits_scaling", g.logits_scaling)
        .set_f32(d + "attention_multiplier", g.attention_multiplier)
        .set_f32(d + "residual_multiplier", g.residual_multiplier);
    f.set_u32("stt.granite.audio_token_id", granite_fixture_piece("<|audio|>"))
        .set_u32("stt.granite.downsample_rate", g.downsample_rate)
        .set_u32("stt.granite.window_size", g.window_size);
    // At 16 kHz the window is 25 ms and the hop 10 ms, and f_max is half the sample rate. Zero
    // dither keeps the features free of added noise, so runs can be compared.
    f.set_str("stt.frontend.type", "mel")
        .set_u32("stt.frontend.num_mels", g.num_mels)
        .set_u32("stt.frontend.sample_rate", 16000)
        .set_u32("stt.frontend.n_fft", 512)
        .set_u32("stt.frontend.win_length", 400)
        .set_u32("stt.frontend.hop_length", 160)
        .set_str("stt.frontend.window", "hann_periodic")
        .set_str("stt.frontend.normalize", "per_utterance")
        .set_f32("stt.frontend.dither", 0.0f)
        .set_f32("stt.frontend.pre_emphasis", 0.0f)
        .set_f32("stt.frontend.f_min", 0.0f)
        .set_f32("stt.frontend.f_max", 8000.0f);

    const float s = g.weight_scale;
    // Tests can choose the type of matrices and of convolution kernels separately; norms and
    // biases stay F32.
    const ggml_type L = g.matrix_type, CV = g.conv_type, F = GGML_TYPE_F32;
    // The attention width A is heads times head size, 2 * 8 = 16 by default, kept apart from D
    // because a geometry may make them differ.
    const int64_t D = g.enc_hidden, A = static_cast<int64_t>(g.enc_heads) * g.enc_head_dim, O = g.ctc_vocab;
    // R has a row for each relative distance from -max_pos_emb to +max_pos_emb: 2 * 6 + 1 = 13 by
    // default.
    const int64_t DM = D * g.ff_mult, DX = D * g.conv_expansion, R = 2 * static_cast<int64_t>(g.max_pos_emb) + 1;
    // The CTC projection goes from D to the CTC vocabulary and the bypass leads back to D, so
    // their shapes mirror each other.
    f.add_tensor("enc.input_linear.weight", {2 * g.num_mels, D}, L, s)
        .add_tensor("enc.input_linear.bias", {D}, F, 0.1f)
        .add_tensor("enc.ctc_proj.weight", {D, O}, L, s)
        .add_tensor("enc.ctc_proj.bias", {O}, F, 0.1f)
        .add_tensor("enc.ctc_bypass.weight", {O, D}, L, s)
        .add_tensor("enc.ctc_bypass.bias", {D}, F, 0.1f);
    for (int i = 0; i < g.enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        // Keys and values share one matrix, hence 2 * A. The first pointwise convolution gives 2 *
        // DX channels, which gating halves to the DX that the depthwise kernel and batch norm
        // expect. The depthwise kernel has one input channel per filter.
        f.add_tensor(b + "norm_ff1.weight", {D}, F, 0.2f)
            .add_tensor(b + "norm_ff1.bias", {D}, F, 0.1f)
            .add_tensor(b + "ff1.up.weight", {D, DM}, L, s)
            .add_tensor(b + "ff1.up.bias", {DM}, F, 0.1f)
            .add_tensor(b + "ff1.down.weight", {DM, D}, L, s)
            .add_tensor(b + "ff1.down.bias", {D}, F, 0.1f)
            .add_tensor(b + "norm_attn.weight", {D}, F, 0.2f)
            .add_tensor(b + "norm_attn.bias", {D}, F, 0.1f)
            .add_tensor(b + "attn.q.weight", {D, A}, L, s)
            .add_tensor(b + "attn.kv.weight", {D, 2 * A}, L, s)
            .add_tensor(b + "attn.out.weight", {A, D}, L, s)
            .add_tensor(b + "attn.out.bias", {D}, F, 0.1f)
            .add_tensor(b + "attn.rel_pos_emb.weight", {g.enc_head_dim, R}, L, s)
            .add_tensor(b + "norm_conv.weight", {D}, F, 0.2f)
            .add_tensor(b + "norm_conv.bias", {D}, F, 0.1f)
            .add_tensor(b + "conv.pointwise1.weight", {1, D, 2 * DX}, CV, s)
            .add_tensor(b + "conv.pointwise1.bias", {2 * DX}, F, 0.1f)
            .add_tensor(b + "conv.depthwise.weight", {g.conv_kernel, 1, DX}, CV, s)
            .add_tensor(b + "conv.bn.weight", {DX}, F, 0.2f)
            .add_tensor(b + "conv.bn.bias", {DX}, F, 0.1f)
            .add_tensor(b + "conv.bn.running_mean", {DX}, F, 0.1f)
            .add_tensor(b + "conv.bn.running_var", {DX}, F, 0.4f)
            .add_tensor(b + "conv.pointwise2.weight", {1, DX, D}, CV, s)
            .add_tensor(b + "conv.pointwise2.bias", {D}, F, 0.1f)
            .add_tensor(b + "norm_ff2.weight", {D}, F, 0.2f)
            .add_tensor(b + "norm_ff2.bias", {D}, F, 0.1f)
            .add_tensor(b + "ff2.up.weight", {D, DM}, L, s)
            .add_tensor(b + "ff2.up.bias", {DM}, F, 0.1f)
            .add_tensor(b + "ff2.down.weight", {DM, D}, L, s)
            .add_tensor(b + "ff2.down.bias", {D}, F, 0.1f)
            .add_tensor(b + "norm_post.weight", {D}, F, 0.2f)
            .add_tensor(b + "norm_post.bias", {D}, F, 0.1f);
        // Gains around zero would all but erase the signal. The running variance is shifted for a
        // stronger reason: around zero it could be negative, and normalising takes its square
        // root.
        for (const char* n : {"norm_ff1.weight", "norm_attn.weight", "norm_conv.weight", "conv.bn.weight",
                              "norm_ff2.weight", "norm_post.weight"})
            shift_by_one(f, b + n);
        // A variance in [0.6, 1.4].
        shift_by_one(f, b + "conv.bn.running_var");
    }

    const int64_t P = g.prj_hidden, Ip = g.prj_intermediate, E = g.dec_hidden;
    // Three queries match the default window_size / downsample_rate, 6 / 2. The count is fixed
    // here and does not follow the geometry. The linear layer takes the projector's width P to the
    // decoder's width E.
    f.add_tensor("proj.query", {P, 3, 1}, L, 1.0f)
        .add_tensor("proj.linear.weight", {P, E}, L, s)
        .add_tensor("proj.linear.bias", {E}, F, 0.1f)
        .add_tensor("proj.qformer.final_norm.weight", {P}, F, 0.2f)
        .add_tensor("proj.qformer.final_norm.bias", {P}, F, 0.1f);
    shift_by_one(f, "proj.qformer.final_norm.weight");
    for (int i = 0; i < g.prj_layers; ++i) {
        const std::string b = "proj.qformer.blocks." + std::to_string(i) + ".";
        for (const char* n : {"q", "k", "v", "out"})
            f.add_tensor(b + "self_attn." + n + ".weight", {P, P}, L, s)
                .add_tensor(b + "self_attn." + n + ".bias", {P}, F, 0.1f);
        f.add_tensor(b + "norm_self_attn.weight", {P}, F, 0.2f).add_tensor(b + "norm_self_attn.bias", {P}, F, 0.1f);
        // Queries come from the projector's own state, width P, while keys and values read encoder
        // rows of width Ein, captures included.
        f.add_tensor(b + "cross_attn.q.weight", {P, P}, L, s)
            .add_tensor(b + "cross_attn.q.bias", {P}, F, 0.1f)
            .add_tensor(b + "cross_attn.k.weight", {Ein, P}, L, s)
            .add_tensor(b + "cross_attn.k.bias", {P}, F, 0.1f)
            .add_tensor(b + "cross_attn.v.weight", {Ein, P}, L, s)
            .add_tensor(b + "cross_attn.v.bias", {P}, F, 0.1f)
            .add_tensor(b + "cross_attn.out.weight", {P, P}, L, s)
            .add_tensor(b + "cross_attn.out.bias", {P}, F, 0.1f);
        f.add_tensor(b + "norm_cross_attn.weight", {P}, F, 0.2f)
            .add_tensor(b + "norm_cross_attn.bias", {P}, F, 0.1f)
            .add_tensor(b + "ffn.up.weight", {P, Ip}, L, s)
            .add_tensor(b + "ffn.up.bias", {Ip}, F, 0.1f)
            .add_tensor(b + "ffn.down.weight", {Ip, P}, L, s)
            .add_tensor(b + "ffn.down.bias", {P}, F, 0.1f)
            .add_tensor(b + "norm_ffn.weight", {P}, F, 0.2f)
            .add_tensor(b + "norm_ffn.bias", {P}, F, 0.1f);
        for (const char* n : {"norm_self_attn.weight", "norm_cross_attn.weight", "norm_ffn.weight"})
            shift_by_one(f, b + n);
    }

    // Query and key/value head counts are separate: by default queries are 4 * 4 = 16 wide and
    // keys and values 2 * 4 = 8, so key/value heads are shared between query heads.
    const int64_t Id = g.dec_intermediate, Hd = g.dec_head_dim, Hq = g.dec_heads, Hkv = g.dec_kv_heads;
    f.add_tensor("dec.token_embd.weight", {E, V}, L, s);
    for (int i = 0; i < g.dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        // The decoder blocks have no biases, and their norms have a gain alone.
        f.add_tensor(b + "norm_attn.weight", {E}, F, 0.2f)
            .add_tensor(b + "norm_ffn.weight", {E}, F, 0.2f)
            .add_tensor(b + "attn.q.weight", {E, Hq * Hd}, L, s)
            .add_tensor(b + "attn.k.weight", {E, Hkv * Hd}, L, s)
            .add_tensor(b + "attn.v.weight", {E, Hkv * Hd}, L, s)
            .add_tensor(b + "attn.o.weight", {Hq * Hd, E}, L, s)
            .add_tensor(b + "ffn.gate.weight", {E, Id}, L, s)
            .add_tensor(b + "ffn.up.weight", {E, Id}, L, s)
            .add_tensor(b + "ffn.down.weight", {Id, E}, L, s);
        shift_by_one(f, b + "norm_attn.weight");
        shift_by_one(f, b + "norm_ffn.weight");
    }
    f.add_tensor("dec.output_norm.weight", {E}, F, 0.2f);
    shift_by_one(f, "dec.output_norm.weight");
    // With tied embeddings the file has no output matrix, and the token embedding serves as the
    // head. That lets a test steer the logits by editing the embedding.
    if (!g.tied) f.add_tensor("dec.output.weight", {E, V}, L, s);
    return f;
}

} // namespace orvel::test
