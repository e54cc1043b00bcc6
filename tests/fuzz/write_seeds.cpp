// Writes the seed corpus of the loader fuzzer: small model files of every
// architecture name, with typed keys, arrays and tensors of several types.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "canary_fixture.h"
#include "gigaam_fixture.h"
#include "granite_nar_fixture.h"
#include "models/medasr/medasr_fixture.h"
#include "moonshine_fixture.h"
#include "qwen3_asr_fixture.h"
#include "sensevoice_fixture.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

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
        .set_u32("stt.frontend.hop_length", 4)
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

// A complete legacy Whisper file (English-only vocabulary, every width 1,
// one layer each): it loads, so mutations reach every record, the renaming,
// the catalogue and the payload streaming. About 170 KB, most of it the
// filterbank and the token table.
bool write_whisper_bin_seed(const std::filesystem::path& path) {
    std::string b;
    const auto i32 = [&](int32_t v) {
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * k)) & 0xFFu));
    };
    const auto f32 = [&](float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        i32(static_cast<int32_t>(u));
    };
    const int32_t vocab = 51864, d = 1, F = 4, ctx = 4, mels = 80;
    i32(0x67676d6c);
    for (int32_t v : {vocab, ctx, d, 1, 1, ctx, d, 1, 1, mels, 1}) i32(v);
    i32(mels);
    i32(201);
    for (int i = 0; i < mels * 201; ++i) f32(i % 201 == i / 201 ? 0.5f : 0.0f);
    const char* pieces[] = {"a", "b", " the", ""};
    i32(4);
    for (const char* p : pieces) {
        i32(static_cast<int32_t>(std::strlen(p)));
        b += p;
    }
    int n = 0;
    const auto tensor = [&](const std::string& name, std::vector<int32_t> ne, ggml_type type) {
        i32(static_cast<int32_t>(ne.size()));
        i32(static_cast<int32_t>(name.size()));
        i32(type);
        int64_t count = 1;
        for (int32_t e : ne) {
            i32(e);
            count *= e;
        }
        b += name;
        for (int64_t i = 0; i < count; ++i) {
            const float v = 0.01f * static_cast<float>((n + i) % 7);
            if (type == GGML_TYPE_F16) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(v);
                b.append(reinterpret_cast<const char*>(&h), sizeof h);
            } else {
                f32(v);
            }
        }
        ++n;
    };
    tensor("encoder.positional_embedding", {d, ctx}, GGML_TYPE_F32);
    tensor("encoder.conv1.weight", {3, mels, d}, GGML_TYPE_F16);
    tensor("encoder.conv1.bias", {1, d}, GGML_TYPE_F32);
    tensor("encoder.conv2.weight", {3, d, d}, GGML_TYPE_F32);
    tensor("encoder.conv2.bias", {1, d}, GGML_TYPE_F32);
    tensor("encoder.ln_post.weight", {d}, GGML_TYPE_F32);
    tensor("encoder.ln_post.bias", {d}, GGML_TYPE_F32);
    tensor("decoder.positional_embedding", {d, ctx}, GGML_TYPE_F32);
    tensor("decoder.token_embedding.weight", {d, vocab}, GGML_TYPE_F16);
    tensor("decoder.ln.weight", {d}, GGML_TYPE_F32);
    tensor("decoder.ln.bias", {d}, GGML_TYPE_F32);
    const auto block = [&](const std::string& p, bool cross) {
        tensor(p + "attn_ln.weight", {d}, GGML_TYPE_F32);
        tensor(p + "attn_ln.bias", {d}, GGML_TYPE_F32);
        for (const char* a : cross ? std::vector<const char*>{"attn.", "cross_attn."} : std::vector<const char*>{"attn."}) {
            const std::string q = p + a;
            if (std::string(a) == "cross_attn.") {
                tensor(p + "cross_attn_ln.weight", {d}, GGML_TYPE_F32);
                tensor(p + "cross_attn_ln.bias", {d}, GGML_TYPE_F32);
            }
            tensor(q + "query.weight", {d, d}, GGML_TYPE_F16);
            tensor(q + "query.bias", {d}, GGML_TYPE_F32);
            tensor(q + "key.weight", {d, d}, GGML_TYPE_F32);
            tensor(q + "value.weight", {d, d}, GGML_TYPE_F32);
            tensor(q + "value.bias", {d}, GGML_TYPE_F32);
            tensor(q + "out.weight", {d, d}, GGML_TYPE_F32);
            tensor(q + "out.bias", {d}, GGML_TYPE_F32);
        }
        tensor(p + "mlp_ln.weight", {d}, GGML_TYPE_F32);
        tensor(p + "mlp_ln.bias", {d}, GGML_TYPE_F32);
        tensor(p + "mlp.0.weight", {d, F}, GGML_TYPE_F32);
        tensor(p + "mlp.0.bias", {F}, GGML_TYPE_F32);
        tensor(p + "mlp.2.weight", {F, d}, GGML_TYPE_F32);
        tensor(p + "mlp.2.bias", {d}, GGML_TYPE_F32);
    };
    block("encoder.blocks.0.", false);
    block("decoder.blocks.0.", true);
    return orvel::test::write_file(path, b);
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
        orvel::test::MedAsrGeometry g;
        g.n_layers = 1;
        g.hidden = 8;
        g.intermediate = 8;
        g.sub_channels = 4;
        g.num_mels = 8;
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
        orvel::test::GigaamGeometry g;
        g.head = head;
        g.n_layers = 1;
        g.d_model = 8;
        g.d_ff = 8;
        g.conv_kernel = 3;
        g.subs_kernel = 3;
        g.num_mels = 4;
        g.n_fft = 16;
        g.win_length = 16;
        g.hop_length = 8;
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
    {
        orvel::test::GraniteNarGeometry g;
        g.enc_hidden = 8;
        g.enc_head_dim = 4;
        g.num_mels = 4;
        g.char_classes = 3;
        g.bpe_classes = 6;
        g.ff_mult = 1;
        g.conv_expansion = 1;
        g.max_pos_emb = 4;
        g.context = 3;
        g.prj_hidden = 8;
        g.prj_mlp_ratio = 1;
        g.dec_hidden = 8;
        g.intermediate = 8;
        g.dec_head_dim = 4;
        if (!orvel::test::make_granite_nar_fixture(g).write(dir / "granite_nar_full.gguf")) return 1;
        ++n;
    }
    // A complete Qwen3-ASR model, so mutations reach the weight catalogue.
    if (!orvel::test::make_qwen3_asr_fixture(orvel::test::QwenAsrGeometry{}).write(dir / "qwen3_asr_full.gguf"))
        return 1;
    ++n;
    orvel::test::FixtureSpec bare;
    if (!bare.write(dir / "bare.gguf")) return 1;
    if (!orvel::test::write_file(dir / "legacy.bin", std::string("lmgg\0\0\0\0", 8))) return 1;
    std::printf("%d seed files in %s\n", n + 2, dir.c_str());
    return 0;
}
