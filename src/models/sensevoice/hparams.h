// SenseVoice hyper-parameters as the model file states them, and their
// validation before anything is sized from them.
#pragma once

#include <cstdint>
#include <string>

#include "orvel.h"

struct gguf_context;

namespace orvel::sensevoice {

constexpr const char* k_default_variant = "sensevoice-small";
constexpr int64_t k_max_audio_ms = 30000;

// Rows of enc.embed.weight: the prefix rows are chosen from these.
constexpr int32_t k_embed_rows = 16;

// One graph holds every block; ggml aborts when a graph outgrows its node
// capacity or the compute context its metadata, so the block count is bounded
// by what one graph of kEncoderGraphNodes nodes holds in the masked (larger)
// form.
constexpr int32_t kEncoderGraphNodes = 8192;
constexpr int32_t kMaxTotalBlocks = 120;

struct SenseVoiceHParams {
    int32_t n_blocks = 0;
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    int32_t d_input = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;
    int32_t sanm_shift = 0;
    std::string attention_type;
    bool normalize_before = true;
    int32_t lang_auto = 0;
    int32_t lang_zh = 0;
    int32_t lang_en = 0;
    int32_t lang_yue = 0;
    int32_t lang_ja = 0;
    int32_t lang_ko = 0;
    int32_t lang_nospeech = 0;
    int32_t withitn = 0;
    int32_t woitn = 0;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string fbank_style;
    float dither = 0.0f;
    bool upscale_samples = true;
    bool snip_edges = true;
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    int32_t vocab_size = 0; // the tokenizer's piece count, set by load
};

// Reads and validates the keys; 1 for a null context, 4 for a missing,
// ill-typed or invalid value (logged).
orvel_status read_sensevoice_hparams(const gguf_context* ctx, SenseVoiceHParams& hp);

} // namespace orvel::sensevoice
