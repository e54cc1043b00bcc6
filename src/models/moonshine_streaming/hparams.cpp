/*
 * Loads the model's settings from GGUF metadata into one record and refuses, before a graph is
 * built, those the builders cannot run. The reader fills the record key by key, some defaults
 * coming from fields read earlier, then runs two checks in a fixed order: agreement between fields
 * first, numeric ranges second. The range pass relies on the first having shown that the counts
 * are positive. The remaining functions derive an audio limit, the rotated head width and a token
 * budget from the record, and handle unset fields themselves.
 */
#include "models/moonshine_streaming/hparams.h"

#include <cmath>
#include <cstdio>

#include "core/kv.h"
#include "models/moonshine/hparams.h"
#include "gguf.h"

namespace orvel::moonshine_streaming {

namespace {

constexpr const char* kTag = "moonshine_streaming";

// Runs before any upper limit has been applied, so the fields may still hold very large values
// here. The first rule that fails ends the load with its own message.
orvel_status validate(const MoonshineStreamingHParams& hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 || hp.enc_ffn_dim <= 0)
        return load_fail("moonshine_streaming: encoder hparams must be positive");
    // 64 bits: the 32-bit product of two large counts wraps below d_model.
    if (static_cast<int64_t>(hp.enc_d_model) < static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim)
        return load_fail("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                         hp.enc_n_heads, hp.enc_head_dim);
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_head_dim <= 0 ||
        hp.dec_ffn_dim <= 0 || hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
        return load_fail("moonshine_streaming: decoder hparams must be positive");
    // The decoder needs equality where the encoder accepts a narrower attention: 8 heads of 40
    // give 320, which fits an encoder width of 320 or more but only a decoder width of exactly
    // 320.
    if (static_cast<int64_t>(hp.dec_d_model) != static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim)
        return load_fail("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                         hp.dec_n_heads, hp.dec_head_dim);
    // The encoder graph has GELU written into its blocks and never consults this string, so
    // another activation would run without an error and give wrong output. The match is exact,
    // including case.
    if (hp.enc_activation != "gelu")
        return load_fail("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                         hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return load_fail("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                         hp.dec_activation.c_str());
    if (hp.tie_word_embeddings)
        return load_fail(
            "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
            "proj_out.weight)");
    // The encoder blocks multiply by the q, k, v and output weights with no bias term, so biases
    // in a file would be dropped silently.
    if (hp.attention_bias) return load_fail("moonshine_streaming: attention_bias=true is not supported");
    ORVEL_TRY(moonshine::check_rotary_and_frontend(kTag, hp));
    if (hp.frame_len < 1) return load_fail("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
    // The list is flat: layer i has its left width at 2i and its right at 2i + 1, so 6 layers need
    // 12 entries. With a shorter list upload_window_inputs would stop early and leave the later
    // layers' inputs unfilled.
    if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
        return load_fail("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                         hp.sliding_windows.size(), hp.enc_n_layers);
    // An absent key defaults to the encoder width, so this fails only when the file states a
    // different number.
    if (hp.encoder_hidden_size != hp.enc_d_model)
        return load_fail("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                         hp.encoder_hidden_size, hp.enc_d_model);
    return moonshine::check_special_tokens(kTag, hp);
}

// Everything that sizes a tensor, a mask or a loop, or reaches a ggml
// assert, bounded once here.
orvel_status check_bounds(const MoonshineStreamingHParams& hp) {
    // Head counts have no row below because validate already ties them to the widths: with
    // head_dim at least 1, n_heads cannot exceed d_model, which is capped here. The decoder's
    // head_dim is held the same way.
    const std::string p = "stt.moonshine_streaming.";
    const struct {
        std::string key;
        int64_t value, lo, hi;
    } ranges[] = {
        {p + "encoder.n_layers", hp.enc_n_layers, 1, kMaxLayers},
        {p + "encoder.d_model", hp.enc_d_model, 1, kMaxWidth},
        {p + "encoder.head_dim", hp.enc_head_dim, 1, kMaxHeadDim},
        {p + "encoder.ffn_dim", hp.enc_ffn_dim, 1, kMaxFfn},
        {p + "encoder.frame_len", hp.frame_len, 1, kMaxFrameLen},
        {p + "decoder.n_layers", hp.dec_n_layers, 1, kMaxLayers},
        {p + "decoder.d_model", hp.dec_d_model, 1, kMaxWidth},
        {p + "decoder.ffn_dim", hp.dec_ffn_dim, 1, kMaxFfn},
        {p + "decoder.vocab_size", hp.vocab_size, 1, kMaxVocab},
        {p + "decoder.max_position_embeddings", hp.max_position_embeddings, 1, kMaxPositions},
        {p + "pad_head_dim_to_multiple_of", hp.pad_head_dim_to_multiple_of, 0, kMaxHeadPadMultiple},
        {p + "eos_token_id", hp.eos_token_id, 0, hp.vocab_size - 1},
        {p + "decoder_start_token_id", hp.decoder_start_token_id, 0, hp.vocab_size - 1},
    };
    // The token id rows use vocab_size - 1 as their upper limit, which is a usable range only
    // because validate has required vocab_size to be positive.
    for (const auto& r : ranges)
        ORVEL_TRY(check_kv_range(kTag, r.key.c_str(), r.value, r.lo, r.hi));
    // A window below 1 leaves rows with no admitted key: soft-max makes them
    // NaN, flash attention zeros.
    for (size_t i = 0; i < hp.sliding_windows.size(); ++i) {
        // The longest key takes 24 + 24 characters, up to 20 digits, a bracket and the terminator,
        // 70 bytes in all.
        char key[96];
        std::snprintf(key, sizeof key, "%sencoder.sliding_windows[%zu]", p.c_str(), i);
        // Both limits are exclusive, so 1 and 1 leave a frame only itself. Left 16 and right 4
        // give frame 20 the keys 5 to 23: 15 back, itself and 3 ahead.
        ORVEL_TRY(check_kv_range(kTag, key, hp.sliding_windows[i], 1, kMaxWindow));
    }
    ORVEL_TRY(check_kv_range_f(kTag, (p + "partial_rotary_factor").c_str(), hp.partial_rotary_factor, 1e-30, 1.0));
    ORVEL_TRY(check_kv_range_f(kTag, (p + "rope_theta").c_str(), hp.rope_theta, 1e-30, 3.4e38));
    // An epsilon of 0 turns a frame of digital silence into NaN.
    ORVEL_TRY(check_kv_range_f(kTag, (p + "cmvn_eps").c_str(), hp.cmvn_eps, 1e-30, 3.4e38));
    // The CPU rope never finishes with nothing to rotate.
    const int32_t r = decoder_rotary_dims(hp);
    // A positive factor can still rotate nothing: 32 dimensions at 0.05 give 1.6, floored to 1 and
    // then made even, which is 0.
    if (r < 2)
        return load_fail(
            "moonshine_streaming: %spartial_rotary_factor = %g rotates %d of the decoder's %d head dimensions (at "
            "least 2 needed)",
            p.c_str(), static_cast<double>(hp.partial_rotary_factor), r, hp.dec_head_dim);
    // Without a projection the adapter hands encoder rows to the decoder as
    // they are; every run would fail on the width.
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model)
        return load_fail("moonshine_streaming: encoder d_model (%d) != decoder d_model (%d) but adapter_has_proj=false",
                         hp.enc_d_model, hp.dec_d_model);
    return ORVEL_STATUS_OK;
}

} // namespace

// Fields are written in place as they are read, so after a failure the record is partly filled and
// must not be used.
orvel_status read_moonshine_streaming_hparams(const gguf_context* g, MoonshineStreamingHParams& hp) {
    if (g == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const moonshine::KvReader r{g, kTag};
    const std::string p = "stt.moonshine_streaming.";
    // Returns a temporary string, so the c_str() pointers taken below last only until the end of
    // their own call expression.
    auto k = [&](const char* rest) { return p + rest; };
    ORVEL_TRY(r.u32(k("encoder.n_layers").c_str(), hp.enc_n_layers));
    ORVEL_TRY(r.u32(k("encoder.d_model").c_str(), hp.enc_d_model));
    ORVEL_TRY(r.u32(k("encoder.n_heads").c_str(), hp.enc_n_heads));
    // The default is the head count just read, so this must stay after that read.
    ORVEL_TRY(r.opt_u32(k("encoder.n_kv_heads").c_str(), hp.enc_n_heads, hp.enc_n_kv_heads));
    ORVEL_TRY(r.u32(k("encoder.head_dim").c_str(), hp.enc_head_dim));
    ORVEL_TRY(r.u32(k("encoder.ffn_dim").c_str(), hp.enc_ffn_dim));
    ORVEL_TRY(r.str(k("encoder.activation").c_str(), hp.enc_activation));
    ORVEL_TRY(read_required_f32_kv(g, k("encoder.frame_ms").c_str(), kTag, hp.frame_ms));
    ORVEL_TRY(r.u32(k("encoder.frame_len").c_str(), hp.frame_len));
    ORVEL_TRY(r.u32_array(k("encoder.sliding_windows").c_str(), hp.sliding_windows));
    ORVEL_TRY(r.u32(k("decoder.n_layers").c_str(), hp.dec_n_layers));
    ORVEL_TRY(r.u32(k("decoder.d_model").c_str(), hp.dec_d_model));
    ORVEL_TRY(r.u32(k("decoder.n_heads").c_str(), hp.dec_n_heads));
    ORVEL_TRY(r.opt_u32(k("decoder.n_kv_heads").c_str(), hp.dec_n_heads, hp.dec_n_kv_heads));
    ORVEL_TRY(r.u32(k("decoder.head_dim").c_str(), hp.dec_head_dim));
    ORVEL_TRY(r.u32(k("decoder.ffn_dim").c_str(), hp.dec_ffn_dim));
    ORVEL_TRY(r.str(k("decoder.activation").c_str(), hp.dec_activation));
    ORVEL_TRY(r.u32(k("decoder.vocab_size").c_str(), hp.vocab_size));
    ORVEL_TRY(r.u32(k("decoder.max_position_embeddings").c_str(), hp.max_position_embeddings));
    ORVEL_TRY(r.opt_bool(k("decoder.tie_word_embeddings").c_str(), false, hp.tie_word_embeddings));
    ORVEL_TRY(r.u32(k("bos_token_id").c_str(), hp.bos_token_id));
    ORVEL_TRY(r.u32(k("eos_token_id").c_str(), hp.eos_token_id));
    ORVEL_TRY(r.u32(k("pad_token_id").c_str(), hp.pad_token_id));
    ORVEL_TRY(r.u32(k("decoder_start_token_id").c_str(), hp.decoder_start_token_id));
    ORVEL_TRY(r.opt_f32(k("partial_rotary_factor").c_str(), 0.8f, hp.partial_rotary_factor));
    ORVEL_TRY(r.opt_f32(k("rope_theta").c_str(), 10000.0f, hp.rope_theta));
    ORVEL_TRY(r.opt_bool(k("attention_bias").c_str(), false, hp.attention_bias));
    ORVEL_TRY(r.opt_u32(k("pad_head_dim_to_multiple_of").c_str(), 0, hp.pad_head_dim_to_multiple_of));
    ORVEL_TRY(r.opt_f32(k("cmvn_eps").c_str(), 1e-6f, hp.cmvn_eps));
    ORVEL_TRY(r.opt_u32(k("encoder_hidden_size").c_str(), hp.enc_d_model, hp.encoder_hidden_size));
    ORVEL_TRY(r.opt_bool(k("adapter_has_proj").c_str(), false, hp.adapter_has_proj));
    ORVEL_TRY(moonshine::read_frontend_kvs(r, hp));
    ORVEL_TRY(r.opt_bool("stt.capability.streaming", true, hp.streaming));
    ORVEL_TRY(validate(hp));
    return check_bounds(hp);
}

// Takes the smaller of two limits in milliseconds. An encoder row spans four frames, one halving
// per stride-2 convolution. With 4096 positions and frame_len 80, the rows give 4096 * 320 / 16 =
// 81920 against a cap of 1024000; the two meet at frame_len 1000.
int64_t moonshine_streaming_max_audio_ms(const MoonshineStreamingHParams& hp) {
    if (hp.max_position_embeddings < 1) return 0;
    const int64_t q = hp.max_position_embeddings;
    const int64_t by_cap = q * 250;
    if (hp.frame_len < 1) return by_cap;
    const int64_t by_rows = q * 4 * hp.frame_len / 16;
    return by_rows < by_cap ? by_rows : by_cap;
}

int32_t decoder_rotary_dims(const MoonshineStreamingHParams& hp) {
    // Written as a negated comparison so that NaN also returns 0.
    if (!(hp.partial_rotary_factor > 0.0f) || hp.dec_head_dim < 1) return 0;
    // The product is floored and compared as a double, so a factor above 1 is clamped to the head
    // width before the integer cast.
    const double r = std::floor(static_cast<double>(hp.dec_head_dim) * static_cast<double>(hp.partial_rotary_factor));
    const int32_t n = r > hp.dec_head_dim ? hp.dec_head_dim : static_cast<int32_t>(r);
    // Rotation works on pairs, so an odd count loses one: 34 * 0.8 = 27.2 becomes 27, then 26.
    return n - (n % 2);
}

// Turns encoder rows back into samples and allows 13 tokens per 32000 of them, plus 24. For T =
// 500 and frame_len 80 that is 160000 samples, 65 + 24 = 89 tokens.
int32_t generation_budget(const MoonshineStreamingHParams& hp, int32_t T) {
    const int64_t q = hp.max_position_embeddings;
    if (hp.frame_len < 1) return static_cast<int32_t>(q);
    // 64 bits: T x 4 x frame_len x 13 passes INT32_MAX for long inputs.
    int64_t b = static_cast<int64_t>(T) * 4 * hp.frame_len * 13 / 32000 + 24;
    // A negative T can push the sum below 1, which selects the full position limit. When q is
    // positive the result never exceeds it, so the narrowing cast below fits.
    if (b < 1 || (q >= 1 && b >= q)) b = q;
    return static_cast<int32_t>(b);
}

} // namespace orvel::moonshine_streaming
