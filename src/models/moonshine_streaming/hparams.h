// Moonshine Streaming's hyper-parameters: the record, its reader and the
// bounds every value that later sizes a tensor, a mask or a loop is held to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvel.h"

struct gguf_context;

namespace orvel::moonshine_streaming {

// Bounds on untrusted values. The layer count keeps the fixed graph
// capacities and compute contexts large enough; the frame length keeps
// 4 x frame_len x 1000 inside int32; a window wider than any position cap is
// meaningless and its sums would grow without bound.
constexpr int32_t kMaxLayers = 64;
constexpr int32_t kMaxWidth = 8192;
constexpr int32_t kMaxHeadDim = 1024;
constexpr int32_t kMaxFfn = 65536;
constexpr int32_t kMaxVocab = 1 << 21;
constexpr int32_t kMaxPositions = 65536;
constexpr int32_t kMaxHeadPadMultiple = 256;
constexpr int32_t kMaxFrameLen = 16000;
constexpr int32_t kMaxWindow = 4096;

struct MoonshineStreamingHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    float frame_ms = 0.0f;
    int32_t frame_len = 0;
    std::vector<int32_t> sliding_windows; // left, right per encoder layer
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = false;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.8f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::string frontend_type;
    int32_t sample_rate = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;
    bool lang_detect = false;
    bool translate = false;
    bool timestamps = false;
    bool streaming = true;
};

// 1 for a null context, 4 after a logged error, else 0.
orvel_status read_moonshine_streaming_hparams(const gguf_context* gguf, MoonshineStreamingHParams& hp);

// The longest audio a run accepts: the adapter has one position row per
// encoder frame, max_position_embeddings rows, and one frame covers
// 4 x frame_len samples; also never above max_position_embeddings x 250 ms.
int64_t moonshine_streaming_max_audio_ms(const MoonshineStreamingHParams& hp);

// Decoder dimensions rotated per head: floor(head_dim x factor), made even.
int32_t decoder_rotary_dims(const MoonshineStreamingHParams& hp);

// Tokens a single decode over T encoder frames may generate: 6.5 per second
// of the audio the frames cover plus 24, never beyond the position cap.
int32_t generation_budget(const MoonshineStreamingHParams& hp, int32_t T);

} // namespace orvel::moonshine_streaming
