/*
 * Builds an in-memory description of a tiny Qwen3-ASR model: tokenizer, hyperparameters, mel
 * frontend settings and generated weights. The sizes come from the geometry argument, and the same
 * values feed both the metadata and the tensor shapes, so the two have to be changed together. The
 * vocabulary is built first because its length sets the embedding's size and its pieces supply the
 * special token ids. Nothing is written to disk here; the caller gets the spec back and can still
 * alter it.
 */
#include "qwen3_asr_fixture.h"

#include "support/byte_vocab.h"

namespace orvel::test {

namespace {
const char* const kPieces[] = {"<|im_start|>", "<|im_end|>",      "system",        "user",         "assistant",
                               "<|endoftext|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>"};
}

// The token list in the model and the id lookup below both come from here, so they cannot drift
// apart in how the pieces are laid out.
std::vector<std::string> qwen3_asr_fixture_vocab(const std::vector<std::string>& extra) {
    return byte_level_vocab(kPieces, extra);
}

// Rebuilds the whole vocabulary on each call. Pass the same extra pieces as the model uses when
// looking up one of them.
int32_t qwen3_asr_fixture_piece(const std::string& piece, const std::vector<std::string>& extra) {
    return vocab_index(qwen3_asr_fixture_vocab(extra), piece);
}

// Size left along one axis after the three convolutions, each halving it and rounding up: 100
// becomes 50, then 25, then 13.
int32_t qwen3_asr_fixture_aftercnn(int32_t x) { return ((((x + 1) / 2) + 1) / 2 + 1) / 2; }

FixtureSpec make_qwen3_asr_fixture(const QwenAsrGeometry& g) {
    FixtureSpec f("qwen3_asr", g.variant);
    const auto vocab = qwen3_asr_fixture_vocab(g.extra_pieces);
    // Used for the vocab_size key and for the embedding's second dimension, which have to agree.
    const int32_t V = static_cast<int32_t>(vocab.size());
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_str("tokenizer.ggml.pre", "qwen2")
        .set_arr_str("tokenizer.ggml.tokens", vocab)
        .set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(qwen3_asr_fixture_piece("<|endoftext|>")));
    // With no merges the key is left out altogether rather than written as an empty array.
    if (!g.merges.empty()) f.set_arr_str("tokenizer.ggml.merges", g.merges);

    const std::string e = "stt.qwen3_asr.encoder.", d = "stt.qwen3_asr.decoder.";
    f.set_u32(e + "n_layers", g.enc_layers)
        .set_u32(e + "d_model", g.d_model)
        .set_u32(e + "n_heads", g.enc_heads)
        .set_u32(e + "ffn_dim", g.ffn_dim)
        .set_u32(e + "num_mel_bins", g.num_mels)
        .set_u32(e + "downsample_hidden", g.downsample_hidden)
        .set_u32(e + "output_dim", g.hidden)
        .set_u32(e + "max_source_positions", 1500)
        .set_u32(e + "n_window", g.n_window)
        .set_u32(e + "n_window_infer", 400)
        .set_u32(e + "conv_chunksize", 500)
        .set_str(e + "activation", "gelu");
    // The rotary sections split half the head dimension, and the subtractions hand on what integer
    // division drops, so they always add up to half. A head_dim of 12 gives half = 6 and sections
    // 3, 1 and 2.
    const int32_t half = g.head_dim / 2;
    f.set_u32(d + "n_layers", g.dec_layers)
        .set_u32(d + "hidden_size", g.hidden)
        .set_u32(d + "intermediate_size", g.intermediate)
        .set_u32(d + "n_heads", g.dec_heads)
        .set_u32(d + "n_kv_heads", g.dec_kv_heads)
        .set_u32(d + "head_dim", g.head_dim)
        .set_str(d + "hidden_act", "silu")
        .set_f32(d + "rms_norm_eps", 1e-6f)
        .set_f32(d + "rope_theta", 1000000.0f)
        .set_u32(d + "rope_mrope_section_t", half - half / 2)
        .set_u32(d + "rope_mrope_section_h", half / 4)
        .set_u32(d + "rope_mrope_section_w", half / 2 - half / 4)
        .set_bool(d + "rope_mrope_interleaved", true)
        .set_u32(d + "max_position_embeddings", g.max_positions)
        .set_bool(d + "tie_word_embeddings", true)
        .set_u32(d + "vocab_size", V);
    // These ids are looked up without g.extra_pieces, so they fit the written vocabulary only as
    // long as extra pieces do not shift the special ones.
    f.set_u32("stt.qwen3_asr.audio_token_id", qwen3_asr_fixture_piece("<|audio_pad|>"))
        .set_u32("stt.qwen3_asr.audio_start_token_id", qwen3_asr_fixture_piece("<|audio_start|>"))
        .set_u32("stt.qwen3_asr.audio_end_token_id", qwen3_asr_fixture_piece("<|audio_end|>"));
    // num_mels must equal the encoder's num_mel_bins, so both take it from g. At 16000 Hz the
    // window of 400 samples is 25 ms and the hop of 160 is 10 ms.
    f.set_str("stt.frontend.type", "mel")
        .set_u32("stt.frontend.num_mels", g.num_mels)
        .set_u32("stt.frontend.sample_rate", 16000)
        .set_u32("stt.frontend.n_fft", 400)
        .set_u32("stt.frontend.win_length", 400)
        .set_u32("stt.frontend.hop_length", 160)
        .set_str("stt.frontend.window", "hann_periodic")
        .set_str("stt.frontend.normalize", "global")
        .set_f32("stt.frontend.dither", 0.0f)
        .set_f32("stt.frontend.pre_emphasis", 0.0f)
        .set_f32("stt.frontend.f_min", 0.0f)
        .set_f32("stt.frontend.f_max", 8000.0f)
        .set_str("stt.frontend.pad_mode", "reflect");

