// Tiny Moonshine Streaming model files for tests: every key and tensor a
// model of the given geometry needs, seeded random weights, and the
// hyper-parameters the Python reference reads (hp.json beside the weights).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ggml.h"
#include "orvel.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace orvel::test {

struct MssGeometry {
    int32_t frame_len = 16;
    int32_t n_layers_enc = 2;
    int32_t d = 16;
    int32_t enc_heads = 2;
    int32_t enc_head_dim = 6; // attention width 12, below d
    int32_t ffn_enc = 32;
    std::vector<int32_t> windows = {4, 1, 2, 3};
    int32_t n_layers_dec = 2;
    int32_t D = 16;
    int32_t dec_heads = 2;
    int32_t dec_head_dim = 8;
    int32_t ffn_dec = 24;
    int32_t vocab = 12;
    int32_t max_pos = 32;
    bool adapter_proj = false;
    float rotary = 0.8f;
    float theta = 10000.0f;
    float cmvn_eps = 1e-6f;
    int32_t pad_multiple = 0; // 0: no key written
    int32_t bos = 1, eos = 2, pad = 0, start = 1;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    float weight_scale = 0.4f;
};

FixtureSpec make_mss_fixture(const MssGeometry& g);

// Writes <dir>/m.gguf, the weights as .npy and hp.json; false on failure.
bool write_mss_fixture(const FixtureSpec& f, const MssGeometry& g, const std::filesystem::path& dir);

// Speech-like test audio: a few decaying tones with seeded noise.
std::vector<float> mss_audio(int32_t n, uint32_t seed);

// The ids of a transcript written with the fixture's pieces ("t3 t7 ...").
std::vector<int32_t> mss_ids_of_text(const std::string& text);

// A fixture written to a temporary directory, loaded on the CPU, with one session.
struct MssCase {
    TempDir dir;
    MssGeometry g;
    FixtureSpec spec;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    MssCase();
    ~MssCase() {
        orvel_session_free(session);
        orvel_model_free(model);
    }
    // Writes the fixture (spec made from g unless already set) and loads it;
    // precision 2 asks for an F16 cache. Status of the load.
    orvel_status open(int32_t precision = 0);
    void set_audio(const std::vector<float>& audio);
};

// One reference pass over several fixtures at once (the interpreter starts
// once): each case's directory, dump directory ("-" for none), tolerance.
struct MssRefCase {
    std::string dir, dumps;
    double tol = 1e-4;
    std::vector<int32_t> ids; // filled
    bool eos = false;         // filled
};
bool run_mss_reference(std::vector<MssRefCase>& cases, std::string* out = nullptr);

} // namespace orvel::test
