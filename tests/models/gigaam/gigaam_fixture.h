// Tiny GigaAM model files for tests: every key and tensor a model of the
// given head and geometry needs, with seeded random weights (a Hann window
// and a non-negative filterbank for the front-end). Tests mutate the spec
// afterwards for the case they look at.
#pragma once

#include <cstdint>
#include <string>

#include "ggml.h"
#include "support/gguf_writer.h"

namespace orvel::test {

struct GigaamGeometry {
    std::string head = "rnnt"; // "rnnt" or "ctc"
    std::string variant;       // empty: no stt.variant key
    int32_t n_layers = 2;
    int32_t d_model = 16;
    int32_t n_heads = 2;
    int32_t d_ff = 32;
    int32_t conv_kernel = 5;
    int32_t subs_kernel = 5;
    int32_t num_mels = 16;
    int32_t n_fft = 400;
    int32_t win_length = 400;
    int32_t hop_length = 160;
    // RNN-T head
    int32_t pred_hidden = 8;
    int32_t pred_layers = 1;
    int32_t classes = 6; // joint classes (= predictor vocab) or CTC classes, blank last
    int32_t joint_hidden = 8;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    float weight_scale = 0.3f;
};

void fill_gigaam_fixture(FixtureSpec& f, const GigaamGeometry& g);
FixtureSpec make_gigaam_fixture(const GigaamGeometry& g);

} // namespace orvel::test
