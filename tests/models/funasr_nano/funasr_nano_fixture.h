// Tiny Fun-ASR-Nano model files for tests: every key and tensor a model of
// the given geometry needs, a byte-level vocabulary holding the chat pieces,
// and seeded random weights. Tests mutate the spec afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_writer.h"

namespace orvel::test {

struct FunAsrNanoGeometry {
    std::string variant; // empty: no stt.variant key
    int32_t n_blocks = 2;
    int32_t tp_blocks = 1;
    int32_t d_model = 16;
    int32_t n_heads = 2;
    int32_t d_ff = 24;
    int32_t kernel = 5;
    int32_t num_mels = 8;
    int32_t lfr_m = 7;
    int32_t lfr_n = 6;
    int32_t adaptor_blocks = 2;
    int32_t pre_ffn_dim = 20;
    int32_t block_ffn_dim = 24;
    int32_t adaptor_heads = 2;
    float adaptor_eps = 1e-5f;
    int32_t dec_layers = 2;
    int32_t hidden = 16; // also llm_dim
    int32_t intermediate = 24;
    int32_t dec_heads = 4;
    int32_t dec_kv_heads = 2;
    int32_t head_dim = 8;
    int32_t max_positions = 4096;
    float rope_theta = 10000.0f;
    bool low_frame_rate = true;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type fsmn_type = GGML_TYPE_F32;
    ggml_type embd_type = GGML_TYPE_F32;
    float weight_scale = 0.3f;
    // Pieces appended to the vocabulary (byte-level form, "Ġ" for a space),
    // and a merge table (none: the tokenizer cannot encode text).
    std::vector<std::string> extra_pieces;
    std::vector<std::string> merges;
};

// The vocabulary: 256 byte characters (byte 0x0A is "Ċ"), then the chat
// pieces, then the extra ones. The eos id is that of "<|im_end|>".
std::vector<std::string> funasr_nano_fixture_vocab(const std::vector<std::string>& extra = {});
int32_t funasr_nano_fixture_piece(const std::string& piece, const std::vector<std::string>& extra = {});

FixtureSpec make_funasr_nano_fixture(const FunAsrNanoGeometry& g);

} // namespace orvel::test
