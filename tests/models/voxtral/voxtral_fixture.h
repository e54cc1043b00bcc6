// Tiny Voxtral model files for tests: every key and tensor a model of the
// given geometry needs, a byte-level vocabulary holding the prompt's control
// pieces, and seeded random weights. Tests mutate the spec afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_writer.h"

namespace orvel::test {

struct VoxtralGeometry {
    std::string variant; // empty: no stt.variant key
    int32_t enc_layers = 2;
    int32_t d_model = 16;
    int32_t enc_heads = 2;
    int32_t ffn_dim = 32;
    int32_t num_mels = 16;
    // The real chunk: 3000 frames of hop 160 (30 s), 1500 encoder frames,
    // 375 audio rows.
    int32_t max_source_positions = 1500;
    int32_t downsample = 4;
    bool chunk_keys = true; // chunk_length, n_samples, nb_max_frames
    int32_t dec_layers = 1;
    int32_t hidden = 16;
    int32_t intermediate = 24;
    int32_t dec_heads = 2;
    int32_t dec_kv_heads = 1;
    int32_t head_dim = 8;
    int32_t max_positions = 4096;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    float weight_scale = 0.3f;
    // Pieces appended to the vocabulary (byte-level form, "Ġ" for a space),
    // and a merge table (none: the tokenizer cannot encode text).
    std::vector<std::string> extra_pieces;
    std::vector<std::string> merges;
};

// The vocabulary: 256 byte characters, then "<s>" (bos), "</s>" (eos),
// "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]" (the audio
// placeholder), then the extra pieces.
std::vector<std::string> voxtral_fixture_vocab(const std::vector<std::string>& extra = {});
int32_t voxtral_fixture_piece(const std::string& piece, const std::vector<std::string>& extra = {});

FixtureSpec make_voxtral_fixture(const VoxtralGeometry& g);

} // namespace orvel::test