    const float s = g.weight_scale;
    const int64_t D = g.d_model, C = g.downsample_hidden, F = g.ffn_dim, H = g.hidden;
    // Mel bins left after the convolutions. With 80 bins this is 10, so conv_out takes C * 10
    // values per time step.
    const int64_t Mp = qwen3_asr_fixture_aftercnn(g.num_mels);
    // The chosen types apply to matrices and convolution kernels only; biases and norms stay F32
    // whatever the geometry asks for.
    const ggml_type M = g.matrix_type, CV = g.conv_type;
    // Shapes follow ggml's order, fastest dimension first: kernel width, kernel height, input
    // channels, output channels. Matrices are likewise input size, then output size.
    f.add_tensor("enc.conv.0.weight", {3, 3, 1, C}, CV, s).add_tensor("enc.conv.0.bias", {C}, GGML_TYPE_F32, 0.1f);
    f.add_tensor("enc.conv.1.weight", {3, 3, C, C}, CV, s).add_tensor("enc.conv.1.bias", {C}, GGML_TYPE_F32, 0.1f);
    f.add_tensor("enc.conv.2.weight", {3, 3, C, C}, CV, s).add_tensor("enc.conv.2.bias", {C}, GGML_TYPE_F32, 0.1f);
    f.add_tensor("enc.conv_out.weight", {C * Mp, D}, M, s);
    for (int i = 0; i < g.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        f.add_tensor(p + "norm_attn.weight", {D}, GGML_TYPE_F32, 0.2f)
            .add_tensor(p + "norm_attn.bias", {D}, GGML_TYPE_F32, 0.1f);
        // All four projections are D by D, so the head count cannot be read from the shapes and
        // comes from the metadata alone.
        for (const char* n : {"q", "k", "v", "out"})
            f.add_tensor(p + "attn." + n + ".weight", {D, D}, M, s)
                .add_tensor(p + "attn." + n + ".bias", {D}, GGML_TYPE_F32, 0.1f);
        f.add_tensor(p + "norm_ffn.weight", {D}, GGML_TYPE_F32, 0.2f)
            .add_tensor(p + "norm_ffn.bias", {D}, GGML_TYPE_F32, 0.1f)
            .add_tensor(p + "ffn.fc1.weight", {D, F}, M, s)
            .add_tensor(p + "ffn.fc1.bias", {F}, GGML_TYPE_F32, 0.1f)
            .add_tensor(p + "ffn.fc2.weight", {F, D}, M, s)
            .add_tensor(p + "ffn.fc2.bias", {D}, GGML_TYPE_F32, 0.1f);
    }
    // Norm gains near 1, so the reference sees values of a sensible size.
    std::vector<float> ones(static_cast<size_t>(D), 1.0f);
    // Adds 1 to the generated gains instead of replacing them, so they still differ from element
    // to element. This needs the tensors to exist already, hence a second loop.
    for (int i = 0; i < g.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char* n : {"norm_attn.weight", "norm_ffn.weight"}) {
            std::vector<float> v = f.tensor(p + n).values;
            for (float& x : v) x += 1.0f;
            f.set_tensor_values(p + n, v);
        }
    }
    f.add_tensor_data("enc.ln_post.weight", {D}, ones).add_tensor("enc.ln_post.bias", {D}, GGML_TYPE_F32, 0.1f);
    f.add_tensor("enc.proj1.weight", {D, D}, M, s).add_tensor("enc.proj1.bias", {D}, GGML_TYPE_F32, 0.1f);
    // Projects to the decoder's hidden size H, the same value given as output_dim, so that audio
    // features match the width of token embeddings.
    f.add_tensor("enc.proj2.weight", {D, H}, M, s).add_tensor("enc.proj2.bias", {H}, GGML_TYPE_F32, 0.1f);

    const int64_t I = g.intermediate, hd = g.head_dim, nq = g.dec_heads, nkv = g.dec_kv_heads;
    // There is no separate output matrix: tie_word_embeddings is true, so this one also serves for
    // the logits.
    f.add_tensor("dec.token_embd.weight", {H, V}, M, s);
    for (int i = 0; i < g.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        // Query width is nq * hd and key and value width nkv * hd: with 4 heads, 2 key-value heads
        // and hd = 8 that is 32 and 16. nq * hd need not equal H, since attn.o maps back to it.
        // The q and k norms work per head, so they have hd entries.
        f.add_tensor(p + "norm_attn.weight", {H}, GGML_TYPE_F32, 0.2f)
            .add_tensor(p + "norm_ffn.weight", {H}, GGML_TYPE_F32, 0.2f)
            .add_tensor(p + "attn.q.weight", {H, nq * hd}, M, s)
            .add_tensor(p + "attn.k.weight", {H, nkv * hd}, M, s)
            .add_tensor(p + "attn.v.weight", {H, nkv * hd}, M, s)
            .add_tensor(p + "attn.o.weight", {nq * hd, H}, M, s)
            .add_tensor(p + "attn.q_norm.weight", {hd}, GGML_TYPE_F32, 0.2f)
            .add_tensor(p + "attn.k_norm.weight", {hd}, GGML_TYPE_F32, 0.2f)
            .add_tensor(p + "ffn.gate.weight", {H, I}, M, s)
            .add_tensor(p + "ffn.up.weight", {H, I}, M, s)
            .add_tensor(p + "ffn.down.weight", {I, H}, M, s);
    }
    f.add_tensor("dec.output_norm.weight", {H}, GGML_TYPE_F32, 0.2f);
    return f;
}

} // namespace orvel::test
