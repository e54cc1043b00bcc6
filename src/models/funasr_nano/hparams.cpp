/*
 * Turns a model file's GGUF metadata into checked hyper-parameters, then derives the front-end
 * settings and the longest audio that fits the decoder context. Reading fills the caller's struct
 * in place and stops at the first key that fails, so a failed read can leave it half filled. Only
 * a complete struct goes on to the checks: first how the fields relate, then how large they may
 * be, then what the front-end itself accepts. The later steps count on the earlier ones, for
 * instance on a stacked width that has already been matched to its factors.
 */
#include "models/funasr_nano/hparams.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/kv.h"
#include "frontend/kaldi_fbank.h"
#include "gguf.h"

namespace orvel::funasr_nano {

namespace {

constexpr const char* kTag = "funasr_nano";

// Binds the tag once, so the key tables further down need only a key and a destination field.
orvel_status u32(const gguf_context* ctx, const char* key, int32_t& out) {
    return read_required_u32_kv(ctx, key, kTag, out);
}

orvel_status str(const gguf_context* ctx, const char* key, std::string& out) {
    return read_required_string_kv(ctx, key, kTag, out);
}

// Checks that the fields agree with one another and that each named option is one the code
// implements; upper limits are left to check_bounds. The order matters, because a divisor is
// proved positive before a later test takes a remainder by it.
orvel_status validate(const FunAsrNanoHParams& hp) {
    // The kernel needs both tests: -3 % 2 is -1 in C++, so the parity test alone would accept a
    // negative odd width. An odd width has as many neighbours on each side of its centre, 5 and 5
    // for a width of 11. tp_blocks may be zero.
    if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model < 1 || hp.d_input < 1 || hp.n_heads < 1 || hp.d_ff < 1 ||
        hp.kernel_size < 1 || hp.kernel_size % 2 == 0)
        return load_fail("funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
                         "n_heads=%d d_ff=%d kernel=%d \xe2\x80\x94 kernel must be positive and odd)",
                         hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
    // Every head gets an equal slice of the row, 512 / 4 = 128 for example. n_heads is at least 1
    // by now, so the remainder is defined.
    if (hp.d_model % hp.n_heads != 0)
        return load_fail("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    // Widened before multiplying, so two large 32-bit values from the file cannot overflow. With
    // 80 mels and lfr_m = 7, d_input has to be 560.
    const int64_t stacked = static_cast<int64_t>(hp.num_mels) * hp.lfr_m;
    if (hp.d_input != stacked)
        return load_fail("funasr_nano: encoder d_input (%d) must equal num_mels (%d) \xc3\x97 lfr_m (%d) = %lld",
                         hp.d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
    if (hp.attention_type != "sanm")
        return load_fail("funasr_nano: unsupported encoder attention type \"%s\"", hp.attention_type.c_str());
    // The heads must fill the width exactly, as 8 * 128 = 1024 does. Since both factors are at
    // least 1, passing this also proves llm_dim positive.
    if (hp.adaptor_n_heads < 1 || hp.d_head < 1 ||
        static_cast<int64_t>(hp.llm_dim) != static_cast<int64_t>(hp.adaptor_n_heads) * hp.d_head)
        return load_fail("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.llm_dim,
                         hp.adaptor_n_heads, hp.d_head);
    if (hp.adaptor_activation != "relu")
        return load_fail("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                         hp.adaptor_activation.c_str());
    if (hp.n_layers < 1 || hp.hidden_size < 1 || hp.dec_n_heads < 1 || hp.n_kv_heads < 1 || hp.head_dim < 1 ||
        hp.intermediate_size < 1)
        return load_fail("funasr_nano: decoder hparams must be positive");
    // Query heads share key/value heads in equal groups: 16 over 8 gives two per group, while 16
    // over 6 leaves a remainder and is refused.
    if (hp.dec_n_heads % hp.n_kv_heads != 0)
        return load_fail("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                         hp.n_kv_heads);
    // Two names for the same function, x * sigmoid(x), so either is accepted.
    if (hp.dec_activation != "silu" && hp.dec_activation != "swish")
        return load_fail("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_activation.c_str());
    if (!hp.tie_word_embeddings)
        return load_fail("funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses "
                         "dec.token_embd.weight as the lm_head)");
    // The adaptor's output rows are meant for the language model, so both sections of the file
    // have to state the same width.
    if (hp.llm_dim != hp.hidden_size)
        return load_fail("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.llm_dim, hp.hidden_size);
    // frontend_params hands none of the next four names to the front-end. They are compared here
    // because a file asking for another recipe would otherwise get the built-in one without a
    // word.
    if (hp.frontend_type != "kaldi_fbank_lfr")
        return load_fail("funasr_nano: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    if (hp.window != "hamming")
        return load_fail("funasr_nano: unsupported frontend window \"%s\"", hp.window.c_str());
    if (hp.normalize != "none")
        return load_fail("funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was "
                         "dropped at convert)",
                         hp.normalize.c_str());
    if (hp.fbank_style != "kaldi_htk")
        return load_fail("funasr_nano: unsupported fbank_style \"%s\"", hp.fbank_style.c_str());
    return ORVEL_STATUS_OK;
}

// What the checks above let through but would size a buffer past reason,
// outgrow a graph's fixed capacity, or reach a ggml assert or a division by
// zero.
orvel_status check_bounds(const FunAsrNanoHParams& hp) {
    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.";
    // Held as int64 so that the product of heads and head_dim cannot overflow. The block limits
    // follow from the node capacities: 170 encoder blocks at 46 nodes use 7820 of 8192. Both
    // encoder stacks share that budget, so n_blocks = 50 leaves at most 120 for tp_blocks. The
    // n_blocks row has to stay ahead of tp_blocks, whose upper limit makes sense only once
    // n_blocks is known to be in range.
    const struct {
        std::string key;
        int64_t value, lo, hi;
    } ranges[] = {
        {e + "n_blocks", hp.n_blocks, 2, kMaxEncoderBlocks},
        {e + "tp_blocks", hp.tp_blocks, 0, kMaxEncoderBlocks - hp.n_blocks},
        {e + "d_model", hp.d_model, 1, kMaxWidth},
        {e + "d_input", hp.d_input, 1, kMaxWidth},
        {e + "d_ff", hp.d_ff, 1, kMaxWidth},
        {e + "kernel_size", hp.kernel_size, 1, kMaxWidth},
        {a + "n_blocks", hp.adaptor_n_blocks, 0, kMaxAdaptorBlocks},
        {a + "encoder_dim", hp.encoder_dim, 1, kMaxWidth},
        {a + "llm_dim", hp.llm_dim, 1, kMaxWidth},
        {a + "pre_ffn_dim", hp.pre_ffn_dim, 1, kMaxWidth},
        {a + "block_ffn_dim", hp.block_ffn_dim, 1, kMaxWidth},
        {d + "n_layers", hp.n_layers, 1, kMaxDecoderLayers},
        {d + "hidden_size", hp.hidden_size, 1, kMaxWidth},
        {d + "intermediate_size", hp.intermediate_size, 1, kMaxWidth},
        {d + "n_heads * head_dim", static_cast<int64_t>(hp.dec_n_heads) * hp.head_dim, 1, kMaxWidth},
        {d + "vocab_size", hp.vocab_size, 1, kMaxVocab},
        {d + "max_position_embeddings", hp.max_position_embeddings, 1, kMaxPositions},
    };
    for (const auto& r : ranges) ORVEL_TRY(check_kv_range(kTag, r.key.c_str(), r.value, r.lo, r.hi));
    // ggml's CPU RoPE rotates pairs of values.
    if (hp.head_dim % 2 != 0) return load_fail("funasr_nano: decoder head_dim (%d) must be even", hp.head_dim);
    // For a float, min() is the smallest positive normal value, not the most negative one, so
    // these ranges shut out zero, negatives and infinity. A zero epsilon would let a constant row
    // divide by zero in the norm, and a zero rope_theta has no usable inverse powers.
    const float max_f = std::numeric_limits<float>::max();
    ORVEL_TRY(check_kv_range_f(kTag, "stt.funasr_nano.adaptor.layer_norm_eps", hp.layer_norm_eps,
                               std::numeric_limits<float>::min(), max_f));
    ORVEL_TRY(check_kv_range_f(kTag, "stt.funasr_nano.decoder.rms_norm_eps", hp.rms_norm_eps,
                               std::numeric_limits<float>::min(), max_f));
    ORVEL_TRY(check_kv_range_f(kTag, "stt.funasr_nano.decoder.rope_theta", hp.rope_theta,
                               std::numeric_limits<float>::min(), max_f));
    // The encoder's T x d_model rows are uploaded as the adaptor's input of
    // encoder_dim columns.
    if (hp.encoder_dim != hp.d_model)
        return load_fail("funasr_nano: stt.funasr_nano.adaptor.encoder_dim (%d) != encoder d_model (%d)",
                         hp.encoder_dim, hp.d_model);
    // The file carries no CMVN statistics for the front-end to apply.
    if (hp.apply_cmvn)
        return load_fail("funasr_nano: stt.frontend.apply_cmvn=true is not supported (the model has no CMVN "
                         "statistics)");
    return ORVEL_STATUS_OK;
}

// a * b for non-negative values, the int64 maximum when it would not fit.
int64_t sat_mul(int64_t a, int64_t b) {
    // Answered first because b is the divisor on the next line.
    if (a == 0 || b == 0) return 0;
    // Dividing the limit tests for overflow without causing it. A saturated result stays saturated
    // through further factors of 1 or more, so calls can be chained and checked once at the end.
    if (a > std::numeric_limits<int64_t>::max() / b) return std::numeric_limits<int64_t>::max();
    return a * b;
}

} // namespace

// A plain copy that checks nothing, so the reader below can pass its result to the front-end's
// validation and load can use the same mapping to construct it. feat_dim is the stacked width,
// which validate has tied to num_mels * lfr_m. n_fft, dither and snip_edges are read from the file
// but not handed on.
KaldiFbankParams frontend_params(const FunAsrNanoHParams& hp) {
    KaldiFbankParams fb;
    fb.n_mels = hp.num_mels;
    fb.sample_rate = hp.sample_rate;
    fb.frame_length = hp.win_length;
    fb.frame_shift = hp.hop_length;
    fb.lfr_m = hp.lfr_m;
    fb.lfr_n = hp.lfr_n;
    fb.feat_dim = hp.d_input;
    fb.upscale_samples = hp.upscale_samples;
    fb.apply_cmvn = hp.apply_cmvn;
    return fb;
}

orvel_status read_funasr_nano_hparams(const gguf_context* ctx, FunAsrNanoHParams& hp) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.",
                      f = "stt.frontend.";
    // Each row pairs a full key with the address of its field in the caller's struct, so a new
    // integer parameter is one more row. A limit for it has to be added separately in validate or
    // check_bounds.
    const std::pair<std::string, int32_t*> encoder[] = {
        {e + "n_blocks", &hp.n_blocks}, {e + "tp_blocks", &hp.tp_blocks},     {e + "d_model", &hp.d_model},
        {e + "d_input", &hp.d_input},   {e + "n_heads", &hp.n_heads},         {e + "d_ff", &hp.d_ff},
        {e + "kernel_size", &hp.kernel_size}, {e + "sanm_shift", &hp.sanm_shift},
    };
    for (const auto& [key, field] : encoder) ORVEL_TRY(u32(ctx, key.c_str(), *field));
    ORVEL_TRY(str(ctx, (e + "attention_type").c_str(), hp.attention_type));
    ORVEL_TRY(read_optional_bool_kv(ctx, (e + "normalize_before").c_str(), kTag, true, hp.normalize_before));

    const std::pair<std::string, int32_t*> adaptor[] = {
        {a + "n_blocks", &hp.adaptor_n_blocks},   {a + "encoder_dim", &hp.encoder_dim},
        {a + "llm_dim", &hp.llm_dim},             {a + "pre_ffn_dim", &hp.pre_ffn_dim},
        {a + "block_ffn_dim", &hp.block_ffn_dim}, {a + "n_heads", &hp.adaptor_n_heads},
        {a + "d_head", &hp.d_head},
    };
    for (const auto& [key, field] : adaptor) ORVEL_TRY(u32(ctx, key.c_str(), *field));
    ORVEL_TRY(read_required_f32_kv(ctx, (a + "layer_norm_eps").c_str(), kTag, hp.layer_norm_eps));
    ORVEL_TRY(str(ctx, (a + "activation").c_str(), hp.adaptor_activation));
    ORVEL_TRY(u32(ctx, (a + "downsample_rate").c_str(), hp.downsample_rate));
    // When the key is absent the flag is true, which makes one prompt position stand for eight
    // stacked frames and so affects the audio limit too.
    ORVEL_TRY(read_optional_bool_kv(ctx, (a + "use_low_frame_rate").c_str(), kTag, true, hp.use_low_frame_rate));

    const std::pair<std::string, int32_t*> decoder[] = {
        {d + "n_layers", &hp.n_layers},
        {d + "hidden_size", &hp.hidden_size},
        {d + "intermediate_size", &hp.intermediate_size},
        {d + "n_heads", &hp.dec_n_heads},
        {d + "n_kv_heads", &hp.n_kv_heads},
        {d + "head_dim", &hp.head_dim},
        {d + "vocab_size", &hp.vocab_size},
        {d + "max_position_embeddings", &hp.max_position_embeddings},
    };
    for (const auto& [key, field] : decoder) ORVEL_TRY(u32(ctx, key.c_str(), *field));
    ORVEL_TRY(read_required_f32_kv(ctx, (d + "rms_norm_eps").c_str(), kTag, hp.rms_norm_eps));
    ORVEL_TRY(read_required_f32_kv(ctx, (d + "rope_theta").c_str(), kTag, hp.rope_theta));
    // The default matters: validate refuses false, so a file that leaves the key out loads as
    // tied.
    ORVEL_TRY(read_optional_bool_kv(ctx, (d + "tie_word_embeddings").c_str(), kTag, true, hp.tie_word_embeddings));
    ORVEL_TRY(str(ctx, (d + "activation").c_str(), hp.dec_activation));

    ORVEL_TRY(str(ctx, (f + "type").c_str(), hp.frontend_type));
    const std::pair<std::string, int32_t*> frontend[] = {
        {f + "num_mels", &hp.num_mels}, {f + "sample_rate", &hp.sample_rate}, {f + "n_fft", &hp.n_fft},
        {f + "win_length", &hp.win_length}, {f + "hop_length", &hp.hop_length},
    };
    for (const auto& [key, field] : frontend) ORVEL_TRY(u32(ctx, key.c_str(), *field));
    ORVEL_TRY(str(ctx, (f + "window").c_str(), hp.window));
    ORVEL_TRY(str(ctx, (f + "normalize").c_str(), hp.normalize));
    ORVEL_TRY(str(ctx, (f + "fbank_style").c_str(), hp.fbank_style));
    ORVEL_TRY(read_required_f32_kv(ctx, (f + "dither").c_str(), kTag, hp.dither));
    ORVEL_TRY(read_optional_bool_kv(ctx, (f + "upscale_samples").c_str(), kTag, true, hp.upscale_samples));
    ORVEL_TRY(read_optional_bool_kv(ctx, (f + "snip_edges").c_str(), kTag, true, hp.snip_edges));
    ORVEL_TRY(u32(ctx, (f + "lfr_m").c_str(), hp.lfr_m));
    ORVEL_TRY(u32(ctx, (f + "lfr_n").c_str(), hp.lfr_n));
    // Defaults to false, the only value check_bounds lets through.
    ORVEL_TRY(read_optional_bool_kv(ctx, (f + "apply_cmvn").c_str(), kTag, false, hp.apply_cmvn));

    // Runs before check_bounds, so a mismatch between fields is reported ahead of a size limit.
    ORVEL_TRY(validate(hp));
    ORVEL_TRY(check_bounds(hp));
    // Zero rates and lengths divide in the front-end, whose constructor
    // throws on what this refuses.
    ORVEL_TRY(KaldiFbankFrontend::validate(frontend_params(hp), kTag));
    return check_min_hop(kTag, hp.hop_length);
}

// Counts the samples behind the free positions and converts them to milliseconds. With 2048
// positions, 304 are reserved and 1744 remain; at 8 stacked frames each that is 13952 frames. With
// hop_length 160 and lfr_n 6 a frame advances 960 samples, giving 13393920 samples, or 837120 ms
// at 16000 Hz.
int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams& hp) {
    const int64_t P = hp.max_position_embeddings, reserve = k_prompt_reserve + k_gen_reserve;
    // At least one audio position must remain: 305 positions leave one, 304 give 0. The other
    // tests keep the divisor positive and the factors within what sat_mul expects.
    if (P < reserve + 1 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.lfr_n < 1) return 0;
    int64_t v = sat_mul(hp.hop_length, hp.lfr_n);
    v = sat_mul(v, sat_mul(P - reserve, frames_per_audio_token(hp)));
    v = sat_mul(v, 1000);
    // Division comes last so that no fraction is lost early. A saturated product is returned as it
    // is, since dividing it would turn "no practical limit" into a made-up number.
    return v == std::numeric_limits<int64_t>::max() ? v : v / hp.sample_rate;
}

} // namespace orvel::funasr_nano
