// Granite Speech's hyper-parameters: the block-attention conformer encoder,
// the Q-Former projector, the Granite decoder with its four multipliers, the
// audio geometry and the log-mel front-end, read from the file's metadata and
// checked once, here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvel.h"

struct gguf_context;

namespace orvel::granite {

// Bounds on values that size tensors, graphs and host buffers. The encoder
// graph holds 16384 nodes, the projector's 4096 and the decoder's step graph
// 8192 (about 64 a layer): the deepest stacks admitted here fit them (ggml
// aborts on a full graph). Real decoders have a few dozen layers.
constexpr int64_t kMaxEncoderLayers = 128;
constexpr int64_t kMaxProjectorLayers = 32;
constexpr int64_t kMaxDecoderLayers = 120;
constexpr int64_t kMaxWidth = 65536;
constexpr int64_t kMaxVocab = 1 << 24;
constexpr int64_t kMaxPositions = 1 << 24;
// The attention block length: the distance table holds C^2 entries and the
// mask C^2 per block. Real models use a few hundred frames.
constexpr int64_t kMaxContextSize = 1024;
// Entries of cat_hidden_layers, repeats included.
constexpr int64_t kMaxCatEntries = 1024;
// Encoder frames per projector window.
constexpr int64_t kMaxWindow = 4096;

struct GraniteHParams {
    std::string variant;
    // encoder
    int32_t enc_n_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_input_dim = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_feedforward_mult = 0;
    int32_t enc_conv_kernel_size = 0;
    int32_t enc_conv_expansion = 0;
    int32_t enc_max_pos_emb = 0;
    int32_t enc_context_size = 0;
    std::vector<int32_t> cat_hidden_layers;
    // projector
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_intermediate = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_hidden_size = 0;
    int32_t prj_cross_attn_frequency = 0;
    std::string prj_hidden_act;
    float prj_layer_norm_eps = 0.0f;
    int32_t prj_max_pos_emb = 0;
    std::string prj_position_embedding_type;
    // decoder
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
    bool dec_tie_word_embeddings = false;
    int32_t dec_vocab_size = 0;
    float embedding_multiplier = 0.0f;
    float logits_scaling = 0.0f;
    float attention_multiplier = 0.0f;
    float residual_multiplier = 0.0f;
    // audio
    int32_t audio_token_id = 0;
    int32_t downsample_rate = 0;
    int32_t window_size = 0;
    // copies from the loaded tokenizer
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t n_vocab_pieces = 0;
    // front-end
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    bool center = true;
    std::string mel_norm;
};

// Distinct cat_hidden_layers entries: the encoder captures a block once
// however often it is listed.
std::vector<int32_t> distinct_cat_layers(const std::vector<int32_t>& entries);

// Projector queries per window: window_size / downsample_rate.
int32_t queries_per_window(const GraniteHParams& hp);

// 1 for a null context; 4 after a logged message for a missing or mistyped
// key or a value the model cannot run with; else 0.
orvel_status read_granite_hparams(const gguf_context* ctx, GraniteHParams& hp);

} // namespace orvel::granite
