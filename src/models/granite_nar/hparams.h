// Granite Speech NAR's hyper-parameters: the conformer encoder with its two
// CTC heads, the window projector, the bidirectional text model and the
// log-mel front-end, read from the file's metadata and checked once, here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvel.h"

struct gguf_context;

namespace orvel::granite_nar {

// Bounds on values that size tensors, host buffers and graphs. The encoder
// graph holds 16384 nodes (about 60 per block), the projector's 4096 (about
// 50 per block), the text model's 16384 (about 40 per layer).
constexpr int64_t kMaxEncoderLayers = 128;
constexpr int64_t kMaxProjectorLayers = 64;
constexpr int64_t kMaxTextLayers = 256;
constexpr int64_t kMaxWidth = 65536;
// Products of two file values (feed-forward and convolution widths, the
// concatenated encoder features).
constexpr int64_t kMaxProduct = 1 << 20;
constexpr int64_t kMaxVocab = 1 << 24;
constexpr int64_t kMaxPositions = 1 << 24;
constexpr int64_t kMaxContext = 4096;

struct GraniteNarHParams {
    // encoder
    int32_t enc_n_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_input_dim = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_bpe_output_dim = 0;
    int32_t enc_bpe_pool_window = 0;
    int32_t enc_bpe_blank_id = 0;
    int32_t enc_self_cond_layer = 0;
    int32_t enc_feedforward_mult = 0;
    int32_t enc_conv_kernel_size = 0;
    int32_t enc_conv_expansion = 0;
    int32_t enc_max_pos_emb = 0;
    int32_t enc_context_size = 0;
    std::vector<int32_t> enc_layer_indices;
    // projector
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_mlp_ratio = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_dim = 0;
    int32_t prj_num_encoder_layers = 0;
    int32_t prj_block_size = 0;
    int32_t prj_downsample_rate = 0;
    int32_t prj_llm_dim = 0;
    float prj_layernorm_eps = 0.0f;
    bool prj_attn_bias = true;
    bool prj_mlp_bias = true;
    bool scale_projected_embeddings = true;
    // text model
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = true;
    int32_t dec_vocab_size = 0;
    float dec_embedding_multiplier = 0.0f;
    float dec_logits_scaling = 0.0f;
    float dec_attention_multiplier = 0.0f;
    float dec_residual_multiplier = 0.0f;
    int32_t bos_id = 0;
    int32_t eos_id = 0;
    int32_t pad_id = 0;
    // front-end
    std::string frontend_type;
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;
    // vocabulary of the character head
    std::vector<std::string> ctc_chars;
};

// The block a layer index names: k >= 1 block k - 1, 0 block 0, k < 0 block
// n_layers + k. Only meaningful for indices the reader let through.
int32_t capture_block(int32_t index, int32_t n_layers);

// 1 for a null context; 4 after an error-level message for a missing or
// ill-typed key or a value the graphs cannot run with; else 0.
orvel_status read_granite_nar_hparams(const gguf_context* ctx, GraniteNarHParams& hp);

} // namespace orvel::granite_nar
