/*
 * Fills a FixtureSpec with the metadata keys and random weights of a small Canary model, in
 * memory, ready for a caller to change or write to disk. One CanaryGeometry drives both the
 * numbers stored as keys and the tensor shapes, so the two agree as long as they come from the
 * same call. Keys and vocabulary go in first, then the encoder tensors, then the optional
 * projection and the decoder. Norm gains and the batch norm's variances are added like other
 * weights, then read back, moved up by one and stored again, so the tensor has to exist before its
 * values are replaced.
 */
#include "canary_fixture.h"

namespace orvel::test {

// The variant goes to the FixtureSpec constructor, not through fill_canary_fixture, so a caller
// that fills a spec of its own chooses the variant there.
FixtureSpec make_canary_fixture(const CanaryGeometry& g) {
    FixtureSpec f("canary", g.variant);
    fill_canary_fixture(f, g);
    return f;
}

// Gains near 1 keep the activations in a readable range.
void add_norm(FixtureSpec& f, const std::string& base, int64_t n) {
    // The gain is drawn with scale 0.2 and shifted by one afterwards, so a drawn 0.05 is stored as
    // 1.05. The bias below stays centred where it was drawn.
    f.add_tensor(base + ".weight", {n}, GGML_TYPE_F32, 0.2f);
    // This is a copy: changing v leaves the spec as it was until set_tensor_values stores the
    // result.
    std::vector<float> v = f.tensor(base + ".weight").values;
    for (float& x : v) x += 1.0f;
    f.set_tensor_values(base + ".weight", v);
    f.add_tensor(base + ".bias", {n}, GGML_TYPE_F32, 0.1f);
}

void add_encoder_tensors(FixtureSpec& f, const CanaryGeometry& g) {
    const int64_t d = g.enc_d, ff = g.enc_ff, h = g.enc_heads, k = g.conv_kernel, C = g.subsampling_channels;
    // Mel bins left after subsampling. With the defaults 128 / 8 = 16, and 4 channels make the
    // flattened row entering out.weight 4 * 16 = 64 wide. The division truncates, so num_mels
    // should be a multiple of the factor.
    const int64_t Fq = g.num_mels / g.subsampling_factor;
    const float s = g.weight_scale;
    // Only weights follow the configurable types; biases, norms and positional biases are written
    // as F32 in every geometry.
    const ggml_type M = g.matrix_type, CV = g.conv_type, PW = g.pointwise_type, F = GGML_TYPE_F32;
    const std::string pe = "enc.pre_encode.";
    // Shapes are in ggml order, fastest dimension first: {3, 3, 1, C} gives each of the C filters
    // a single input channel, while {1, 1, C, C} mixes all C channels.
    f.add_tensor(pe + "conv.0.weight", {3, 3, 1, C}, CV, s)
        .add_tensor(pe + "conv.0.bias", {C}, F, s)
        .add_tensor(pe + "conv.2.weight", {3, 3, 1, C}, CV, s)
        .add_tensor(pe + "conv.2.bias", {C}, F, s)
        .add_tensor(pe + "conv.3.weight", {1, 1, C, C}, CV, s)
        .add_tensor(pe + "conv.3.bias", {C}, F, s)
        .add_tensor(pe + "conv.5.weight", {3, 3, 1, C}, CV, s)
        .add_tensor(pe + "conv.5.bias", {C}, F, s)
        .add_tensor(pe + "conv.6.weight", {1, 1, C, C}, CV, s)
        .add_tensor(pe + "conv.6.bias", {C}, F, s)
        .add_tensor(pe + "out.weight", {C * Fq, d}, M, s)
        .add_tensor(pe + "out.bias", {d}, F, s);
    for (int32_t i = 0; i < g.enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) add_norm(f, b + n, d);
        // Matrices are {inputs, outputs}, so each bias has the length of its weight's second
        // dimension.
        f.add_tensor(b + "ff1.linear1.weight", {d, ff}, M, s)
            .add_tensor(b + "ff1.linear1.bias", {ff}, F, s)
            .add_tensor(b + "ff1.linear2.weight", {ff, d}, M, s)
            .add_tensor(b + "ff1.linear2.bias", {d}, F, s)
            .add_tensor(b + "ff2.linear1.weight", {d, ff}, M, s)
            .add_tensor(b + "ff2.linear1.bias", {ff}, F, s)
            .add_tensor(b + "ff2.linear2.weight", {ff, d}, M, s)
            .add_tensor(b + "ff2.linear2.bias", {d}, F, s);
        for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out"})
            f.add_tensor(b + "attn." + n + ".weight", {d, d}, M, s).add_tensor(b + "attn." + n + ".bias", {d}, F, s);
        // The position projection has no bias of its own. The two learned biases hold one row per
        // head, 16 / 2 = 8 values each by default, so enc_d must be divisible by enc_heads. The
        // first pointwise convolution puts out 2 * d channels and the second takes d, so the block
        // halves them in between.
        f.add_tensor(b + "attn.linear_pos.weight", {d, d}, M, s)
            .add_tensor(b + "attn.pos_bias_u", {d / h, h}, F, s)
            .add_tensor(b + "attn.pos_bias_v", {d / h, h}, F, s)
            .add_tensor(b + "conv.pointwise1.weight", {1, d, 2 * d}, PW, s)
            .add_tensor(b + "conv.pointwise1.bias", {2 * d}, F, s)
            .add_tensor(b + "conv.depthwise.weight", {k, 1, d}, CV, s)
            .add_tensor(b + "conv.depthwise.bias", {d}, F, s)
            .add_tensor(b + "conv.pointwise2.weight", {1, d, d}, PW, s)
            .add_tensor(b + "conv.pointwise2.bias", {d}, F, s);
        add_norm(f, b + "conv.bn", d);
        f.add_tensor(b + "conv.bn.running_mean", {d}, F, 0.2f);
        // Drawn around zero like the other weights, then shifted by one below.
        f.add_tensor(b + "conv.bn.running_var", {d}, F, 0.4f);
        std::vector<float> v = f.tensor(b + "conv.bn.running_var").values;
        for (float& x : v) x += 1.0f; // a variance is positive
        f.set_tensor_values(b + "conv.bn.running_var", v);
    }

}

