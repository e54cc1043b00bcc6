// Tiny Voxtral Realtime model files for tests: every key and tensor a model
// of the given geometry needs, a byte-level vocabulary after 33 control
// pieces (bos 1, eos 2, the streaming pad 32), and seeded random weights.
// Tests mutate the spec afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_writer.h"

namespace orvel::test {

struct VoxtralRtGeometry {
    std::string variant; // empty: no stt.variant key
    int32_t enc_layers = 2;
    int32_t d_model = 16;
    int32_t enc_heads = 2;
    int32_t enc_head_dim = 8;
    int32_t ffn_dim = 24;
    int32_t num_mels = 16;
    int32_t enc_window = 8; // frames; shorter than the test clips
    int32_t downsample = 2;
    int32_t dec_layers = 2;
    int32_t hidden = 16;
    int32_t intermediate = 24;
    int32_t dec_heads = 4;
    int32_t dec_kv_heads = 2;
    int32_t dec_head_dim = 4;
    int32_t dec_window = 8192;
    int32_t max_positions = 4096;
    int32_t ada_hidden = 8;
    int32_t delay = 6;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    float weight_scale = 0.3f;
    // Pieces "t<i>" appended up to this vocabulary size (0: the 289 base pieces).
    int32_t vocab_size = 0;
};

constexpr int32_t kVoxtralRtBos = 1;
constexpr int32_t kVoxtralRtEos = 2;
constexpr int32_t kVoxtralRtPad = 32;

std::vector<std::string> voxtral_rt_fixture_vocab(int32_t vocab_size = 0);

FixtureSpec make_voxtral_rt_fixture(const VoxtralRtGeometry& g);

} // namespace orvel::test
