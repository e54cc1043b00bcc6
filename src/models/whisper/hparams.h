// Whisper's hyper-parameters: the shape of the encoder and decoder, the
// special token ids, and the log-mel front-end settings, read from the file's
// metadata and checked once, here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvel.h"

struct gguf_context;

namespace orvel::whisper {

struct WhisperHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_target_positions = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t asr_task_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_dither = 0.0f;
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    float fe_f_max = 0.0f;
    std::string fe_pad_mode;
    bool fe_center = true;
    std::string fe_mel_norm;
    int32_t fe_chunk_length = 0;
    int32_t fe_n_samples = 0;
    int32_t fe_nb_max_frames = 0;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

// Bounds of the values that size caches, graphs and tables. The layer and
// context limits are those of the legacy file format; every fixed graph
// capacity is chosen to hold kMaxLayers layers.
constexpr int32_t kMaxLayers = 64;
constexpr int32_t kMaxContext = 4096; // encoder positions, decoder positions
constexpr int32_t kMaxWidth = 16384;  // d_model, ffn_dim
constexpr int32_t kMaxMels = 1024;
constexpr int32_t kMaxVocab = 1 << 20;
constexpr int32_t kMaxFft = 1 << 16;
constexpr int32_t kMaxSampleRate = 1 << 20;

// The window the decoding reads, with the defaults of a 30-second window.
constexpr int32_t kDefaultWindowFrames = 3000;
constexpr int32_t kDefaultWindowSamples = 480000;
int32_t window_frames(const WhisperHParams& hp);
int32_t window_samples(const WhisperHParams& hp);

// Optional keys whose core readers do not exist in the shape Whisper reads
// them: each returns 0, or 4 after "<tag>: KV <key> has wrong type...".
orvel_status read_optional_u32_kv(const gguf_context* ctx, const char* key, const char* tag, int32_t& dst);
orvel_status read_optional_i32_array_kv(const gguf_context* ctx, const char* key, const char* tag,
                                        std::vector<int32_t>& dst);
orvel_status read_optional_f32_kv(const gguf_context* ctx, const char* key, const char* tag, float def, float& dst);

// 1 for a null context; 4 after one logged message for missing, mistyped,
// unsupported or out-of-range data.
orvel_status read_whisper_hparams(const gguf_context* ctx, WhisperHParams& hp);

} // namespace orvel::whisper
