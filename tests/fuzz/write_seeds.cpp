// Writes the seed corpus of the loader fuzzer: small model files of every
// architecture name, with typed keys, arrays and tensors of several types.
#include <cstdio>
#include <filesystem>
#include <string>

#include "qwen3_asr_fixture.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-dir\n", argv[0]);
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
