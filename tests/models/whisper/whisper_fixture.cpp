/*
 * Describes a small Whisper model as a FixtureSpec: metadata, tokenizer and one tensor entry for
 * each weight. make_whisper_fixture creates the spec and fill_whisper_fixture fills it from a
 * WhisperGeometry. The special ids come from whisper_ids, and the metadata, the piece list and the
 * size of the token embedding are all derived from that one result, so they agree. Layer widths
 * follow the geometry and can be tiny, but the vocabulary keeps its full size because the ids must
 * keep their positions.
 */
#include "whisper_fixture.h"

#include <cstdio>
#include <vector>

#include "text/unicode.h"

namespace orvel::test {

namespace {

// The languages of the published vocabulary, in token order.
const char* const kLanguages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su",
};
// The count has to fill the gap between the first language and translate exactly: 50259 + 99 =
// 50358. One more entry would run into the translate slot, one fewer would leave an empty piece.
constexpr int kNumLanguages = sizeof kLanguages / sizeof kLanguages[0]; // 99

// Builds the piece list, where the index is the token id. The ranges below meet without gaps:
// bytes, filler words up to eot, the special ids, then timestamps to the end, so each slot gets a
// text.
std::vector<std::string> vocabulary(const WhisperIds& ids, bool multilingual) {
    std::vector<std::string> v(static_cast<size_t>(ids.vocab));
    // The GPT-2 byte alphabet gives each byte a printable character. A space becomes U+0120, the
    // bytes c4 a0 in UTF-8, which is also the left half of the single merge in the tokenizer keys.
    for (int i = 0; i < 256; ++i) v[static_cast<size_t>(i)] = unicode::byte_to_unicode(static_cast<uint8_t>(i));
    char buf[32];
    for (int i = 256; i < ids.eot; ++i) {
        // The filler piece carries its own id, so decoded text shows which token produced it: id
        // 50256 reads w50256.
        std::snprintf(buf, sizeof buf, "w%d", i);
        v[static_cast<size_t>(i)] = buf;
    }
    v[static_cast<size_t>(ids.eot)] = "<|endoftext|>";
    v[static_cast<size_t>(ids.sot)] = "<|startoftranscript|>";
    for (int l = 0; l < kNumLanguages; ++l)
        v[static_cast<size_t>(ids.first_language + l)] = std::string("<|") + kLanguages[l] + "|>";
    v[static_cast<size_t>(ids.translate)] = "<|translate|>";
    v[static_cast<size_t>(ids.transcribe)] = "<|transcribe|>";
    // WhisperIds has no field for this token, so it is placed by its neighbour: 50360 in the
    // multilingual layout, between transcribe and prev_sot.
    v[static_cast<size_t>(ids.transcribe + 1)] = "<|startoflm|>";
    v[static_cast<size_t>(ids.prev_sot)] = "<|startofprev|>";
    v[static_cast<size_t>(ids.no_speech)] = "<|nospeech|>";
    v[static_cast<size_t>(ids.no_timestamps)] = "<|notimestamps|>";
    for (int k = 0; ids.ts_begin + k < ids.vocab; ++k) {
        // One step is 20 ms, so 50 steps make a second and the remainder is doubled into
        // hundredths: k = 75 gives 1.50, and the last, k = 1500, gives 30.00.
        std::snprintf(buf, sizeof buf, "<|%d.%02d|>", k / 50, (k % 50) * 2);
        v[static_cast<size_t>(ids.ts_begin + k)] = buf;
    }
    (void)multilingual;
    return v;
}

} // namespace

