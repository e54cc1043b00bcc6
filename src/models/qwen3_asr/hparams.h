// Qwen3-ASR's hyper-parameters: the audio encoder, the Qwen3 decoder, the
// chat-prompt token ids and the log-mel front-end, read from the file's
// metadata and checked once, here.
#pragma once

#include <cstdint>
#include <string>

#include "orvel.h"

struct gguf_context;

namespace orvel::qwen3_asr {

// Bounds on values that size tensors and host buffers. A chunk is
// 2 * n_window mel frames; real models use tens of frames.
constexpr int64_t kMaxLayers = 1024;
// The encoder graph holds 8192 nodes, about 40 per block.
constexpr int64_t kMaxEncoderLayers = 128;
constexpr int64_t kMaxWidth = 65536;
constexpr int64_t kMaxVocab = 1 << 24;
constexpr int64_t kMaxWindow = 4096;
constexpr int64_t kMaxPositions = 1 << 24;

struct QwenAsrHParams {
    // encoder
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_downsample_hidden = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_max_source_positions = 0;
    int32_t enc_n_window = 0;
    int32_t enc_n_window_infer = 0;
    int32_t enc_conv_chunksize = 0;
    std::string enc_activation;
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
    int32_t dec_rope_mrope_section_t = 0;
    int32_t dec_rope_mrope_section_h = 0;
    int32_t dec_rope_mrope_section_w = 0;
    bool dec_rope_mrope_interleaved = true;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = true;
    int32_t dec_vocab_size = 0;
    // prompt token ids
    int32_t audio_token_id = 0;
    int32_t audio_start_token_id = 0;
    int32_t audio_end_token_id = 0;
    // copies from the loaded tokenizer
    int32_t eos_token_id = -1;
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
    std::string mel_norm;
    bool center = true;
    int32_t chunk_length = 0;
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0;
};

// 1 for a null context; the readers' status for a missing or mistyped key;
// 4 after a logged message for a value the model cannot run with; else 0.
orvel_status read_qwen3_asr_hparams(const gguf_context* ctx, QwenAsrHParams& hp);

} // namespace orvel::qwen3_asr
