// Tiny Moonshine model files for tests: every key and tensor a model of the
// given geometry needs, seeded random weights, and the hyper-parameters the
// Python reference reads (hp.json beside the weights).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_writer.h"

namespace orvel::test {

struct MoonshineGeometry {
    int32_t n_layers_enc = 2;
    int32_t n_layers_dec = 2;
    int32_t d = 24;
    int32_t n_heads = 2; // head size 12
    int32_t ffn_enc = 48;
    int32_t ffn_dec = 32; // each half of the gated feed-forward
    int32_t vocab = 12;
    int32_t max_pos = 24;
    int32_t c1 = 32;
    std::vector<int32_t> kernels = {8, 4, 3};
    std::vector<int32_t> strides = {4, 2, 2};
    float rotary = 0.9f;
    float theta = 10000.0f;
    int32_t pad_multiple = 0; // 0: no key written
    int32_t bos = 1, eos = 2, pad = 0, start = 1;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type stem_type = GGML_TYPE_F32;
    float weight_scale = 0.4f;
};

FixtureSpec make_moonshine_fixture(const MoonshineGeometry& g);

// Writes <dir>/m.gguf, the weights as .npy and hp.json; false on failure.
bool write_moonshine_fixture(const FixtureSpec& f, const MoonshineGeometry& g, const std::filesystem::path& dir);

// Speech-like test audio: a few decaying tones with seeded noise.
std::vector<float> moonshine_audio(int32_t n, uint32_t seed);

// The ids of a transcript written with the fixture's pieces ("t3 t7 ...").
std::vector<int32_t> ids_of_text(const std::string& text);

} // namespace orvel::test

#include "orvel.h"
#include "support/test_util.h"

namespace orvel::test {

// A fixture written to a temporary directory, loaded on the CPU, with one session.
struct MoonshineCase {
    TempDir dir;
    MoonshineGeometry g;
    FixtureSpec spec;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    ~MoonshineCase() {
        orvel_session_free(session);
        orvel_model_free(model);
    }
    // Writes and loads; precision 2 asks for an F16 cache. Status of the load.
    orvel_status open(int32_t precision = 0);
    // A reference run over audio.npy: its ids and whether it ended at eos.
    bool reference(std::vector<int32_t>& ids, bool& eos, const std::string& dump_dir = "-", double tol = 1e-4,
                   std::string* out = nullptr);
    void set_audio(const std::vector<float>& audio);
};

// One reference pass over several fixtures at once (the interpreter starts
// once): each case's directory, dump directory ("-" for none) and tolerance.
struct RefCase {
    std::string dir, dumps;
    double tol = 1e-4;
    std::vector<int32_t> ids; // filled
    bool eos = false;         // filled
};
bool run_reference(std::vector<RefCase>& cases, std::string* out = nullptr);

} // namespace orvel::test
