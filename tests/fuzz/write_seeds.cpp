// Writes the seed corpus of the loader fuzzer: small model files of every
// architecture name, with typed keys, arrays and tensors of several types.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "canary_fixture.h"
#include "canary_qwen_fixture.h"
#include "cohere_fixture.h"
#include "funasr_nano_fixture.h"
#include "gigaam_fixture.h"
#include "granite_fixture.h"
#include "granite_nar_fixture.h"
#include "models/medasr/medasr_fixture.h"
#include "models/small_models.h"
#include "models/whisper/whisper_bin_fixture.h"
#include "moonshine_fixture.h"
#include "mss_fixture.h"
#include "parakeet_fixture.h"
#include "qwen3_asr_fixture.h"
#include "sensevoice_fixture.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"
#include "voxtral_fixture.h"
#include "voxtral_realtime_fixture.h"

// A whole Whisper model small enough to be a seed: every key and tensor the
// loader reads, so mutations reach the checks past the metadata.
bool write_whisper_seed(const std::filesystem::path& path) {
    const int64_t d = 4, F = 8, mels = 4, n_fft = 16, vocab = 64;
    orvel::test::FixtureSpec f("whisper", "tiny");
    f.set_u32("stt.whisper.encoder.n_layers", 1)
        .set_u32("stt.whisper.encoder.d_model", d)
        .set_u32("stt.whisper.encoder.n_heads", 2)
        .set_u32("stt.whisper.encoder.ffn_dim", F)
        .set_u32("stt.whisper.encoder.num_mel_bins", mels)
        .set_u32("stt.whisper.encoder.max_source_positions", 4)
        .set_str("stt.whisper.encoder.activation", "gelu")
        .set_u32("stt.whisper.decoder.n_layers", 1)
        .set_u32("stt.whisper.decoder.d_model", d)
        .set_u32("stt.whisper.decoder.n_heads", 2)
        .set_u32("stt.whisper.decoder.ffn_dim", F)
        .set_u32("stt.whisper.decoder.max_target_positions", 8)
        .set_u32("stt.whisper.decoder.vocab_size", vocab)
        .set_str("stt.whisper.decoder.activation", "gelu")
        .set_u32("stt.whisper.decoder_start_token_id", 50)
        .set_u32("stt.whisper.no_timestamps_token_id", 55)
        .set_u32("stt.whisper.transcribe_token_id", 52)
        .set_u32("stt.whisper.translate_token_id", 51)
        .set_u32("stt.whisper.prev_sot_token_id", 53)
        .set_arr_i32("stt.whisper.suppress_tokens", {1, 2})
        .set_arr_i32("stt.whisper.begin_suppress_tokens", {3})
        .set_str("stt.frontend.type", "mel")
        .set_u32("stt.frontend.num_mels", mels)
        .set_u32("stt.frontend.sample_rate", 16000)
        .set_u32("stt.frontend.n_fft", n_fft)
        .set_u32("stt.frontend.win_length", n_fft)
        .set_u32("stt.frontend.hop_length", 16)
        .set_str("stt.frontend.window", "hann")
        .set_str("stt.frontend.normalize", "whisper_logmel")
        .set_u32("stt.frontend.n_samples", 32)
        .set_u32("stt.frontend.nb_max_frames", 8)
        .set_bool("stt.capability.lang_detect", true)
        .set_arr_str("general.languages", {"en"})
        .set_str("tokenizer.ggml.model", "gpt2");
    std::vector<std::string> tokens;
    for (int i = 0; i < vocab; ++i) tokens.push_back("t" + std::to_string(i));
    tokens[49] = "<|endoftext|>";
    tokens[54] = "<|en|>";
    f.set_arr_str("tokenizer.ggml.tokens", tokens).set_u32("tokenizer.ggml.eos_token_id", 49);
    f.add_tensor("frontend.mel_filterbank", {n_fft / 2 + 1, mels})
        .add_tensor("frontend.window", {n_fft})
        .add_tensor("enc.conv.0.weight", {3, mels, d}, GGML_TYPE_F16)
        .add_tensor("enc.conv.0.bias", {d})
        .add_tensor("enc.conv.1.weight", {3, d, d})
        .add_tensor("enc.conv.1.bias", {d})
        .add_tensor("enc.pos_emb.weight", {d, 4})
        .add_tensor("enc.final_norm.weight", {d})
        .add_tensor("enc.final_norm.bias", {d})
        .add_tensor("dec.token_embd.weight", {d, vocab})
        .add_tensor("dec.pos_emb.weight", {d, 8})
        .add_tensor("dec.final_norm.weight", {d})
        .add_tensor("dec.final_norm.bias", {d});
    const char* enc[] = {"norm_attn.weight", "norm_attn.bias", "attn.q.weight", "attn.q.bias", "attn.k.weight",
                         "attn.v.weight", "attn.v.bias", "attn.out.weight", "attn.out.bias", "norm_ffn.weight",
                         "norm_ffn.bias", "ffn.fc1.weight", "ffn.fc1.bias", "ffn.fc2.weight", "ffn.fc2.bias"};
    const char* dec[] = {"norm_self.weight", "norm_self.bias", "self_attn.q.weight", "self_attn.q.bias",
                         "self_attn.k.weight", "self_attn.v.weight", "self_attn.v.bias", "self_attn.out.weight",
                         "self_attn.out.bias", "norm_cross.weight", "norm_cross.bias", "cross_attn.q.weight",
                         "cross_attn.q.bias", "cross_attn.k.weight", "cross_attn.v.weight", "cross_attn.v.bias",
                         "cross_attn.out.weight", "cross_attn.out.bias", "norm_ffn.weight", "norm_ffn.bias",
                         "ffn.fc1.weight", "ffn.fc1.bias", "ffn.fc2.weight", "ffn.fc2.bias"};
    auto shape = [&](const std::string& n) -> std::vector<int64_t> {
        const bool w = n.find(".weight") != std::string::npos && n.find("norm") == std::string::npos;
        if (n.find("fc1") != std::string::npos) return w ? std::vector<int64_t>{d, F} : std::vector<int64_t>{F};
        if (n.find("fc2") != std::string::npos) return w ? std::vector<int64_t>{F, d} : std::vector<int64_t>{d};
        return w ? std::vector<int64_t>{d, d} : std::vector<int64_t>{d};
    };
    for (const char* n : enc) f.add_tensor(std::string("enc.blocks.0.") + n, shape(n));
    for (const char* n : dec) f.add_tensor(std::string("dec.blocks.0.") + n, shape(n));
    return f.write(path);
}

