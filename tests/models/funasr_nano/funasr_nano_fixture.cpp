#include "funasr_nano_fixture.h"

#include "support/byte_vocab.h"
#include "support/sanm_fixture.h"

namespace orvel::test {

namespace {

const char* const kPieces[] = {"<|im_start|>", "<|im_end|>", "system", "user", "assistant", "<|endoftext|>"};

// Norm gains near 1, so the reference sees values of a sensible size.
void gain_near_one(FixtureSpec& f, const std::string& name) {
    std::vector<float> v = f.tensor(name).values;
    for (float& x : v) x += 1.0f;
    f.set_tensor_values(name, v);
}

} // namespace

std::vector<std::string> funasr_nano_fixture_vocab(const std::vector<std::string>& extra) {
    return byte_level_vocab(kPieces, extra);
}

int32_t funasr_nano_fixture_piece(const std::string& piece, const std::vector<std::string>& extra) {
    return vocab_index(funasr_nano_fixture_vocab(extra), piece);
}

FixtureSpec make_funasr_nano_fixture(const FunAsrNanoGeometry& g) {
    FixtureSpec f("funasr_nano", g.variant);
    const auto vocab = funasr_nano_fixture_vocab(g.extra_pieces);
    const int32_t V = static_cast<int32_t>(vocab.size());
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_str("tokenizer.ggml.pre", "qwen2")
        .set_arr_str("tokenizer.ggml.tokens", vocab)
        .set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(funasr_nano_fixture_piece("<|im_end|>")))
        .set_str("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}");
    if (!g.merges.empty()) f.set_arr_str("tokenizer.ggml.merges", g.merges);

    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.",
                      fe = "stt.frontend.";
    const int32_t din = g.num_mels * g.lfr_m;
    f.set_u32(e + "n_blocks", g.n_blocks)
        .set_u32(e + "tp_blocks", g.tp_blocks)
        .set_u32(e + "d_model", g.d_model)
        .set_u32(e + "d_input", din)
        .set_u32(e + "n_heads", g.n_heads)
        .set_u32(e + "d_ff", g.d_ff)
        .set_u32(e + "kernel_size", g.kernel)
        .set_u32(e + "sanm_shift", 0)
        .set_str(e + "attention_type", "sanm")
        .set_bool(e + "normalize_before", true);
    f.set_u32(a + "n_blocks", g.adaptor_blocks)
        .set_u32(a + "encoder_dim", g.d_model)
        .set_u32(a + "llm_dim", g.hidden)
        .set_u32(a + "pre_ffn_dim", g.pre_ffn_dim)
        .set_u32(a + "block_ffn_dim", g.block_ffn_dim)
        .set_u32(a + "n_heads", g.adaptor_heads)
        .set_u32(a + "d_head", g.hidden / g.adaptor_heads)
        .set_f32(a + "layer_norm_eps", g.adaptor_eps)
        .set_str(a + "activation", "relu")
        .set_u32(a + "downsample_rate", 1)
        .set_bool(a + "use_low_frame_rate", g.low_frame_rate);
    f.set_u32(d + "n_layers", g.dec_layers)
        .set_u32(d + "hidden_size", g.hidden)
        .set_u32(d + "intermediate_size", g.intermediate)
        .set_u32(d + "n_heads", g.dec_heads)
        .set_u32(d + "n_kv_heads", g.dec_kv_heads)
        .set_u32(d + "head_dim", g.head_dim)
        .set_u32(d + "vocab_size", V)
        .set_u32(d + "max_position_embeddings", g.max_positions)
        .set_f32(d + "rms_norm_eps", 1e-6f)
        .set_f32(d + "rope_theta", g.rope_theta)
        .set_bool(d + "tie_word_embeddings", true)
        .set_str(d + "activation", "silu");
    f.set_str(fe + "type", "kaldi_fbank_lfr")
        .set_u32(fe + "num_mels", g.num_mels)
        .set_u32(fe + "sample_rate", 16000)
        .set_u32(fe + "n_fft", 512)
        .set_u32(fe + "win_length", 400)
        .set_u32(fe + "hop_length", 160)
        .set_str(fe + "window", "hamming")
        .set_str(fe + "normalize", "none")
        .set_str(fe + "fbank_style", "kaldi_htk")
        .set_f32(fe + "dither", 0.0f)
        .set_bool(fe + "upscale_samples", true)
        .set_bool(fe + "snip_edges", true)
        .set_u32(fe + "lfr_m", g.lfr_m)
        .set_u32(fe + "lfr_n", g.lfr_n)
        .set_bool(fe + "apply_cmvn", false);

