// Tiny Qwen3-ASR model files for tests: every key and tensor a model of the
// given geometry needs, a byte-level vocabulary holding the chat pieces, and
// seeded random weights. Tests mutate the spec afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_writer.h"

namespace orvel::test {

struct QwenAsrGeometry {
    std::string variant; // empty: no stt.variant key
    int32_t enc_layers = 2;
    int32_t d_model = 16;
    int32_t enc_heads = 2;
    int32_t ffn_dim = 32;
    int32_t num_mels = 16;
    int32_t downsample_hidden = 4;
    int32_t n_window = 10; // chunks of 20 frames, 3 rows each
    int32_t dec_layers = 1;
    int32_t hidden = 16; // also the encoder output width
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

// The vocabulary: 256 byte characters (byte 0x0A is "Ċ"), then these pieces.
// The eos id is that of "<|endoftext|>".
std::vector<std::string> qwen3_asr_fixture_vocab(const std::vector<std::string>& extra = {});
int32_t qwen3_asr_fixture_piece(const std::string& piece, const std::vector<std::string>& extra = {});

int32_t qwen3_asr_fixture_aftercnn(int32_t x);

FixtureSpec make_qwen3_asr_fixture(const QwenAsrGeometry& g);

} // namespace orvel::test