// A complete legacy Whisper file: it loads, so mutations reach every record,
// the renaming, the catalogue and the payload streaming.
bool write_whisper_bin_seed(const std::filesystem::path& path) {
    return orvel::test::write_file(path, orvel::test::whisper_bin_bytes());
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--legacy") {
        // The legacy reader's fuzzer takes inputs of a size of its own.
        std::filesystem::create_directories(argv[2]);
        return write_whisper_bin_seed(std::filesystem::path(argv[2]) / "whisper_tiny_en.bin") ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-dir | --legacy legacy-corpus-dir\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    const char* names[] = {"parakeet", "whisper", "gigaam", "medasr", "canary", "moonshine_streaming", "unknown"};
    int n = 0;
    for (const char* name : names) {
        orvel::test::FixtureSpec f(name, "v1");
        f.set_u32("stt.n_layers", 2)
            .set_f32("stt.frontend.f_min", 0.0f)
            .set_bool("stt.capability.streaming", true)
            .set_arr_str("general.languages", {"en", "de"})
            .set_arr_i32("stt.ids", {1, 2, 3})
            .add_tensor("w.f32", {8, 2})
            .add_tensor("w.f16", {32}, GGML_TYPE_F16)
            .add_tensor("w.q8", {32}, GGML_TYPE_Q8_0);
        if (!f.write(dir / (std::string(name) + ".gguf"))) return 1;
        ++n;
    }
    if (!write_whisper_seed(dir / "whisper_tiny.gguf")) return 1;
    ++n;
    {
        // A whole MedASR model: every key and tensor, so mutations reach the
        // weights, the folding and the front-end checks.
        orvel::test::MedAsrGeometry g = orvel::test::small::medasr();
        g.vocab = 6;
        if (!orvel::test::make_medasr_fixture(g).write(dir / "medasr_model.gguf")) return 1;
        ++n;
    }
    // A complete Canary model: the fuzzer starts from a file that loads.
    if (!orvel::test::make_canary_fixture(orvel::test::CanaryGeometry{}).write(dir / "canary_model.gguf")) return 1;
    ++n;
    // GigaAM models of both heads that load and run: the loader's every
    // key, bound and tensor look-up past the first mutation.
    for (const char* head : {"rnnt", "ctc"}) {
        orvel::test::GigaamGeometry g = orvel::test::small::gigaam();
        g.head = head;
        g.n_fft = 16;
        g.win_length = 16;
        g.hop_length = 16;
        g.pred_hidden = 4;
        g.joint_hidden = 4;
        g.classes = 3;
        if (!orvel::test::make_gigaam_fixture(g).write(dir / (std::string("gigaam_") + head + ".gguf"))) return 1;
        ++n;
    }
    // A complete SenseVoice file: mutations reach the block and tensor checks.
    if (!orvel::test::make_sensevoice_fixture({}).write(dir / "sensevoice_full.gguf")) return 1;
    ++n;
    {
        // A complete Moonshine model: mutations reach the hyper-parameter
        // checks and the weight catalogue, not only the first missing key.
        const orvel::test::MoonshineGeometry g;
        if (!orvel::test::make_moonshine_fixture(g).write(dir / "moonshine_full.gguf")) return 1;
        ++n;
    }
    // A complete Granite Speech NAR model: mutations reach the geometry
    // checks and the weight catalogue.
    if (!orvel::test::make_granite_nar_fixture(orvel::test::small::granite_nar()).write(dir / "granite_nar_full.gguf"))
        return 1;
    ++n;
    {
        // Complete Parakeet, Cohere ASR and Moonshine Streaming models, so
        // that the load-and-run fuzzer starts every family from a file that
        // opens and runs.
        if (!orvel::test::make_parakeet_fixture(orvel::test::small::parakeet()).write(dir / "parakeet_tdt.gguf"))
            return 1;
        orvel::test::CanaryGeometry c;
        c.enc_layers = 1;
        c.dec_layers = 1;
        c.enc_d = c.dec_d = 8;
        c.enc_ff = c.dec_ff = 8;
        if (!orvel::test::make_cohere_fixture(c).write(dir / "cohere_full.gguf")) return 1;
        if (!orvel::test::make_mss_fixture(orvel::test::small::moonshine_streaming())
                 .write(dir / "moonshine_streaming_full.gguf"))
            return 1;
        n += 3;
    }
    // A complete Qwen3-ASR model, so mutations reach the weight catalogue.
    if (!orvel::test::make_qwen3_asr_fixture(orvel::test::QwenAsrGeometry{}).write(dir / "qwen3_asr_full.gguf"))
        return 1;
    ++n;
    // A complete Voxtral model with a small chunk, so mutations reach the
    // chunk geometry and the weight catalogue.
    if (!orvel::test::make_voxtral_fixture(orvel::test::small::voxtral()).write(dir / "voxtral_full.gguf")) return 1;
    ++n;
    // A complete Canary-Qwen model, one encoder block and one decoder layer:
    // mutations reach the bounds, the catalogue and the rewrites.
    if (!orvel::test::make_canary_qwen_fixture(orvel::test::small::canary_qwen()).write(dir / "canary_qwen_full.gguf"))
        return 1;
    ++n;
    // A complete Granite Speech model, so mutations reach the weight
    // catalogue, the folding and the packing.
    if (!orvel::test::make_granite_fixture(orvel::test::GraniteGeometry{}).write(dir / "granite_speech_full.gguf"))
        return 1;
    ++n;
    // A complete Fun-ASR-Nano model, so mutations reach the weight catalogue.
    if (!orvel::test::make_funasr_nano_fixture(orvel::test::FunAsrNanoGeometry{}).write(dir / "funasr_nano_full.gguf"))
        return 1;
    ++n;
    // A complete Voxtral Realtime model, so mutations reach the weight
    // catalogue and the front-end checks.
    if (!orvel::test::make_voxtral_rt_fixture(orvel::test::VoxtralRtGeometry{}).write(dir / "voxtral_realtime_full.gguf"))
        return 1;
    ++n;
    orvel::test::FixtureSpec bare;
    if (!bare.write(dir / "bare.gguf")) return 1;
    if (!orvel::test::write_file(dir / "legacy.bin", std::string("lmgg\0\0\0\0", 8))) return 1;
    std::printf("%d seed files in %s\n", n + 2, dir.c_str());
    return 0;
}
