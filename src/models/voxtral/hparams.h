// Voxtral's hyper-parameters: the audio encoder, the projector, the decoder
// language model, the tokenizer copies and the log-mel front-end, read from
// the file's metadata and checked once, here.
#pragma once

#include <cstdint>
#include <string>

#include "orvel.h"

struct gguf_context;

namespace orvel::voxtral {

// Bounds on values that size tensors, graphs and host buffers.
constexpr int64_t kMaxLayers = 1024;
// The encoder graph holds 8192 nodes, about 30 per block.
constexpr int64_t kMaxEncoderLayers = 128;
constexpr int64_t kMaxWidth = 65536;
constexpr int64_t kMaxVocab = 1 << 24;
constexpr int64_t kMaxPositions = 1 << 24;
// Encoder frames per chunk after the stride-2 convolution: attention over
// the chunk is quadratic in it, and real models use 1500.
constexpr int64_t kMaxSourcePositions = 1 << 15;

struct VoxtralHParams {
    // encoder
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;
    std::string enc_activation;
    // projector
    int32_t downsample_factor = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
    // decoder
    int32_t n_layers = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    std::string hidden_act;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = false;
    int32_t vocab_size = 0;
    int32_t audio_token_id = 0;
    // copies from the loaded tokenizer
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t n_vocab = 0;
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
    bool center = false;
    std::string mel_norm;
    int32_t chunk_length = 0;
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0;
};

// How the runs cut audio: every chunk is chunk_samples samples (the last
// zero-padded), frames_per_chunk mel frames and tokens_per_chunk audio rows.
struct ChunkGeometry {
    int64_t chunk_samples = 0;
    int64_t frames_per_chunk = 0;
    int32_t tokens_per_chunk = 0;
};

// From the optional front-end keys, falling back on 30-second chunks; 64-bit
// throughout (chunk_length x sample_rate passes 2^31 for long chunks).
ChunkGeometry chunk_geometry(const VoxtralHParams& hp);

// 1 for a null context; the readers' status for a missing or mistyped key;
// 4 after a logged message for a value the model cannot run with; else 0.
orvel_status read_voxtral_hparams(const gguf_context* ctx, VoxtralHParams& hp);

} // namespace orvel::voxtral