    const int64_t D = g.d_model, L = g.hidden, P = g.pre_ffn_dim, BF = g.block_ffn_dim;
    const float s = g.weight_scale;
    const ggml_type M = g.matrix_type, F = GGML_TYPE_F32;
    // The first block's input width (mels x LFR, 560 in the real model) need
    // not be a whole number of quantized blocks: that block stays F16 then.
    FunAsrNanoGeometry g0 = g;
    if (din % ggml_blck_size(g.matrix_type) != 0) g0.matrix_type = GGML_TYPE_F16;
    add_sanm_block(f, "enc.encoders0.0", din, g0);
    for (int32_t i = 0; i + 1 < g.n_blocks; ++i) add_sanm_block(f, "enc.encoders." + std::to_string(i), D, g);
    f.add_tensor("enc.after_norm.weight", {D}, F, s).add_tensor("enc.after_norm.bias", {D}, F, s);
    for (int32_t i = 0; i < g.tp_blocks; ++i) add_sanm_block(f, "enc.tp_encoders." + std::to_string(i), D, g);
    f.add_tensor("enc.tp_norm.weight", {D}, F, s).add_tensor("enc.tp_norm.bias", {D}, F, s);
    for (const char* n : {"enc.after_norm.weight", "enc.tp_norm.weight"}) gain_near_one(f, n);

    f.add_tensor("adaptor.linear1.weight", {D, P}, M, s).add_tensor("adaptor.linear1.bias", {P}, F, 0.1f);
    f.add_tensor("adaptor.linear2.weight", {P, L}, M, s).add_tensor("adaptor.linear2.bias", {L}, F, 0.1f);
    for (int32_t i = 0; i < g.adaptor_blocks; ++i) {
        const std::string p = "adaptor.blocks." + std::to_string(i) + ".";
        f.add_tensor(p + "norm_attn.weight", {L}, F, 0.2f).add_tensor(p + "norm_attn.bias", {L}, F, 0.1f);
        for (const char* n : {"q", "k", "v", "out"})
            f.add_tensor(p + "attn." + n + ".weight", {L, L}, M, s).add_tensor(p + "attn." + n + ".bias", {L}, F, 0.1f);
        f.add_tensor(p + "norm_ffn.weight", {L}, F, 0.2f)
            .add_tensor(p + "norm_ffn.bias", {L}, F, 0.1f)
            .add_tensor(p + "ffn.fc1.weight", {L, BF}, M, s)
            .add_tensor(p + "ffn.fc1.bias", {BF}, F, 0.1f)
            .add_tensor(p + "ffn.fc2.weight", {BF, L}, M, s)
            .add_tensor(p + "ffn.fc2.bias", {L}, F, 0.1f);
        for (const char* n : {"norm_attn.weight", "norm_ffn.weight"}) gain_near_one(f, p + n);
    }

    const int64_t H = g.hidden, I = g.intermediate, hd = g.head_dim, nq = g.dec_heads, nkv = g.dec_kv_heads;
    f.add_tensor("dec.token_embd.weight", {H, V}, g.embd_type, s);
    for (int32_t i = 0; i < g.dec_layers; ++i) {
        const std::string p = "dec.layers." + std::to_string(i) + ".";
        f.add_tensor(p + "norm_attn.weight", {H}, F, 0.2f)
            .add_tensor(p + "norm_ffn.weight", {H}, F, 0.2f)
            .add_tensor(p + "attn.q.weight", {H, nq * hd}, M, s)
            .add_tensor(p + "attn.k.weight", {H, nkv * hd}, M, s)
            .add_tensor(p + "attn.v.weight", {H, nkv * hd}, M, s)
            .add_tensor(p + "attn.o.weight", {nq * hd, H}, M, s)
            .add_tensor(p + "attn.q_norm.weight", {hd}, F, 0.2f)
            .add_tensor(p + "attn.k_norm.weight", {hd}, F, 0.2f)
            .add_tensor(p + "ffn.gate.weight", {H, I}, M, s)
            .add_tensor(p + "ffn.up.weight", {H, I}, M, s)
            .add_tensor(p + "ffn.down.weight", {I, H}, M, s);
        for (const char* n : {"norm_attn.weight", "norm_ffn.weight", "attn.q_norm.weight", "attn.k_norm.weight"})
            gain_near_one(f, p + n);
    }
    f.add_tensor("dec.output_norm.weight", {H}, F, 0.2f);
    gain_near_one(f, "dec.output_norm.weight");
    return f;
}

} // namespace orvel::test
