/*
 * Turns a geometry into an in-memory model spec whose metadata keys and weight tensors agree with
 * one another, so that a test can load it as it stands or first replace a single entry. The keys
 * are set first, for the tokenizer, encoder, perception, decoder and frontend. The encoder's
 * tensors then come from add_encoder_tensors by way of a CanaryGeometry, and the projection and
 * decoder tensors follow. Token ids stored in the keys are looked up by piece, so they follow the
 * order of the vocabulary.
 */
#include "canary_qwen_fixture.h"

#include "canary_fixture.h"
#include "support/byte_vocab.h"

namespace orvel::test {

namespace {
// These come after the 256 byte characters, so their order fixes their ids: <|im_start|> is 256,
// <|audio|> 261 and us 262. Some tests write such ids as plain numbers.
const char* const kPieces[] = {"<|im_start|>", "<|im_end|>", "user", "assistant", "<|endoftext|>", "<|audio|>", "us"};
}

std::vector<std::string> canary_qwen_fixture_vocab(const std::vector<std::string>& extra) {
    return byte_level_vocab(kPieces, extra);
}

int32_t canary_qwen_fixture_piece(const std::string& piece) {
    // Searches the vocabulary without extra pieces. The id also holds in a larger one, because
    // extras are appended at the end.
    return vocab_index(canary_qwen_fixture_vocab(), piece);
}

FixtureSpec make_canary_qwen_fixture(const CanaryQwenGeometry& g) {
    FixtureSpec f("canary_qwen", g.variant);
    const auto vocab = canary_qwen_fixture_vocab(g.extra_pieces);
    // Extra pieces count here too: the loader refuses a vocab_size that differs from the number of
    // tokens.
    const int32_t V = static_cast<int32_t>(vocab.size());
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_str("tokenizer.ggml.pre", "qwen2")
        .set_arr_str("tokenizer.ggml.tokens", vocab)
        .set_arr_str("tokenizer.ggml.merges", {"u s"})
        .set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(canary_qwen_fixture_piece("<|endoftext|>")));

    const std::string e = "stt.canary_qwen.encoder.", p = "stt.canary_qwen.perception.", d = "stt.canary_qwen.decoder.";
    f.set_u32(e + "n_layers", g.enc_layers)
        .set_u32(e + "d_model", g.enc_d)
        .set_u32(e + "n_heads", g.enc_heads)
        .set_u32(e + "d_ff", g.enc_ff)
        .set_u32(e + "conv_kernel", g.conv_kernel)
        .set_u32(e + "subsampling_factor", 8)
        .set_u32(e + "subsampling_channels", g.channels)
        .set_u32(e + "pos_emb_max_len", 5000)
        .set_u32(p + "output_dim", g.hidden)
        .set_u32(p + "audio_locator_id", static_cast<uint32_t>(canary_qwen_fixture_piece("<|audio|>")))
        .set_u32(d + "n_layers", g.dec_layers)
        .set_u32(d + "hidden_size", g.hidden)
        .set_u32(d + "intermediate_size", g.intermediate)
        .set_u32(d + "n_heads", g.dec_heads)
        .set_u32(d + "n_kv_heads", g.dec_kv_heads)
        .set_u32(d + "head_dim", g.head_dim)
        .set_u32(d + "max_position_embeddings", g.max_positions)
        .set_u32(d + "vocab_size", V)
        .set_f32(d + "rms_norm_eps", 1e-6f)
        .set_f32(d + "rope_theta", 1000000.0f)
        .set_bool(d + "tie_word_embeddings", true);
    f.set_u32("stt.frontend.sample_rate", 16000)
        .set_u32("stt.frontend.num_mels", 128)
        .set_u32("stt.frontend.n_fft", 512)
        .set_u32("stt.frontend.win_length", 400)
        .set_u32("stt.frontend.hop_length", 160)
        .set_f32("stt.frontend.pre_emphasis", 0.97f)
        .set_f32("stt.frontend.f_min", 0.0f)
        .set_f32("stt.frontend.f_max", 8000.0f)
        .set_str("stt.frontend.pad_mode", "constant")
        .set_str("stt.frontend.normalize", "per_feature");

    CanaryGeometry cg;
    cg.enc_layers = g.enc_layers;
    cg.enc_d = g.enc_d;
    cg.enc_heads = g.enc_heads;
    cg.enc_ff = g.enc_ff;
    cg.conv_kernel = g.conv_kernel;
    cg.subsampling_channels = g.channels;
    // Must equal the stt.frontend.num_mels set above; the loader takes no other count.
    cg.num_mels = 128;
    cg.matrix_type = g.matrix_type;
    cg.conv_type = g.conv_type;
    cg.pointwise_type = g.conv_type;
    cg.weight_scale = g.weight_scale;
    add_encoder_tensors(f, cg);

    const float s = g.weight_scale;
    const ggml_type M = g.matrix_type, F = GGML_TYPE_F32;
    const int64_t D = g.enc_d, E = g.hidden, I = g.intermediate, hd = g.head_dim, nkv = g.dec_kv_heads;
    f.add_tensor("enc.proj.weight", {D, E}, M, s).add_tensor("enc.proj.bias", {E}, F, 0.1f);
    // The embedding also serves as the output head, so no head tensor is added. Its scale stays 1
    // whatever weight_scale says.
    f.add_tensor("dec.token_embd.weight", {E, V}, M, 1.0f);
    // Gains near 1, so the reference sees values of a sensible size.
    const auto gain = [&](const std::string& name, int64_t n) {
        f.add_tensor(name, {n}, F, 0.2f);
        std::vector<float> v = f.tensor(name).values;
        for (float& x : v) x += 1.0f;
        f.set_tensor_values(name, v);
    };
    gain("dec.output_norm.weight", E);
    for (int i = 0; i < g.dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        gain(b + "norm_attn.weight", E);
        gain(b + "norm_ffn.weight", E);
        // q and o are square because the loader wants dec_heads * head_dim == hidden, 2 * 8 = 16
        // by default. k and v have one output per key/value head and head dimension, here 1 * 8 =
        // 8.
        f.add_tensor(b + "attn.q.weight", {E, E}, M, s)
            .add_tensor(b + "attn.k.weight", {E, nkv * hd}, M, s)
            .add_tensor(b + "attn.v.weight", {E, nkv * hd}, M, s)
            .add_tensor(b + "attn.o.weight", {E, E}, M, s);
        gain(b + "attn.q_norm.weight", hd);
        gain(b + "attn.k_norm.weight", hd);
        // gate and up need the same type, since the loader packs the two into one tensor.
        f.add_tensor(b + "ffn.gate.weight", {E, I}, M, s)
            .add_tensor(b + "ffn.up.weight", {E, I}, M, s)
            .add_tensor(b + "ffn.down.weight", {I, E}, M, s);
    }
    return f;
}

} // namespace orvel::test
