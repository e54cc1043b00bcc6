// Voxtral Realtime's hyper-parameters: the causal audio encoder and its
// projector, the delay-conditioned decoder, and the log-mel front-end, read
// from the file's metadata and checked once, here.
#pragma once

#include <cstdint>
#include <string>

#include "orvel.h"

struct gguf_context;

namespace orvel::voxtral_realtime {

// Bounds on values that size tensors, host buffers and graphs.
constexpr int64_t kMaxWidth = 65536;
constexpr int64_t kMaxVocab = 1 << 24;
constexpr int64_t kMaxPositions = 1 << 24;
// The encoder graphs hold 8192 nodes (about 40 per block), the decoder step
// 8192 and the prefill 16384 (about 40 per layer).
constexpr int64_t kMaxEncoderLayers = 128;
constexpr int64_t kMaxDecoderLayers = 128;
// The delay sizes every clip's silence and prompt.
constexpr int64_t kMaxDelayTokens = 30;
// Audio tokens of silence before the first spoken one.
constexpr int32_t kLeftPadTokens = 32;

struct HParams {
    // encoder
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t enc_max_position_embeddings = 0;
    int32_t enc_sliding_window = 0;
    float enc_rope_theta = 0.0f;
    float enc_rms_norm_eps = 0.0f;
    std::string enc_hidden_act;
    // projector
    int32_t downsample_factor = 0;
    int32_t proj_input_dim = 0;
    int32_t audio_length_per_tok = 0;
    std::string proj_hidden_act;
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
    int32_t dec_sliding_window = 0;
    int32_t dec_max_position_embeddings = 0;
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0;
    // delay conditioning
    int32_t default_num_delay_tokens = 0;
    float time_embed_theta = 0.0f; // read, not used
    int32_t time_embed_dim = 0;
    int32_t ada_hidden = 0;
    int32_t streaming_pad_token_id = 32;
    // copies from the loaded tokenizer
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t replay_fill_id = -1; // never read from the file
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
    float global_log_mel_max = 1.5f;
    float dither = 0.0f; // read, not used
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";
    bool center = true;            // read, not used
    std::string mel_norm = "slaney"; // read, not used

    // Samples per audio token.
    int32_t samples_per_token() const { return audio_length_per_tok * hop_length; }
    // Embedder frames for n mel frames (n >= 2).
    static int32_t embed_frames(int32_t n_mel) { return n_mel >= 2 ? (n_mel - 2) / 2 + 1 : 0; }
    // Audio tokens for n mel frames.
    int32_t audio_tokens(int32_t n_mel) const {
        return downsample_factor > 0 ? embed_frames(n_mel) / downsample_factor : 0;
    }
    // The prompt: bos, then 32 + delay streaming pads.
    static int32_t prompt_len(int32_t delay) { return 1 + kLeftPadTokens + delay; }
};

// 1 for a null context; 4 after a logged message for a missing, mistyped or
// invalid value; else 0.
orvel_status read_hparams(const gguf_context* ctx, HParams& hp);

} // namespace orvel::voxtral_realtime
