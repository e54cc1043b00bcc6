// Tiny Granite Speech NAR model files for tests: every key and tensor a model
// of the given geometry needs, a byte-level vocabulary, and seeded random
// weights. Tests mutate the spec afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_writer.h"

namespace orvel::test {

struct GraniteNarGeometry {
    int32_t enc_layers = 2;
    int32_t enc_hidden = 16;
    int32_t enc_heads = 2;
    int32_t enc_head_dim = 8;
    int32_t num_mels = 8; // input_dim = 2 * num_mels
    int32_t char_classes = 6;
    int32_t bpe_classes = 12;
    int32_t pool_window = 2;
    int32_t blank_id = 0;
    bool write_blank_id = true;
    int32_t ff_mult = 2;
    int32_t kernel = 3;
    int32_t conv_expansion = 2;
    int32_t max_pos_emb = 8;
    int32_t context = 5;
    std::vector<int32_t> layer_indices; // empty: no key (the last block)
    int32_t prj_layers = 1;
    int32_t prj_hidden = 16;
    int32_t prj_mlp_ratio = 2;
    int32_t prj_heads = 2;
    int32_t block_size = 4;
    int32_t downsample = 2;
    int32_t dec_layers = 1;
    int32_t dec_hidden = 16;
    int32_t intermediate = 24;
    int32_t dec_heads = 2;
    int32_t dec_kv_heads = 1;
    int32_t dec_head_dim = 8;
    int32_t max_positions = 4096;
    float embedding_multiplier = 2.0f;
    float logits_scaling = 1.5f;
    float attention_multiplier = 0.3f;
    float residual_multiplier = 0.8f;
    // Matrices take this type where their rows hold whole blocks of it, F32
    // elsewhere; convolution kernels take conv_type.
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    float weight_scale = 0.3f;
    // Pieces "t<i>" appended to the vocabulary, for text models of a real
    // model's vocabulary size.
    int32_t extra_pieces = 0;
};

// 256 byte characters, then "<|end_of_text|>" (the eos), "<|pad|>" and
// `extra` pieces "t<i>".
std::vector<std::string> granite_nar_fixture_vocab(int32_t extra = 0);
int32_t granite_nar_fixture_eos();

FixtureSpec make_granite_nar_fixture(const GraniteNarGeometry& g);

} // namespace orvel::test
