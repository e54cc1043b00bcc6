// Tiny Canary-Qwen model files for tests: every key and tensor a model of the
// given geometry needs (the FastConformer pieces shared with the Canary
// fixture), a byte-level vocabulary holding the chat pieces with one merge so
// the tokenizer encodes, and seeded random weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_writer.h"

namespace orvel::test {

struct CanaryQwenGeometry {
    std::string variant; // empty: no stt.variant key
    int32_t enc_layers = 2;
    int32_t enc_d = 16;
    int32_t enc_heads = 2;
    int32_t enc_ff = 32;
    int32_t conv_kernel = 5;
    int32_t channels = 4;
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
    // Pieces appended to the vocabulary (a benchmark's real-sized one).
    std::vector<std::string> extra_pieces;
};

// The vocabulary: 256 byte characters (byte 0x0A is "Ċ"), then the chat
// pieces, "<|endoftext|>" (the eos), the audio locator and "us" (the merge).
std::vector<std::string> canary_qwen_fixture_vocab(const std::vector<std::string>& extra = {});
int32_t canary_qwen_fixture_piece(const std::string& piece);

FixtureSpec make_canary_qwen_fixture(const CanaryQwenGeometry& g);

} // namespace orvel::test
