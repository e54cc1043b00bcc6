// Writes the seed corpus of the loader fuzzer: small model files of every
// architecture name, with typed keys, arrays and tensors of several types.
#include <cstdio>
#include <filesystem>
#include <string>

#include "gigaam_fixture.h"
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
    orvel::test::FixtureSpec bare;
    if (!bare.write(dir / "bare.gguf")) return 1;
    if (!orvel::test::write_file(dir / "legacy.bin", std::string("lmgg\0\0\0\0", 8))) return 1;
    std::printf("%d seed files in %s\n", n + 2, dir.c_str());
    return 0;
}
