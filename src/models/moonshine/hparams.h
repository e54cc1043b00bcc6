// Moonshine's hyper-parameters: the record, its reader and the bounds every
// value that later sizes a tensor or a loop is held to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/kv.h"
#include "orvel.h"

struct gguf_context;

namespace orvel::moonshine {

// Bounds on untrusted values. The layer count keeps the fixed graph
// capacities (8192 nodes per encoder or decoder graph) and the fixed compute
// contexts large enough; the position cap keeps the power-of-two search of the
// step graphs inside int32.
constexpr int32_t kMaxLayers = 64;
constexpr int32_t kMaxWidth = 8192;
constexpr int32_t kMaxFfn = 65536;
constexpr int32_t kMaxVocab = 1 << 21;
// The offline decode runs up to this many steps when no end of stream comes,
// and nothing in the file (the positions are rotary) backs the count: real
// models hold a few hundred, and a thousand steps of a real-size decoder
// take seconds, not minutes.
constexpr int32_t kMaxPositions = 1024;
constexpr int32_t kMaxHeadPadMultiple = 256;
constexpr int32_t kMaxStemKernel = 4096;
constexpr int32_t kMaxStemStride = 4096;

struct MoonshineHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::vector<int32_t> conv_channels;
    std::vector<int32_t> conv_kernel_sizes;
    std::vector<int32_t> conv_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string frontend_type;
    int32_t sample_rate = 0;
    bool lang_detect = false;
    bool translate = false;
    bool timestamps = false;
};

// 1 for a null context, 4 after a logged error, else 0.
orvel_status read_moonshine_hparams(const gguf_context* gguf, MoonshineHParams& hp);

// The readers of both Moonshine families, `tag` leading every message. The
// optional ones give the default when the key is absent and 4 after
// "<tag>: KV <key> has wrong type" for a value of another type; an array is
// a u32 or i32 one copied as 32-bit integers.
struct KvReader {
    const gguf_context* g;
    const char* tag;

    orvel_status u32(const char* key, int32_t& out) const;
    orvel_status str(const char* key, std::string& out) const;
    orvel_status opt_bool(const char* key, bool def, bool& out) const;
    orvel_status opt_u32(const char* key, int32_t def, int32_t& out) const;
    orvel_status opt_f32(const char* key, float def, float& out) const;
    orvel_status u32_array(const char* key, std::vector<int32_t>& out) const;
};

// The front-end and capability keys both families read last.
template <class HParams> orvel_status read_frontend_kvs(const KvReader& r, HParams& hp) {
    ORVEL_TRY(r.str("stt.frontend.type", hp.frontend_type));
    ORVEL_TRY(r.u32("stt.frontend.sample_rate", hp.sample_rate));
    ORVEL_TRY(r.opt_bool("stt.capability.lang_detect", false, hp.lang_detect));
    ORVEL_TRY(r.opt_bool("stt.capability.translate", false, hp.translate));
    return r.opt_bool("stt.capability.timestamps", false, hp.timestamps);
}

// The rotary factor in (0, 1], a raw 16 kHz front end.
template <class HParams> orvel_status check_rotary_and_frontend(const char* tag, const HParams& hp) {
    // Written so that NaN passes, as the message's range test does; NaN is
    // refused with the bounds.
    if (hp.partial_rotary_factor <= 0.0f || hp.partial_rotary_factor > 1.0f)
        return load_fail("%s: invalid partial_rotary_factor=%g (expected (0, 1])", tag,
                         static_cast<double>(hp.partial_rotary_factor));
    if (hp.frontend_type != "raw")
        return load_fail("%s: unsupported frontend type \"%s\" (only \"raw\")", tag, hp.frontend_type.c_str());
    if (hp.sample_rate != 16000) return load_fail("%s: unsupported sample_rate=%d (only 16000 Hz)", tag, hp.sample_rate);
    return ORVEL_STATUS_OK;
}

template <class HParams> orvel_status check_special_tokens(const char* tag, const HParams& hp) {
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
        return load_fail("%s: special token IDs must be set", tag);
    return ORVEL_STATUS_OK;
}

int64_t moonshine_max_audio_ms(const MoonshineHParams& hp);

// Dimensions of each head that are rotated: floor(h * factor), made even.
int32_t rotary_dims(int32_t head_dim, float factor);
// The head size attention runs at: h rounded up to the padding multiple.
int32_t padded_head_dim(int32_t head_dim, int32_t multiple);

} // namespace orvel::moonshine
