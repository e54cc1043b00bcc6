// Tiny Parakeet model files for tests: every key and tensor a model of the
// given head and geometry needs, with seeded random weights. Tests mutate the
// spec afterwards for the case they look at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_writer.h"

namespace orvel::test {

struct ParakeetGeometry {
    std::string head = "tdt"; // "tdt", "rnnt", "ctc"
    std::string variant;      // empty: no stt.variant key
    int32_t n_layers = 2;
    int32_t d_model = 16;
    int32_t n_heads = 2;
    int32_t d_ff = 32;
    int32_t conv_kernel = 5;
    int32_t subsampling_factor = 8;
    int32_t subsampling_channels = 4;
    int32_t num_mels = 16;
    bool use_bias = true;
    bool xscaling = true;
    std::string conv_norm = "batch_norm"; // or "layer_norm"
    std::string att_style = "regular";    // "chunked_limited", "chunked_limited_with_rc"
    int32_t att_left = -1;
    int32_t att_right = -1;
    int32_t conv_left = -1; // -1 with -1: no key written
    int32_t conv_right = -1;
    std::vector<int32_t> chunk_left, chunk_chunk, chunk_right; // written when non-empty
    bool write_streaming_keys = false;
    int32_t pre_encode_cache_size = 0, drop_extra_pre_encoded = 0, sampling_frames_first = 0;
    // transducer heads
    int32_t pred_hidden = 8;
    int32_t pred_layers = 1;
    int32_t vocab = 6; // token classes including the blank
    int32_t joint_hidden = 8;
    std::string joint_activation = "relu";
    std::vector<int32_t> durations = {0, 1, 2, 3};
    // CTC head: classes including the blank
    int32_t ctc_classes = 6;
    // language prompt (0: no prompt keys)
    int32_t num_prompts = 0;
    int32_t prompt_hidden = 8;
    std::vector<std::string> prompt_locales;
    std::vector<int32_t> prompt_indices;
    // weight types: matrices, pre-encoder and block convolutions, and the
    // block pointwise convolutions on their own (the CPU promotion case)
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    ggml_type pointwise_type = GGML_TYPE_F32;
    ggml_type head_type = GGML_TYPE_F32; // predictor, joint and CTC matrices
    float weight_scale = 0.3f;
};

// Frequency bins after the pre-encoder's three stride-2 stages.
int64_t parakeet_fixture_freq_out(int32_t num_mels, bool causal);

// Fills `f` (created as FixtureSpec("parakeet", variant)) with the keys and
// tensors of a model of geometry `g`.
void fill_parakeet_fixture(FixtureSpec& f, const ParakeetGeometry& g);
FixtureSpec make_parakeet_fixture(const ParakeetGeometry& g);

} // namespace orvel::test
