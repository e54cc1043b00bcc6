/*
 * Builds a small synthetic model description for tests, with every size taken from one geometry
 * struct. The make function creates a spec and passes it to the fill function, which writes into a
 * spec its caller owns: first the metadata, then the vocabulary, then the encoder tensors through
 * a shared helper, and last the decoder tensors. Metadata and tensor shapes read the same geometry
 * fields, so a size changed there moves both together.
 */
#include "cohere_fixture.h"

#include <string>
#include <vector>

namespace orvel::test {

FixtureSpec make_cohere_fixture(const CanaryGeometry& g, int32_t emb_rows) {
    FixtureSpec f("cohere_asr", g.variant);
    fill_cohere_fixture(f, g, emb_rows);
    return f;
}

void fill_cohere_fixture(FixtureSpec& f, const CanaryGeometry& g, int32_t emb_rows) {
    const std::string e = "stt.cohere.encoder.", dk = "stt.cohere.decoder.";
    // The front end is fixed apart from the mel count: at 16000 Hz the 400-sample window is 25 ms
    // and the 160-sample hop is 10 ms.
    f.set_u32(e + "n_layers", g.enc_layers)
        .set_u32(e + "d_model", g.enc_d)
        .set_u32(e + "n_heads", g.enc_heads)
        .set_u32(e + "d_ff", g.enc_ff)
        .set_u32(e + "conv_kernel", g.conv_kernel)
        .set_u32(e + "subsampling_factor", g.subsampling_factor)
        .set_u32(e + "subsampling_channels", g.subsampling_channels)
        .set_u32(e + "pos_emb_max_len", 5000)
        .set_u32(dk + "n_layers", g.dec_layers)
        .set_u32(dk + "hidden_size", g.dec_d)
        .set_u32(dk + "n_heads", g.dec_heads)
        .set_u32(dk + "inner_size", g.dec_ff)
        .set_u32(dk + "max_seq_len", g.max_position)
        .set_str(dk + "activation", g.activation)
        .set_u32("stt.cohere.decoder_start_token_id", kCohereSot)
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

    std::vector<std::string> pieces = {"<pad>",
                                       "<|endoftext|>",
                                       "\xe2\x96\x81",
                                       "<|startofcontext|>",
                                       "<|startoftranscript|>",
                                       "<|emo:undefined|>",
                                       "<|en|>",
                                       "<|pnc|>",
                                       "<|noitn|>",
                                       "<|notimestamp|>",
                                       "<|nodiarize|>",
                                       "<|de|>"};
    // Generated pieces carry their own id, so id 20 reads "t20" after the word marker. That holds
    // only while kCoherePieces equals the length of the list above.
    for (int32_t i = kCoherePieces; i < g.vocab; ++i) pieces.push_back("\xe2\x96\x81t" + std::to_string(i));
    // Matters only for a vocabulary smaller than the fixed list, which is cut to size here.
    pieces.resize(static_cast<size_t>(g.vocab));
    std::vector<int32_t> types(pieces.size());
    for (size_t i = 0; i < types.size(); ++i) types[i] = static_cast<int32_t>(i) < kCoherePieces ? 3 : 1;
    f.set_str("tokenizer.ggml.model", "unigram")
        .set_arr_str("tokenizer.ggml.tokens", pieces)
        .set_arr_i32("tokenizer.ggml.token_type", types)
        .set_u32("tokenizer.ggml.eos_token_id", kCohereEos);

    add_encoder_tensors(f, g);

    const int64_t d = g.enc_d, D = g.dec_d, Fd = g.dec_ff, P = g.max_position;
    // A positive emb_rows sizes the embedding and the head bias apart from the tokenizer: a vocab
    // of 40 with emb_rows 48 gives 48 rows but still 40 pieces. Zero or less falls back to the
    // vocab.
    const int64_t V = emb_rows > 0 ? emb_rows : g.vocab;
    const float s = g.weight_scale;
    const ggml_type M = g.matrix_type, F = GGML_TYPE_F32;
    // Shapes put the input width first, as ggml does, so this maps encoder width d to decoder
    // width D.
    f.add_tensor("enc_dec_proj.weight", {d, D}, M, s).add_tensor("enc_dec_proj.bias", {D}, F, s);
    f.add_tensor("dec.embed.token.weight", {D, V}, M, 0.5f).add_tensor("dec.embed.pos_enc", {D, P}, F, 0.5f);
    add_norm(f, "dec.embed.norm", D);
    for (int32_t i = 0; i < g.dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        for (const char* n : {"norm_self", "norm_cross", "norm_ff"}) add_norm(f, b + n, D);
        // Cross attention can be square too, because enc_dec_proj has already brought the audio to
        // width D.
        for (const char* a : {"self_attn", "cross_attn"})
            for (const char* p : {"q", "k", "v", "out"})
                f.add_tensor(b + a + "." + p + ".weight", {D, D}, M, s).add_tensor(b + a + "." + p + ".bias", {D}, F, s);
        f.add_tensor(b + "ff.dense_in.weight", {D, Fd}, M, s)
            .add_tensor(b + "ff.dense_in.bias", {Fd}, F, s)
            .add_tensor(b + "ff.dense_out.weight", {Fd, D}, M, s)
            .add_tensor(b + "ff.dense_out.bias", {D}, F, s);
    }
    add_norm(f, "dec.final_norm", D);
    // Only a bias is added for the head, with one entry per embedding row, so it must follow V and
    // not g.vocab.
    f.add_tensor("head.bias", {V}, F, 0.2f);
}

} // namespace orvel::test
