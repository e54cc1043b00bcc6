/*
 * Builds a miniature SenseVoice model in memory, writes it to disk and opens it through the public
 * API, so tests exercise the real loader and encoder on small random weights. The geometry drives
 * both the metadata keys and the tensor shapes, which must agree for the model to load. Loading
 * stores the spec, model and session in the caller's holder, whose destructor frees the handles
 * even after a partial failure. The remaining helpers supply repeatable audio and read back dumped
 * tensors for numeric comparison.
 */
#include "sensevoice_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/debug.h"
#include "support/sanm_fixture.h"

namespace orvel::test {

FixtureSpec make_sensevoice_fixture(const SenseVoiceGeometry& g) {
    FixtureSpec f("sensevoice", g.variant);
    const std::string E = "stt.sensevoice.encoder.", S = "stt.sensevoice.special.", FE = "stt.frontend.";
    // Width of a stacked feature frame: with the defaults, 8 mel bands x 3 stacked frames = 24.
    const int32_t din = g.num_mels * g.lfr_m;
    f.set_u32(E + "n_blocks", g.n_blocks)
        .set_u32(E + "tp_blocks", g.tp_blocks)
        .set_u32(E + "d_model", g.d_model)
        .set_u32(E + "d_input", din)
        .set_u32(E + "n_heads", g.n_heads)
        .set_u32(E + "d_ff", g.d_ff)
        .set_u32(E + "kernel_size", g.kernel)
        .set_u32(E + "sanm_shift", 0)
        .set_str(E + "attention_type", "sanm")
        .set_bool(E + "normalize_before", true)
        .set_u32(S + "lang_auto", kSvRowAuto)
        .set_u32(S + "lang_zh", kSvRowZh)
        .set_u32(S + "lang_en", kSvRowEn)
        .set_u32(S + "lang_yue", kSvRowYue)
        .set_u32(S + "lang_ja", kSvRowJa)
        .set_u32(S + "lang_ko", kSvRowKo)
        .set_u32(S + "lang_nospeech", kSvRowNoSpeech)
        .set_u32(S + "withitn", kSvRowWithItn)
        .set_u32(S + "woitn", kSvRowWoItn)
        .set_str(FE + "type", "kaldi_fbank_lfr")
        .set_u32(FE + "num_mels", g.num_mels)
        .set_u32(FE + "sample_rate", 16000)
        .set_u32(FE + "n_fft", 512)
        .set_u32(FE + "win_length", 400)
        .set_u32(FE + "hop_length", 160)
        .set_str(FE + "window", "hamming")
        .set_str(FE + "normalize", "per_feature")
        .set_str(FE + "fbank_style", "kaldi_htk")
        .set_f32(FE + "dither", 0.0f)
        .set_bool(FE + "upscale_samples", true)
        .set_bool(FE + "snip_edges", true)
        .set_u32(FE + "lfr_m", g.lfr_m)
        .set_u32(FE + "lfr_n", g.lfr_n);

    // Positions are token ids and must follow the order of SenseVoiceFixtureIds, 12 pieces in all.
    // The literal is split before "a" and "c" because both are hex digits and would otherwise be
    // read as part of the \x81 escape; "<" needs no split.
    std::vector<std::string> pieces = {"<blank>",      "\xe2\x96\x81<|en|>", "<|zh|>", "<|xx|>",
                                       "<|nospeech|>", "<|Speech|>",         "<|withitn|>", "\xe2\x96\x81" "a",
                                       "b",            "\xe2\x96\x81" "c",   "d",      "e"};
    std::vector<int32_t> types(pieces.size(), 1);
    // Type 3 marks a control piece and 1 an ordinary one. Ids 1 to 6 become control pieces; the
    // blank at id 0 stays ordinary.
    for (int32_t i = kSvEn; i <= kSvWithItn; ++i) types[static_cast<size_t>(i)] = 3;
    f.set_str("tokenizer.ggml.model", "unigram")
        .set_arr_str("tokenizer.ggml.tokens", pieces)
        .set_arr_i32("tokenizer.ggml.token_type", types);

    const int64_t d = g.d_model, V = static_cast<int64_t>(pieces.size());
    const float s = g.weight_scale;
    // Filterbank log energies of 16-bit-range audio are around 10; the CMVN
    // brings them back near zero as a real model's statistics do.
    std::vector<float> shift(static_cast<size_t>(din), -10.0f), scale(static_cast<size_t>(din), 0.3f);
    // One value per stacked feature, so both arrays have din entries. An energy of 12 becomes (12
    // - 10) x 0.3 = 0.6.
    f.add_tensor_data("frontend.cmvn.shift", {din}, shift).add_tensor_data("frontend.cmvn.scale", {din}, scale);
    // Sixteen rows, because the highest special row, kSvRowWoItn, is 15. The rows are din wide,
    // like the feature frames, not d_model wide.
    f.add_tensor("enc.embed.weight", {din, 16}, GGML_TYPE_F32, 1.0f);
    // The first block takes din inputs and the later ones d, so it has its own name group and the
    // loop adds only n_blocks - 1 more. With three blocks the names are encoders0.0, encoders.0
    // and encoders.1.
    add_sanm_block(f, "enc.encoders0.0", din, g);
    for (int32_t i = 0; i + 1 < g.n_blocks; ++i) add_sanm_block(f, "enc.encoders." + std::to_string(i), d, g);
    f.add_tensor("enc.after_norm.weight", {d}, GGML_TYPE_F32, s).add_tensor("enc.after_norm.bias", {d}, GGML_TYPE_F32, s);
    for (int32_t i = 0; i < g.tp_blocks; ++i) add_sanm_block(f, "enc.tp_encoders." + std::to_string(i), d, g);
    f.add_tensor("enc.tp_norm.weight", {d}, GGML_TYPE_F32, s).add_tensor("enc.tp_norm.bias", {d}, GGML_TYPE_F32, s);
    f.add_tensor("ctc.head.weight", {d, V}, g.matrix_type, 1.0f).add_tensor("ctc.head.bias", {V}, GGML_TYPE_F32, s);
    return f;
}

// Each ASSERT leaves only this function, so a caller must check for a fatal failure before using
// the handles. The holder should be a fresh one, as its model and session pointers are overwritten
// without being freed first.
void load_sensevoice(SenseVoiceLoaded& l, const SenseVoiceGeometry& g, bool with_session) {
    l.spec = make_sensevoice_fixture(g);
    ASSERT_TRUE(l.spec.write(l.dir / "m.gguf"));
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    LogCapture log;
    ASSERT_EQ(orvel_model_load_file((l.dir / "m.gguf").c_str(), &p, &l.model), ORVEL_STATUS_OK) << log.joined();
    if (!with_session) return;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 2;
    ASSERT_EQ(orvel_session_init(l.model, &sp, &l.session), ORVEL_STATUS_OK);
}

// A 0.07 rad per sample tone, about 178 Hz at 16 kHz, under a slow envelope whose starting phase
// is the seed, plus noise. The same n and seed give the same samples, and the peak stays below
// about 0.325. n must not be negative.
std::vector<float> speech_like(int n, uint32_t seed) {
    std::vector<float> pcm(static_cast<size_t>(n));
    uint32_t r = seed;
    for (int i = 0; i < n; ++i) {
        // Relies on unsigned arithmetic wrapping at 32 bits. The top 24 bits divided by 2^24 lie
        // in [0, 1), so the noise stays within ±0.025.
        r = r * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(r >> 8) / 16777216.0 - 0.5) * 0.05;
        pcm[static_cast<size_t>(i)] =
            static_cast<float>(0.3 * std::sin(0.07 * i) * std::sin(0.0007 * i + seed) + noise);
    }
    return pcm;
}

// `name` must include any prefix pushed while dumping, such as "single0_ctc.log_probs". Bytes are
// taken as native floats, and a trailing part shorter than one float is dropped.
std::vector<float> read_dump_f32(const std::string& name) {
    std::vector<float> v;
    const std::string bytes = read_file(std::string(debug::dump_dir()) + "/" + name + ".f32");
    v.resize(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

} // namespace orvel::test
