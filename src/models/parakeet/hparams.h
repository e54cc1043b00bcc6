// Parakeet's hyper-parameters: the record that describes one model's shape
// (encoder, attention-context mode, head, front-end, language prompt), read
// from the file's metadata and checked once, here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "frontend/mel.h"
#include "orvel.h"

struct gguf_context;

namespace orvel::parakeet {

enum HeadKind : int32_t { HEAD_TDT = 0, HEAD_RNNT = 1, HEAD_CTC = 2 };
enum AttContextStyle : int32_t { ATT_REGULAR = 0, ATT_CHUNKED_LIMITED = 1, ATT_CHUNKED_LIMITED_WITH_RC = 2 };
enum ConvNormType : int32_t { CONV_NORM_BATCH = 0, CONV_NORM_LAYER = 1 };

struct ParakeetHParams {
    int32_t head_kind = HEAD_TDT;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    bool xscaling = false;
    int32_t att_context_left = -1;
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
    std::vector<int32_t> att_chunk_left_choices;
    std::vector<int32_t> att_chunk_chunk_choices;
    std::vector<int32_t> att_chunk_right_choices;
    int32_t att_context_style = ATT_REGULAR;
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = CONV_NORM_BATCH;
    int32_t pre_encode_cache_size = 0;
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;
    int32_t pred_hidden = 0;
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_num_extra_outputs = 0;
    std::string joint_activation;
    std::vector<int32_t> tdt_durations;
    int32_t tdt_max_symbols = 10;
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
    int32_t ctc_n_classes = 0;
    bool prompt_enabled = false;
    int32_t num_prompts = 0;
    int32_t prompt_hidden = 0;
    std::string prompt_field;
    std::string prompt_activation;
    std::vector<std::string> prompt_locales;
    std::vector<int32_t> prompt_indices;
    int32_t prompt_auto_id = -1;

    ParakeetHParams() = default;
    ~ParakeetHParams() = default;
};

// Upper bounds of values that size tables, tensors or decoder arithmetic. A
// file beyond them is refused at load instead of reaching an allocation or
// ggml with a hostile size.
constexpr int32_t kMaxLayers = 1024;
constexpr int32_t kMaxWidth = 65536;       // d_model, d_ff, channels, hidden widths
constexpr int32_t kMaxConvKernel = 1023;
constexpr int32_t kMaxContext = 65536;     // attention contexts and chunk menus, encoder frames
constexpr int32_t kMaxVocab = 1 << 24;
constexpr int32_t kMaxExtraOutputs = 4096;
constexpr int32_t kMaxDuration = 65536;
constexpr int32_t kMaxSymbols = 65536;
constexpr int32_t kMaxMels = 4096;
constexpr int32_t kMaxFft = 1 << 16;
constexpr int32_t kMaxSampleRate = 1 << 20;
constexpr int32_t kMaxStreamingFrames = 1 << 20;
constexpr int32_t kMaxPrompts = 65536;

// 1 for a null context; 4 after one logged message for bad or hostile data.
orvel_status read_parakeet_hparams(const gguf_context* ctx, ParakeetHParams& hp);

// The front-end configuration the record describes.
MelConfig make_mel_config(const ParakeetHParams& hp);

// True when the attention mode lets the model stream; otherwise the value the
// file's capability key gave.
bool streaming_capability(const ParakeetHParams& hp, bool from_file);

constexpr const char* kDefaultVariant = "tdt-0.6b-v2";

} // namespace orvel::parakeet
