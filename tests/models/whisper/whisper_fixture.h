// Tiny Whisper model files for tests: every key and tensor a model of the
// given geometry needs, with seeded random weights, and a vocabulary with the
// real id layout (51865 multilingual, 51864 English-only ids) so that the
// special ids mean what they do in a published model.
#pragma once

#include <cstdint>
#include <string>

#include "ggml.h"
#include "support/gguf_writer.h"

namespace orvel::test {

struct WhisperGeometry {
    bool multilingual = true;
    int32_t enc_layers = 2;
    int32_t dec_layers = 2;
    int32_t d_model = 16;
    int32_t n_heads = 2;
    int32_t ffn_dim = 32;
    int32_t num_mels = 80;
    int32_t max_source_positions = 1500;
    int32_t max_target_positions = 64;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    float weight_scale = 0.3f;
};

// Ids of the two layouts.
struct WhisperIds {
    int32_t vocab, eot, sot, translate, transcribe, prev_sot, no_speech, no_timestamps, ts_begin;
    int32_t first_language; // "<|en|>"
};
WhisperIds whisper_ids(bool multilingual);

void fill_whisper_fixture(FixtureSpec& f, const WhisperGeometry& g);
FixtureSpec make_whisper_fixture(const WhisperGeometry& g);

} // namespace orvel::test