void fill_canary_fixture(FixtureSpec& f, const CanaryGeometry& g) {
    const std::string e = "stt.canary.encoder.", dk = "stt.canary.decoder.", sp = "stt.canary.special.";
    // Sizes come from the same geometry as the tensor shapes below. A test that edits one of these
    // keys afterwards must also replace the tensors it describes, unless the mismatch is its
    // subject.
    f.set_u32(e + "n_layers", g.enc_layers)
        .set_u32(e + "d_model", g.enc_d)
        .set_u32(e + "n_heads", g.enc_heads)
        .set_u32(e + "d_ff", g.enc_ff)
        .set_u32(e + "conv_kernel", g.conv_kernel)
        .set_u32(e + "subsampling_factor", g.subsampling_factor)
        .set_u32(e + "subsampling_channels", g.subsampling_channels)
        .set_u32(e + "pos_emb_max_len", 5000)
        .set_bool(e + "use_bias", true)
        .set_u32(dk + "n_layers", g.dec_layers)
        .set_u32(dk + "d_model", g.dec_d)
        .set_u32(dk + "n_heads", g.dec_heads)
        .set_u32(dk + "d_ff", g.dec_ff)
        .set_u32(dk + "max_position", g.max_position)
        .set_u32(dk + "vocab_size", g.vocab)
        .set_str(dk + "activation", g.activation)
        .set_bool(dk + "pre_ln", true)
        .set_bool(dk + "encoder_decoder_proj", g.proj)
        .set_str("stt.canary.tokenizer.prompt_format", "canary2")
        .set_bool("stt.canary.tokenizer.single_sp", false)
        .set_u32(sp + "pad_id", kFixturePad)
        .set_u32(sp + "startoftranscript_id", kFixtureSot)
        .set_i32(sp + "endoftext_id", kFixtureEot)
        .set_u32(sp + "transcribe_id", kFixtureTranscribe)
        .set_u32(sp + "pnc_id", kFixturePnc)
        .set_u32(sp + "nopnc_id", 5)
        .set_arr_str("stt.canary.tokenizer.lang_codes", {"en", "de"})
        .set_u32(sp + "lang.en_id", kFixtureLangEn)
        .set_u32(sp + "lang.de_id", kFixtureLangDe)
        .set_str("stt.frontend.type", "mel")
        .set_u32("stt.frontend.num_mels", g.num_mels)
        .set_u32("stt.frontend.sample_rate", 16000)
        .set_u32("stt.frontend.n_fft", 512)
        .set_u32("stt.frontend.win_length", 400)
        .set_u32("stt.frontend.hop_length", 160)
        .set_str("stt.frontend.window", "hann")
        .set_str("stt.frontend.normalize", "per_feature")
        .set_f32("stt.frontend.dither", 0.0f)
        .set_f32("stt.frontend.pre_emphasis", 0.97f)
        .set_f32("stt.frontend.f_min", 0.0f)
        .set_f32("stt.frontend.f_max", 8000.0f);

    // Piece i is the word mark followed by "t" and the id, so a test can read ids back out of
    // decoded text. The hex escape ends before the "t" because that is not a hex digit.
    std::vector<std::string> pieces;
    for (int32_t i = 0; i < g.vocab; ++i) pieces.push_back("\xe2\x96\x81t" + std::to_string(i));
    f.set_str("tokenizer.ggml.model", "unigram")
        .set_arr_str("tokenizer.ggml.tokens", pieces)
        .set_u32("tokenizer.ggml.eos_token_id", kFixtureEot);

    add_encoder_tensors(f, g);

    const int64_t d = g.enc_d;
    const float s = g.weight_scale;
    const ggml_type M = g.matrix_type, F = GGML_TYPE_F32;
    const int64_t D = g.dec_d, Fd = g.dec_ff, P = g.max_position, V = g.vocab;
    // Without the projection, encoder frames enter cross-attention weights of input width D
    // directly, so enc_d must equal dec_d, as it does by default (16 and 16).
    if (g.proj) f.add_tensor("enc.proj.weight", {d, D}, M, s).add_tensor("enc.proj.bias", {D}, F, s);
    f.add_tensor("dec.embed.token.weight", {D, V}, M, 0.5f).add_tensor("dec.embed.pos_enc", {D, P}, F, 0.5f);
    add_norm(f, "dec.embed.norm", D);
    for (int32_t i = 0; i < g.dec_layers; ++i) {
        const std::string b = "dec.layer." + std::to_string(i) + ".";
        for (const char* n : {"norm1", "norm2", "norm3"}) add_norm(f, b + n, D);
        // Self- and cross-attention share one set of shapes; the cross keys and values take
        // encoder frames already at decoder width.
        for (const char* a : {"self_attn", "cross_attn"})
            for (const char* p : {"q", "k", "v", "o"})
                f.add_tensor(b + a + "." + p + ".weight", {D, D}, M, s).add_tensor(b + a + "." + p + ".bias", {D}, F, s);
        f.add_tensor(b + "ffn.up.weight", {D, Fd}, M, s)
            .add_tensor(b + "ffn.up.bias", {Fd}, F, s)
            .add_tensor(b + "ffn.down.weight", {Fd, D}, M, s)
            .add_tensor(b + "ffn.down.bias", {D}, F, s);
    }
    add_norm(f, "dec.norm", D);
    // The output head is a tensor separate from the token embedding, so a test can overwrite one
    // and keep the other.
    f.add_tensor("dec.head.weight", {D, V}, M, 0.5f).add_tensor("dec.head.bias", {V}, F, 0.2f);
}

} // namespace orvel::test