// Each id moves by the same offset, so distances between ids are equal in both layouts.
// English-only has eot 50256, timestamps from 50363 and a vocabulary of 51864, again with 1501
// timestamps.
WhisperIds whisper_ids(bool multilingual) {
    // Multilingual: eot 50257, sot 50258, languages, translate 50358 ...
    // English-only: everything one lower.
    const int32_t o = multilingual ? 0 : -1;
    WhisperIds i{};
    i.vocab = 51865 + o;
    i.eot = 50257 + o;
    i.sot = 50258 + o;
    i.first_language = 50259 + o;
    i.translate = 50358 + o;
    i.transcribe = 50359 + o;
    i.prev_sot = 50361 + o;
    i.no_speech = 50362 + o;
    i.no_timestamps = 50363 + o;
    i.ts_begin = 50364 + o;
    return i;
}

// Adds to a spec that the caller has already created. Shapes given to the tensors further down
// have to match the sizes stored in the keys here.
void fill_whisper_fixture(FixtureSpec& f, const WhisperGeometry& g) {
    const WhisperIds ids = whisper_ids(g.multilingual);
    const int64_t d = g.d_model, F = g.ffn_dim, mels = g.num_mels;
    const float s = g.weight_scale;
    // The frontend numbers depend on each other: 30 s at 16000 Hz is 480000 samples, and a hop of
    // 160 makes 3000 frames of them. Change one and the others must follow.
    f.set_u32("stt.whisper.encoder.n_layers", static_cast<uint32_t>(g.enc_layers))
        .set_u32("stt.whisper.encoder.d_model", static_cast<uint32_t>(d))
        .set_u32("stt.whisper.encoder.n_heads", static_cast<uint32_t>(g.n_heads))
        .set_u32("stt.whisper.encoder.ffn_dim", static_cast<uint32_t>(F))
        .set_u32("stt.whisper.encoder.num_mel_bins", static_cast<uint32_t>(mels))
        .set_u32("stt.whisper.encoder.max_source_positions", static_cast<uint32_t>(g.max_source_positions))
        .set_str("stt.whisper.encoder.activation", "gelu")
        .set_u32("stt.whisper.decoder.n_layers", static_cast<uint32_t>(g.dec_layers))
        .set_u32("stt.whisper.decoder.d_model", static_cast<uint32_t>(d))
        .set_u32("stt.whisper.decoder.n_heads", static_cast<uint32_t>(g.n_heads))
        .set_u32("stt.whisper.decoder.ffn_dim", static_cast<uint32_t>(F))
        .set_u32("stt.whisper.decoder.max_target_positions", static_cast<uint32_t>(g.max_target_positions))
        .set_u32("stt.whisper.decoder.vocab_size", static_cast<uint32_t>(ids.vocab))
        .set_str("stt.whisper.decoder.activation", "gelu")
        .set_u32("stt.whisper.decoder_start_token_id", static_cast<uint32_t>(ids.sot))
        .set_u32("stt.whisper.no_timestamps_token_id", static_cast<uint32_t>(ids.no_timestamps))
        .set_arr_i32("stt.whisper.suppress_tokens", {1, 2, 7})
        .set_arr_i32("stt.whisper.begin_suppress_tokens", {220, ids.eot})
        .set_str("stt.frontend.type", "mel")
        .set_u32("stt.frontend.num_mels", static_cast<uint32_t>(mels))
        .set_u32("stt.frontend.sample_rate", 16000)
        .set_u32("stt.frontend.n_fft", 400)
        .set_u32("stt.frontend.win_length", 400)
        .set_u32("stt.frontend.hop_length", 160)
        .set_str("stt.frontend.window", "hann_periodic")
        .set_str("stt.frontend.normalize", "whisper_logmel")
        .set_u32("stt.frontend.chunk_length", 30)
        .set_u32("stt.frontend.n_samples", 480000)
        .set_u32("stt.frontend.nb_max_frames", 3000);
    // Only a multilingual file carries the transcribe and translate ids. The language list names
    // three languages, although the vocabulary holds tokens for 99.
    if (g.multilingual) {
        f.set_u32("stt.whisper.transcribe_token_id", static_cast<uint32_t>(ids.transcribe))
            .set_u32("stt.whisper.translate_token_id", static_cast<uint32_t>(ids.translate))
            .set_bool("stt.capability.lang_detect", true)
            .set_bool("stt.capability.translate", true)
            .set_arr_str("general.languages", {"en", "de", "fr"});
    } else {
        f.set_bool("stt.capability.lang_detect", false)
            .set_bool("stt.capability.translate", false)
            .set_arr_str("general.languages", {"en"});
    }
    // The number of pieces equals the vocab_size key and the second dimension of the token
    // embedding. Both the bos and the eos key hold eot.
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_str("tokenizer.ggml.pre", "whisper")
        .set_arr_str("tokenizer.ggml.tokens", vocabulary(ids, g.multilingual))
        .set_arr_str("tokenizer.ggml.merges", {"\xc4\xa0 w256"})
        .set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(ids.eot))
        .set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(ids.eot));

    // Shapes are in ggml order, with the fastest-varying dimension first. The filterbank has 201
    // bins because an n_fft of 400 gives 400 / 2 + 1, and the window has one value for each of the
    // 400 samples. A convolution weight is kernel width 3, input channels, output channels.
    f.add_tensor("frontend.mel_filterbank", {201, mels}, GGML_TYPE_F32, 0.01f)
        .add_tensor("frontend.window", {400}, GGML_TYPE_F32, 0.5f)
        .add_tensor("enc.conv.0.weight", {3, mels, d}, g.conv_type, s)
        .add_tensor("enc.conv.0.bias", {d}, GGML_TYPE_F32, 0.1f)
        .add_tensor("enc.conv.1.weight", {3, d, d}, g.conv_type, s)
        .add_tensor("enc.conv.1.bias", {d}, GGML_TYPE_F32, 0.1f)
        .add_tensor("enc.pos_emb.weight", {d, g.max_source_positions}, GGML_TYPE_F32, 0.5f)
        .add_tensor("enc.final_norm.weight", {d}, GGML_TYPE_F32, 1.0f)
        .add_tensor("enc.final_norm.bias", {d}, GGML_TYPE_F32, 0.1f);
    char name[128];
    // Puts the layer index into the name pattern and adds the tensor, so a pattern needs exactly
    // one integer placeholder. All calls share one name buffer, which the next call overwrites.
    auto T = [&](const char* fmt, int i, std::vector<int64_t> ne, ggml_type t, float sc) {
        std::snprintf(name, sizeof name, fmt, i);
        f.add_tensor(name, std::move(ne), t, sc);
    };
    // Matrices take the type chosen in the geometry, while norms and biases stay F32. ggml's
    // block-quantised types need a first dimension that is a multiple of the block size:
    // GGML_TYPE_Q8_0 needs 32, so the default d_model of 16 does not suit it. Convolution weights,
    // with a first dimension of 3, therefore have a type of their own.
    const ggml_type M = g.matrix_type, V = GGML_TYPE_F32;
    for (int i = 0; i < g.enc_layers; ++i) {
        T("enc.blocks.%d.norm_attn.weight", i, {d}, V, 1.0f);
        T("enc.blocks.%d.norm_attn.bias", i, {d}, V, 0.1f);
        T("enc.blocks.%d.attn.q.weight", i, {d, d}, M, s);
        T("enc.blocks.%d.attn.q.bias", i, {d}, V, 0.1f);
        // The key projection has no bias in Whisper, so q, v and out get one and k does not. The
        // decoder's attentions follow the same pattern.
        T("enc.blocks.%d.attn.k.weight", i, {d, d}, M, s);
        T("enc.blocks.%d.attn.v.weight", i, {d, d}, M, s);
        T("enc.blocks.%d.attn.v.bias", i, {d}, V, 0.1f);
        T("enc.blocks.%d.attn.out.weight", i, {d, d}, M, s);
        T("enc.blocks.%d.attn.out.bias", i, {d}, V, 0.1f);
        T("enc.blocks.%d.norm_ffn.weight", i, {d}, V, 1.0f);
        T("enc.blocks.%d.norm_ffn.bias", i, {d}, V, 0.1f);
        // Input width comes first: fc1 widens d to F and fc2 brings it back, by default 16 to 32
        // to 16.
        T("enc.blocks.%d.ffn.fc1.weight", i, {d, F}, M, s);
        T("enc.blocks.%d.ffn.fc1.bias", i, {F}, V, 0.1f);
        T("enc.blocks.%d.ffn.fc2.weight", i, {F, d}, M, s);
        T("enc.blocks.%d.ffn.fc2.bias", i, {d}, V, 0.1f);
    }
    // Usually the largest tensor, as it has one row for each id: at the default width 16 * 51865 =
    // 829840 values. No separate output matrix is added.
    f.add_tensor("dec.token_embd.weight", {d, ids.vocab}, M, 0.5f)
        .add_tensor("dec.pos_emb.weight", {d, g.max_target_positions}, GGML_TYPE_F32, 0.5f)
        .add_tensor("dec.final_norm.weight", {d}, GGML_TYPE_F32, 1.0f)
        .add_tensor("dec.final_norm.bias", {d}, GGML_TYPE_F32, 0.1f);
    // A decoder block differs from an encoder block by a second attention with its own norm, and
    // by the name norm_self in place of norm_attn.
    for (int i = 0; i < g.dec_layers; ++i) {
        T("dec.blocks.%d.norm_self.weight", i, {d}, V, 1.0f);
        T("dec.blocks.%d.norm_self.bias", i, {d}, V, 0.1f);
        T("dec.blocks.%d.self_attn.q.weight", i, {d, d}, M, s);
        T("dec.blocks.%d.self_attn.q.bias", i, {d}, V, 0.1f);
        T("dec.blocks.%d.self_attn.k.weight", i, {d, d}, M, s);
        T("dec.blocks.%d.self_attn.v.weight", i, {d, d}, M, s);
        T("dec.blocks.%d.self_attn.v.bias", i, {d}, V, 0.1f);
        T("dec.blocks.%d.self_attn.out.weight", i, {d, d}, M, s);
        T("dec.blocks.%d.self_attn.out.bias", i, {d}, V, 0.1f);
        T("dec.blocks.%d.norm_cross.weight", i, {d}, V, 1.0f);
        T("dec.blocks.%d.norm_cross.bias", i, {d}, V, 0.1f);
        T("dec.blocks.%d.cross_attn.q.weight", i, {d, d}, M, s);
        T("dec.blocks.%d.cross_attn.q.bias", i, {d}, V, 0.1f);
        // Cross-attention keys and values are square too, because encoder and decoder share the
        // width d.
        T("dec.blocks.%d.cross_attn.k.weight", i, {d, d}, M, s);
        T("dec.blocks.%d.cross_attn.v.weight", i, {d, d}, M, s);
        T("dec.blocks.%d.cross_attn.v.bias", i, {d}, V, 0.1f);
        T("dec.blocks.%d.cross_attn.out.weight", i, {d, d}, M, s);
        T("dec.blocks.%d.cross_attn.out.bias", i, {d}, V, 0.1f);
        T("dec.blocks.%d.norm_ffn.weight", i, {d}, V, 1.0f);
        T("dec.blocks.%d.norm_ffn.bias", i, {d}, V, 0.1f);
        T("dec.blocks.%d.ffn.fc1.weight", i, {d, F}, M, s);
        T("dec.blocks.%d.ffn.fc1.bias", i, {F}, V, 0.1f);
        T("dec.blocks.%d.ffn.fc2.weight", i, {F, d}, M, s);
        T("dec.blocks.%d.ffn.fc2.bias", i, {d}, V, 0.1f);
    }
}

// Returns the filled spec by value, so each caller has its own to work with.
FixtureSpec make_whisper_fixture(const WhisperGeometry& g) {
    FixtureSpec f("whisper", g.multilingual ? "" : "tiny.en");
    fill_whisper_fixture(f, g);
    return f;
}

} // namespace orvel::test
