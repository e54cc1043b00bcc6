// Canary's hyper-parameters: encoder and decoder geometry, the special-token
// table, the language tables and translation pairs, and the front-end, read
// from the file's metadata and checked once, here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/mel.h"
#include "orvel.h"

struct gguf_context;

namespace orvel::canary {

// The geometry and front-end of a conformer encoder with a transformer
// decoder: what the shared graph builders, caches and runs read. Canary and
// Cohere ASR fill it from keys of their own (Cohere's decoder hidden_size,
// inner_size and max_seq_len are dec_d_model, dec_d_ff and max_position).
struct EncDecHParams {
    // encoder
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0; // longest encoder sequence; 0 means no limit
    bool enc_use_bias = false;
    // decoder
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_d_ff = 0;
    int32_t max_position = 0;
    int32_t vocab_size = 0;
    std::string activation;
    bool encoder_decoder_proj = false;
    // The prompt graph's logits become log-probabilities when it does not
    // take the argmax.
    bool head_log_softmax = true;
    int32_t bos = -1;
    int32_t eos = -1;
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
    std::string pad_mode = "reflect";
};

struct CanaryHParams : EncDecHParams {
    bool pre_ln = true;
    bool learn_positional_encodings = false;
    bool single_sp = false;
    std::string prompt_format;
    // special tokens, -1 when absent
    int32_t startoftranscript = -1;
    int32_t startofcontext = -1;
    int32_t endoftext = -1;
    int32_t pad = -1;
    int32_t nospeech = -1;
    int32_t pnc = -1;
    int32_t nopnc = -1;
    int32_t itn = -1;
    int32_t noitn = -1;
    int32_t timestamp = -1;
    int32_t notimestamp = -1;
    int32_t diarize = -1;
    int32_t nodiarize = -1;
    int32_t spkchange = -1;
    int32_t audioseparator = -1;
    int32_t transcribe = -1;
    int32_t translate = -1;
    // languages that have a token, and that token
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_ids;
    std::vector<std::string> translation_pairs; // "src>tgt"; empty allows every pair
};

// Upper bounds of values that size tables, tensors or cache arithmetic; a
// file beyond them is refused at load.
constexpr int32_t kMaxLayers = 1024;
constexpr int32_t kMaxWidth = 65536;     // d_model, d_ff, channels
constexpr int32_t kMaxConvKernel = 1023;
constexpr int32_t kMaxSubsampling = 1024;
constexpr int32_t kMaxPositions = 1 << 20; // decoder positions, encoder sequence
constexpr int32_t kMaxVocab = 1 << 24;

// The front-end keys every conformer encoder-decoder family reads the same way.
struct FrontendKeys {
    std::string type;
    int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize;
    float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
    std::string pad_mode = "reflect";
};
// Reads the "stt.frontend." keys in their order; 4 with the reader's message.
orvel_status read_frontend_keys(const gguf_context* ctx, const char* tag, FrontendKeys& out);
// Copies the front-end keys into the record.
void set_frontend(EncDecHParams& hp, const FrontendKeys& fk);

// 1 for a null context; 4 after one logged message for bad or hostile data.
orvel_status read_canary_hparams(const gguf_context* ctx, CanaryHParams& hp);

// Longest input in milliseconds the encoder's position limit allows; 0 when
// a factor is not positive.
int64_t canary_max_audio_ms(const EncDecHParams& hp);

// The front-end configuration the record describes (no file overrides).
MelConfig make_mel_config(const EncDecHParams& hp);

constexpr const char* kDefaultVariant = "canary";

} // namespace orvel::canary
