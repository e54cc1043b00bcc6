// Tiny Granite Speech model files for tests: every key and tensor a model of
// the given geometry needs, a byte-level vocabulary holding the chat pieces,
// and seeded random weights. Tests mutate the spec afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_writer.h"

namespace orvel::test {

struct GraniteGeometry {
    std::string variant; // empty: no stt.variant key
    int32_t enc_layers = 2;
    int32_t enc_hidden = 16;
    int32_t enc_heads = 2;
    int32_t enc_head_dim = 8;
    int32_t num_mels = 8; // input_dim = 2 * num_mels
    int32_t ctc_vocab = 12;
    int32_t ff_mult = 2;
    int32_t conv_kernel = 3;
    int32_t conv_expansion = 2;
    int32_t max_pos_emb = 6;
    int32_t context_size = 4;
    std::vector<int32_t> cat_layers; // empty: no key
    int32_t prj_layers = 1;
    int32_t prj_hidden = 12;
    int32_t prj_intermediate = 20;
    int32_t prj_heads = 2;
    int32_t window_size = 6;
    int32_t downsample_rate = 2;
    int32_t dec_layers = 1;
    int32_t dec_hidden = 16;
    int32_t dec_intermediate = 24;
    int32_t dec_heads = 4;
    int32_t dec_kv_heads = 2;
    int32_t dec_head_dim = 4;
    int32_t max_positions = 4096;
    bool tied = true;
    float embedding_multiplier = 1.5f;
    float logits_scaling = 2.0f;
    float attention_multiplier = 0.3f;
    float residual_multiplier = 0.7f;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    float weight_scale = 0.3f;
    // Pieces appended to the vocabulary (byte-level form, "Ġ" for a space),
    // and a merge table (none: the tokenizer cannot encode text).
    std::vector<std::string> extra_pieces;
    std::vector<std::string> merges;
};

// The vocabulary: 256 byte characters, the chat pieces, then `extra`. The eos
// id is that of "<|end_of_text|>".
std::vector<std::string> granite_fixture_vocab(const std::vector<std::string>& extra = {});
int32_t granite_fixture_piece(const std::string& piece, const std::vector<std::string>& extra = {});

FixtureSpec make_granite_fixture(const GraniteGeometry& g);

} // namespace orvel::test
