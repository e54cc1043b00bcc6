// Tiny Canary model files for tests: every key and tensor a model of the given
// geometry needs, with seeded random weights. Tests mutate the spec afterwards
// for the case they look at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_writer.h"

namespace orvel::test {

struct CanaryGeometry {
    std::string variant; // empty: no stt.variant key
    int32_t enc_layers = 2;
    int32_t enc_d = 16;
    int32_t enc_heads = 2;
    int32_t enc_ff = 32;
    int32_t conv_kernel = 5;
    int32_t subsampling_factor = 8;
    int32_t subsampling_channels = 4;
    int32_t num_mels = 128;
    int32_t dec_layers = 2;
    int32_t dec_d = 16;
    int32_t dec_heads = 2;
    int32_t dec_ff = 32;
    int32_t max_position = 40;
    int32_t vocab = 24;
    std::string activation = "relu";
    bool proj = false;
    // weight types: matrices, convolutions, block pointwise convolutions alone
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    ggml_type pointwise_type = GGML_TYPE_F32;
    float weight_scale = 0.3f;
};

// Special ids written by the fixture.
constexpr int32_t kFixturePad = 0;
constexpr int32_t kFixtureSot = 1;
constexpr int32_t kFixtureEot = 2;
constexpr int32_t kFixtureTranscribe = 3;
constexpr int32_t kFixturePnc = 4;
constexpr int32_t kFixtureLangEn = 10;
constexpr int32_t kFixtureLangDe = 11;

void fill_canary_fixture(FixtureSpec& f, const CanaryGeometry& g);

// Pieces other fixtures of the same layers share: a norm's gain (near 1)
// and bias; the pre-encode and encoder-block tensors of the geometry.
void add_norm(FixtureSpec& f, const std::string& base, int64_t n);
void add_encoder_tensors(FixtureSpec& f, const CanaryGeometry& g);
FixtureSpec make_canary_fixture(const CanaryGeometry& g);

} // namespace orvel::test
