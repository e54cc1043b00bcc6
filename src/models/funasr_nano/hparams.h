// Fun-ASR-Nano hyper-parameters as the model file states them, their
// validation before anything is sized from them, and the audio length the
// decoder context admits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frontend/kaldi_fbank.h"
#include "orvel.h"

struct gguf_context;

namespace orvel::funasr_nano {

constexpr const char* k_default_variant = "fun-asr-nano-2512";

// Rows of the chat prompt around the audio, and the tokens a run may write.
constexpr int32_t k_prompt_reserve = 48;
constexpr int32_t k_gen_reserve = 256;
// Stacked frames one audio position of the prompt stands for with the low
// frame rate.
constexpr int32_t k_frames_per_audio_token = 8;

// Node capacities of the four graphs. Each graph is built in a compute
// context of fixed size; ggml aborts when a graph outgrows its capacity or
// its context, so the block and layer counts are bounded by what fits.
constexpr size_t kEncoderNodes = 8192;
constexpr size_t kAdaptorNodes = 2048;
constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;

// The deepest stacks the graphs above hold (checked at load): a SAN-M block
// adds 46 nodes, an adaptor block 33, a decoder layer 53 to the step graph
// (52 to the prompt pass), each graph a few more of its own.
constexpr int64_t kMaxEncoderBlocks = 170; // n_blocks + tp_blocks
constexpr int64_t kMaxAdaptorBlocks = 48;
constexpr int64_t kMaxDecoderLayers = 150;

constexpr int64_t kMaxWidth = 65536;
constexpr int64_t kMaxVocab = 1 << 24;
constexpr int64_t kMaxPositions = 1 << 24;

struct FunAsrNanoHParams {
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
    int32_t adaptor_n_blocks = 0;
    int32_t encoder_dim = 0;
    int32_t llm_dim = 0;
    int32_t pre_ffn_dim = 0;
    int32_t block_ffn_dim = 0;
    int32_t adaptor_n_heads = 0;
    int32_t d_head = 0;
    float layer_norm_eps = 0.0f;
    std::string adaptor_activation;
    int32_t downsample_rate = 0;
    bool use_low_frame_rate = true;
    int32_t n_layers = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t dec_n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t vocab_size = 0;
    int32_t max_position_embeddings = 0;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    bool tie_word_embeddings = true;
    std::string dec_activation;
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
    bool apply_cmvn = false;
    // Filled by load from the tokenizer.
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t n_vocab_pieces = 0;
};

// Reads every key (the unused ones are still required), then validates; 1
// for a null context, 4 for a missing, ill-typed or invalid value (logged).
orvel_status read_funasr_nano_hparams(const gguf_context* ctx, FunAsrNanoHParams& hp);

// The front-end's parameters (no CMVN statistics: the file has none).
KaldiFbankParams frontend_params(const FunAsrNanoHParams& hp);

// The longest audio whose positions fit the decoder context beside the
// prompt and generation reserves; 0 when the context leaves none. Saturates
// at the int64 maximum.
int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams& hp);

// Stacked frames per prompt audio position: 8 with the low frame rate, else 1.
inline int32_t frames_per_audio_token(const FunAsrNanoHParams& hp) {
    return hp.use_low_frame_rate ? k_frames_per_audio_token : 1;
}

} // namespace orvel::funasr_nano
