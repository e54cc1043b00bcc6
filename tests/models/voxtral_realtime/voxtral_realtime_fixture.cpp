/*
 * Builds a small synthetic model for the tests: a vocabulary, the metadata keys a loader reads,
 * and tensors whose shapes follow from one geometry. The vocabulary comes first, because its real
 * length sets both the vocab_size key and the rows of the embedding table. Metadata and tensors
 * are derived from the same geometry fields, so a size changed in one place must be changed in the
 * other. The spec is returned unloaded, which lets a test replace keys or tensor values before it
 * opens the model.
 */
#include "voxtral_realtime_fixture.h"

#include <cmath>

#include "text/unicode.h"

namespace orvel::test {

// Ids 0 to 32 are control tokens, 33 to 288 stand for the 256 byte values, and fillers named after
// their id come last. The byte 'A' (65) thus has id 98. The result never has fewer than 289
// entries: a vocab_size of 100 still gives 289, while 300 adds t289 to t299.
std::vector<std::string> voxtral_rt_fixture_vocab(int32_t vocab_size) {
    std::vector<std::string> toks;
    for (int i = 0; i < 33; ++i) toks.push_back("<ctl_" + std::to_string(i) + ">");
    toks[0] = "<unk>";
    // The three special ids must be below 33, since the list holds only the control block at this
    // point.
    toks[kVoxtralRtBos] = "<s>";
    toks[kVoxtralRtEos] = "</s>";
    toks[kVoxtralRtPad] = "[STREAMING_PAD]";
    for (int b = 0; b < 256; ++b) toks.push_back(orvel::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
    for (int32_t i = static_cast<int32_t>(toks.size()); i < vocab_size; ++i) toks.push_back("t" + std::to_string(i));
    return toks;
}

FixtureSpec make_voxtral_rt_fixture(const VoxtralRtGeometry& g) {
    FixtureSpec f("voxtral_realtime", g.variant);
    const auto vocab = voxtral_rt_fixture_vocab(g.vocab_size);
    // Taken from the finished list and not from g.vocab_size, which may be smaller than the 289
    // fixed entries.
    const int32_t V = static_cast<int32_t>(vocab.size());
    std::vector<int32_t> types(vocab.size(), 1);
    // In the GGUF token types, 1 is a normal token and 3 a control token, so the first 33 ids are
    // marked as control.
    for (int i = 0; i < 33; ++i) types[static_cast<size_t>(i)] = 3;
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_arr_str("tokenizer.ggml.tokens", vocab)
        .set_arr_i32("tokenizer.ggml.token_type", types)
        .set_u32("tokenizer.ggml.bos_token_id", kVoxtralRtBos)
        .set_u32("tokenizer.ggml.eos_token_id", kVoxtralRtEos);

    const std::string e = "stt.voxtral_realtime.encoder.", p = "stt.voxtral_realtime.projector.",
                      d = "stt.voxtral_realtime.decoder.", t = "stt.voxtral_realtime.time.";
    f.set_u32(e + "n_layers", g.enc_layers)
        .set_u32(e + "d_model", g.d_model)
        .set_u32(e + "n_heads", g.enc_heads)
        .set_u32(e + "n_kv_heads", g.enc_heads)
        .set_u32(e + "head_dim", g.enc_head_dim)
        .set_u32(e + "ffn_dim", g.ffn_dim)
        .set_u32(e + "num_mel_bins", g.num_mels)
        .set_u32(e + "max_position_embeddings", 8192)
        .set_u32(e + "sliding_window", g.enc_window)
        .set_f32(e + "rope_theta", 10000.0f)
        .set_f32(e + "rms_norm_eps", 1e-5f)
        .set_str(e + "hidden_act", "silu");
    // The projector joins downsample neighbouring encoder frames into one input row, hence d_model
    // * downsample. The token length counts mel frames: a downsample of 3 gives 6 frames of 160
    // samples, so 960 samples or 60 ms per token.
    f.set_u32(p + "downsample_factor", g.downsample)
        .set_u32(p + "input_dim", g.d_model * g.downsample)
        .set_u32(p + "audio_length_per_tok", 2 * g.downsample)
        .set_str(p + "hidden_act", "gelu");
    // Word embeddings are tied, so no separate output matrix is added below. Tests can therefore
    // steer the logits by editing dec.token_embd.weight alone.
    f.set_u32(d + "n_layers", g.dec_layers)
        .set_u32(d + "hidden_size", g.hidden)
        .set_u32(d + "intermediate_size", g.intermediate)
        .set_u32(d + "n_heads", g.dec_heads)
        .set_u32(d + "n_kv_heads", g.dec_kv_heads)
        .set_u32(d + "head_dim", g.dec_head_dim)
        .set_str(d + "hidden_act", "silu")
        .set_f32(d + "rms_norm_eps", 1e-5f)
        .set_f32(d + "rope_theta", 1000000.0f)
        .set_u32(d + "sliding_window", g.dec_window)
        .set_u32(d + "max_position_embeddings", g.max_positions)
        .set_bool(d + "tie_word_embeddings", true)
        .set_u32(d + "vocab_size", V);
    f.set_u32(t + "default_num_delay_tokens", g.delay)
        .set_f32(t + "embed_theta", 10000.0f)
        .set_u32(t + "embed_dim", g.hidden)
        .set_u32(t + "ada_hidden", g.ada_hidden);
    f.set_u32("stt.voxtral_realtime.streaming_pad_token_id", kVoxtralRtPad);
    // At 16 kHz the window is 25 ms and the hop 10 ms. The sample arithmetic in the stream tests
    // depends on these numbers. Dither stays at 0 so that equal audio gives equal features.
    f.set_str("stt.frontend.type", "mel")
        .set_u32("stt.frontend.num_mels", g.num_mels)
        .set_u32("stt.frontend.sample_rate", 16000)
        .set_u32("stt.frontend.n_fft", 400)
        .set_u32("stt.frontend.win_length", 400)
        .set_u32("stt.frontend.hop_length", 160)
        .set_str("stt.frontend.window", "hann_periodic")
        .set_str("stt.frontend.normalize", "global")
        .set_f32("stt.frontend.global_log_mel_max", 1.5f)
        .set_f32("stt.frontend.dither", 0.0f)
        .set_f32("stt.frontend.pre_emphasis", 0.0f)
        .set_f32("stt.frontend.f_min", 0.0f)
        .set_f32("stt.frontend.f_max", 8000.0f)
        .set_str("stt.frontend.pad_mode", "reflect");

    const float s = g.weight_scale;
    // The attention width is heads times head_dim and need not equal the model width, so q, k and
    // v map into it and the output matrix maps back. The cast comes before the multiplication to
    // keep the product in 64 bits.
    const int64_t D = g.d_model, A = static_cast<int64_t>(g.enc_heads) * g.enc_head_dim, F = g.ffn_dim;
    const int64_t H = g.hidden, Q = static_cast<int64_t>(g.dec_heads) * g.dec_head_dim,
                  KV = static_cast<int64_t>(g.dec_kv_heads) * g.dec_head_dim, I = g.intermediate;
    const ggml_type M = g.matrix_type, CV = g.conv_type, F32 = GGML_TYPE_F32;
    // Norm gains near 1, so values stay of a sensible size.
    const auto near_one = [&f](const std::string& name, int64_t n) {
        // The tensor has to be added before its values can be read, shifted by one and written
        // back.
        f.add_tensor(name, {n}, GGML_TYPE_F32, 0.2f);
        std::vector<float> v = f.tensor(name).values;
        for (float& x : v) x += 1.0f;
        f.set_tensor_values(name, v);
    };
    f.add_tensor("enc.conv.0.weight", {3, g.num_mels, D}, CV, s).add_tensor("enc.conv.0.bias", {D}, F32, 0.1f);
    f.add_tensor("enc.conv.1.weight", {3, D, D}, CV, s).add_tensor("enc.conv.1.bias", {D}, F32, 0.1f);
    near_one("enc.final_norm.weight", D);
    for (int i = 0; i < g.enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        near_one(b + "norm_attn.weight", D);
        // Shapes are in ggml order, input size first. In the encoder q, v and the output have a
        // bias but k has none; the decoder's attention has no biases at all.
        f.add_tensor(b + "attn.q.weight", {D, A}, M, s).add_tensor(b + "attn.q.bias", {A}, F32, 0.1f);
        f.add_tensor(b + "attn.k.weight", {D, A}, M, s);
        f.add_tensor(b + "attn.v.weight", {D, A}, M, s).add_tensor(b + "attn.v.bias", {A}, F32, 0.1f);
        f.add_tensor(b + "attn.out.weight", {A, D}, M, s).add_tensor(b + "attn.out.bias", {D}, F32, 0.1f);
        near_one(b + "norm_ffn.weight", D);
        f.add_tensor(b + "ffn.gate.weight", {D, F}, M, s)
            .add_tensor(b + "ffn.up.weight", {D, F}, M, s)
            .add_tensor(b + "ffn.down.weight", {F, D}, M, s)
            .add_tensor(b + "ffn.down.bias", {D}, F32, 0.1f);
    }
    // Both projector matrices end in H, so audio rows have the same width as token embeddings.
    // Neither has a bias, so zero weights give exactly zero rows, which some tests rely on.
    f.add_tensor("proj.linear_1.weight", {D * g.downsample, H}, M, s);
    f.add_tensor("proj.linear_2.weight", {H, H}, M, s);
    // One row of H values per token, stored one after another, so token t starts at t * H. Tests
    // that overwrite single rows depend on this layout.
    f.add_tensor("dec.token_embd.weight", {H, V}, M, s);
    for (int i = 0; i < g.dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        near_one(b + "norm_attn.weight", H);
        near_one(b + "norm_ffn.weight", H);
        // Keys and values use KV, which is smaller than Q when several query heads share one
        // key-value head. The two ada matrices go from H down to ada_hidden and back up to H.
        f.add_tensor(b + "attn.q.weight", {H, Q}, M, s)
            .add_tensor(b + "attn.k.weight", {H, KV}, M, s)
            .add_tensor(b + "attn.v.weight", {H, KV}, M, s)
            .add_tensor(b + "attn.o.weight", {Q, H}, M, s)
            .add_tensor(b + "ffn.gate.weight", {H, I}, M, s)
            .add_tensor(b + "ffn.up.weight", {H, I}, M, s)
            .add_tensor(b + "ffn.down.weight", {I, H}, M, s)
            .add_tensor(b + "ada.linear_1.weight", {H, g.ada_hidden}, M, s)
            .add_tensor(b + "ada.linear_2.weight", {g.ada_hidden, H}, M, s);
    }
    near_one("dec.output_norm.weight", H);
    // Half the embedding size, rounded down, so the hidden size should be even.
    const int64_t half = g.hidden / 2;
    std::vector<float> inv(static_cast<size_t>(half));
    // Frequencies fall from 1 towards 1 / 10000, the same base as the embed_theta key. With a
    // hidden size of 8, half is 4 and the values are 1, 0.1, 0.01 and 0.001.
    for (int64_t i = 0; i < half; ++i)
        inv[static_cast<size_t>(i)] = static_cast<float>(std::pow(10000.0, -static_cast<double>(i) / half));
    f.add_tensor_data("dec.time_embed.inv_freq", {half}, inv);
    return f;
}

} // namespace orvel::test
