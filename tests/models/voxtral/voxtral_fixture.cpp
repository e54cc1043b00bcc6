/*
 * Builds a complete small model description in memory from a geometry: metadata keys first, then
 * weight tensors whose shapes come from the same numbers. The vocabulary is made before either,
 * because its size sets both the vocab_size key and the rows of the embedding and output matrices.
 * Token ids are found by looking pieces up in that vocabulary, so keys and tests agree on them.
 * Norm gains are added as random values and then moved to lie around 1.
 */
#include "voxtral_fixture.h"

#include "support/byte_vocab.h"

namespace orvel::test {

namespace {
// The order fixes the ids: these follow the 256 byte characters, so "<s>" is 256, "</s>" 257 and
// "[AUDIO]" 262. Inserting a piece shifts the ids after it.
const char* const kPieces[] = {"<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]"};

// Norm gains near 1, so the reference sees values of a sensible size.
void shift_by_one(FixtureSpec& f, const std::string& name) {
    // Reads the values back, adds 1 and stores them, so the tensor has to be in the spec already.
    // A second call on the same name would move the gains to around 2.
    std::vector<float> v = f.tensor(name).values;
    for (float& x : v) x += 1.0f;
    f.set_tensor_values(name, v);
}
} // namespace

std::vector<std::string> voxtral_fixture_vocab(const std::vector<std::string>& extra) {
    return byte_level_vocab(kPieces, extra);
}

// Extra pieces come after the control pieces, so a control piece has the same id with or without
// them. An id of an extra piece needs the same list the model was built with.
int32_t voxtral_fixture_piece(const std::string& piece, const std::vector<std::string>& extra) {
    return vocab_index(voxtral_fixture_vocab(extra), piece);
}

FixtureSpec make_voxtral_fixture(const VoxtralGeometry& g) {
    FixtureSpec f("voxtral", g.variant);
    const auto vocab = voxtral_fixture_vocab(g.extra_pieces);
    const int32_t V = static_cast<int32_t>(vocab.size());
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_str("tokenizer.ggml.pre", "qwen2")
        .set_arr_str("tokenizer.ggml.tokens", vocab)
        .set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(voxtral_fixture_piece("<s>")))
        .set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(voxtral_fixture_piece("</s>")));
    // With no merges the key is left out altogether, not written as an empty array.
    if (!g.merges.empty()) f.set_arr_str("tokenizer.ggml.merges", g.merges);

    const std::string e = "stt.voxtral.encoder.", p = "stt.voxtral.projector.", d = "stt.voxtral.decoder.";
    // head_dim is an integer quotient, so d_model should be a multiple of enc_heads; the defaults
    // give 16 / 2 = 8.
    f.set_u32(e + "n_layers", g.enc_layers)
        .set_u32(e + "d_model", g.d_model)
        .set_u32(e + "n_heads", g.enc_heads)
        .set_u32(e + "head_dim", g.d_model / g.enc_heads)
        .set_u32(e + "ffn_dim", g.ffn_dim)
        .set_u32(e + "num_mel_bins", g.num_mels)
        .set_u32(e + "max_source_positions", g.max_source_positions)
        .set_str(e + "activation", "gelu");
    // The projector joins downsample encoder frames into one audio row: 1500 frames / 4 = 375
    // rows, each 16 * 4 = 64 wide. input_dim has to match the input width of proj.linear_1 below.
    f.set_u32(p + "downsample_factor", g.downsample)
        .set_u32(p + "input_dim", g.d_model * g.downsample)
        .set_str(p + "hidden_act", "gelu");
    // Here head_dim is a setting of its own, not derived from hidden_size, and the attention
    // shapes below follow it. Untied embeddings mean a separate output matrix, which lets a test
    // set the head without touching the embedding.
    f.set_u32(d + "n_layers", g.dec_layers)
        .set_u32(d + "hidden_size", g.hidden)
        .set_u32(d + "intermediate_size", g.intermediate)
        .set_u32(d + "n_heads", g.dec_heads)
        .set_u32(d + "n_kv_heads", g.dec_kv_heads)
        .set_u32(d + "head_dim", g.head_dim)
        .set_str(d + "hidden_act", "silu")
        .set_f32(d + "rms_norm_eps", 1e-5f)
        .set_f32(d + "rope_theta", 100000000.0f)
        .set_u32(d + "max_position_embeddings", g.max_positions)
        .set_bool(d + "tie_word_embeddings", false)
        .set_u32(d + "vocab_size", V);
    f.set_u32("stt.voxtral.audio_token_id", voxtral_fixture_piece("[AUDIO]"));
    // Two mel frames go into each encoder position, so 1500 positions need 3000 frames, or 480000
    // samples.
    const int32_t hop = 160, frames = 2 * g.max_source_positions;
    f.set_str("stt.frontend.type", "mel")
        .set_u32("stt.frontend.num_mels", g.num_mels)
        .set_u32("stt.frontend.sample_rate", 16000)
        .set_u32("stt.frontend.n_fft", 400)
        .set_u32("stt.frontend.win_length", 400)
        .set_u32("stt.frontend.hop_length", hop)
        .set_str("stt.frontend.window", "hann_periodic")
        .set_str("stt.frontend.normalize", "global")
        .set_f32("stt.frontend.dither", 0.0f)
        .set_f32("stt.frontend.pre_emphasis", 0.0f)
        .set_f32("stt.frontend.f_min", 0.0f)
        .set_f32("stt.frontend.f_max", 8000.0f)
        .set_str("stt.frontend.pad_mode", "reflect");
    if (g.chunk_keys) {
        // chunk_length is in whole seconds: 3000 * 160 / 16000 = 30. A chunk of 12 frames is 1920
        // samples and rounds down to 0 seconds, while n_samples and nb_max_frames stay exact.
        f.set_u32("stt.frontend.chunk_length", static_cast<uint32_t>(frames * hop / 16000))
            .set_u32("stt.frontend.n_samples", static_cast<uint32_t>(frames * hop))
            .set_u32("stt.frontend.nb_max_frames", static_cast<uint32_t>(frames));
    }

    const float s = g.weight_scale;
    // Shapes list the input width first, as ggml does: {D, F} maps D inputs to F outputs, and the
    // weight for output r and input c is at r * D + c. Tests that set single weights index this
    // way.
    const int64_t D = g.d_model, F = g.ffn_dim, H = g.hidden, Mels = g.num_mels, P = g.max_source_positions;
    // The geometry's types apply to matrices and convolution kernels; norms, biases and position
    // embeddings stay F32 whatever is chosen.
    const ggml_type M = g.matrix_type, CV = g.conv_type, F32 = GGML_TYPE_F32;
    f.add_tensor("enc.conv.0.weight", {3, Mels, D}, CV, s).add_tensor("enc.conv.0.bias", {D}, F32, 0.1f);
    f.add_tensor("enc.conv.1.weight", {3, D, D}, CV, s).add_tensor("enc.conv.1.bias", {D}, F32, 0.1f);
    f.add_tensor("enc.pos_emb.weight", {D, P}, F32, 0.5f);
    f.add_tensor("enc.ln_post.weight", {D}, F32, 0.2f).add_tensor("enc.ln_post.bias", {D}, F32, 0.1f);
    shift_by_one(f, "enc.ln_post.weight");
    for (int i = 0; i < g.enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        f.add_tensor(b + "norm_attn.weight", {D}, F32, 0.2f).add_tensor(b + "norm_attn.bias", {D}, F32, 0.1f);
        f.add_tensor(b + "attn.q.weight", {D, D}, M, s).add_tensor(b + "attn.q.bias", {D}, F32, 0.1f);
        // The encoder's key projection has no bias, unlike query, value and output.
        f.add_tensor(b + "attn.k.weight", {D, D}, M, s);
        f.add_tensor(b + "attn.v.weight", {D, D}, M, s).add_tensor(b + "attn.v.bias", {D}, F32, 0.1f);
        f.add_tensor(b + "attn.out.weight", {D, D}, M, s).add_tensor(b + "attn.out.bias", {D}, F32, 0.1f);
        f.add_tensor(b + "norm_ffn.weight", {D}, F32, 0.2f).add_tensor(b + "norm_ffn.bias", {D}, F32, 0.1f);
        f.add_tensor(b + "ffn.fc1.weight", {D, F}, M, s).add_tensor(b + "ffn.fc1.bias", {F}, F32, 0.1f);
        f.add_tensor(b + "ffn.fc2.weight", {F, D}, M, s).add_tensor(b + "ffn.fc2.bias", {D}, F32, 0.1f);
        shift_by_one(f, b + "norm_attn.weight");
        shift_by_one(f, b + "norm_ffn.weight");
    }
    f.add_tensor("proj.linear_1.weight", {D * g.downsample, H}, M, s);
    f.add_tensor("proj.linear_2.weight", {H, H}, M, s);

    const int64_t I = g.intermediate, hd = g.head_dim, nq = g.dec_heads, nkv = g.dec_kv_heads;
    f.add_tensor("dec.token_embd.weight", {H, V}, M, s);
    f.add_tensor("dec.output.weight", {H, V}, M, s);
    for (int i = 0; i < g.dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        // Keys and values are sized by the KV heads, which the query heads share: by default
        // queries are 2 * 8 = 16 wide, keys and values 1 * 8 = 8. The decoder's matrices have no
        // biases.
        f.add_tensor(b + "norm_attn.weight", {H}, F32, 0.2f)
            .add_tensor(b + "norm_ffn.weight", {H}, F32, 0.2f)
            .add_tensor(b + "attn.q.weight", {H, nq * hd}, M, s)
            .add_tensor(b + "attn.k.weight", {H, nkv * hd}, M, s)
            .add_tensor(b + "attn.v.weight", {H, nkv * hd}, M, s)
            .add_tensor(b + "attn.o.weight", {nq * hd, H}, M, s)
            .add_tensor(b + "ffn.gate.weight", {H, I}, M, s)
            .add_tensor(b + "ffn.up.weight", {H, I}, M, s)
            .add_tensor(b + "ffn.down.weight", {I, H}, M, s);
        shift_by_one(f, b + "norm_attn.weight");
        shift_by_one(f, b + "norm_ffn.weight");
    }
    f.add_tensor("dec.output_norm.weight", {H}, F32, 0.2f);
    shift_by_one(f, "dec.output_norm.weight");
    return f;
}

} // namespace orvel::test
