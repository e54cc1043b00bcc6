/*
 * Reads the model file's metadata keys into SenseVoiceHParams and refuses files whose values do
 * not fit together. Values are read first, then validate checks them against each other, then
 * check_bounds compares them with the embedding table and with the number of tensors in the file.
 * That order matters, because the later checks rely on fields that are already filled and known to
 * be positive. A problem ends the read with an error status, so loading stops before weights are
 * built from bad sizes.
 */
#include "models/sensevoice/hparams.h"

#include <algorithm>

#include "core/kv.h"
#include "gguf.h"

namespace orvel::sensevoice {

namespace {

constexpr const char* kTag = "sensevoice";
// This count and the next must follow the weight layout: if a block gains or loses a tensor, the
// block limit derived in check_bounds shifts with it.
constexpr int64_t kTensorsPerBlock = 13;
constexpr int64_t kTensorsOutsideBlocks = 9;

// Fixes the tag for error messages, so the long read list names only the key and the target field.
orvel_status u32(const gguf_context* ctx, const char* key, int32_t& out) {
    return read_required_u32_kv(ctx, key, kTag, out);
}

orvel_status str(const gguf_context* ctx, const char* key, std::string& out) {
    return read_required_string_kv(ctx, key, kTag, out);
}

orvel_status validate(const SenseVoiceHParams& hp) {
    // At least two main blocks are required, while tp_blocks may be zero. The kernel size must be
    // odd: 11 passes, 10 is refused.
    if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model < 1 || hp.d_input < 1 || hp.n_heads < 1 || hp.d_ff < 1 ||
        hp.kernel_size < 1 || hp.kernel_size % 2 == 0)
        return load_fail("sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
                         "n_heads=%d d_ff=%d kernel=%d \xe2\x80\x94 kernel must be positive and odd)",
                         hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
    // Each head takes an equal share of d_model: 512 with 4 heads gives 128 each, while 512 with 6
    // heads is refused. The check above has already ruled out zero heads, so the remainder is
    // defined.
    if (hp.d_model % hp.n_heads != 0)
        return load_fail("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1 ||
        hp.lfr_m < 1 || hp.lfr_n < 1)
        return load_fail("sensevoice: frontend dimensions must be positive");
    // Stacking lfr_m frames of num_mels values must give exactly one encoder input row, for
    // example 80 x 7 = 560. The product is formed in 64 bits because two large 32-bit values from
    // the file could overflow.
    if (static_cast<int64_t>(hp.d_input) != static_cast<int64_t>(hp.num_mels) * hp.lfr_m)
        return load_fail("sensevoice: encoder d_input (%d) must equal num_mels (%d) \xc3\x97 lfr_m (%d) = %lld",
                         hp.d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(hp.num_mels) * hp.lfr_m);
    // This and the four string checks after it compare exact text, so a different spelling or
    // letter case is refused rather than mapped to the implemented variant.
    if (hp.attention_type != "sanm")
        return load_fail("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                         hp.attention_type.c_str());
    if (hp.frontend_type != "kaldi_fbank_lfr")
        return load_fail("sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                         hp.frontend_type.c_str());
    if (hp.window != "hamming")
        return load_fail("sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)",
                         hp.window.c_str());
    if (hp.normalize != "per_feature")
        return load_fail("sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                         hp.normalize.c_str());
    if (hp.fbank_style != "kaldi_htk")
        return load_fail("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                         hp.fbank_style.c_str());
    return ORVEL_STATUS_OK;
}

// The special values index the 16-row embedding table through get_rows,
// which asserts on an index out of range; the block counts size the block
// lists and the graph.
orvel_status check_bounds(const gguf_context* ctx, const SenseVoiceHParams& hp) {
    // Each value is paired with its key so that a failed check can name the entry at fault.
    const std::pair<const char*, int32_t> rows[] = {
        {"stt.sensevoice.special.lang_auto", hp.lang_auto},   {"stt.sensevoice.special.lang_zh", hp.lang_zh},
        {"stt.sensevoice.special.lang_en", hp.lang_en},       {"stt.sensevoice.special.lang_yue", hp.lang_yue},
        {"stt.sensevoice.special.lang_ja", hp.lang_ja},       {"stt.sensevoice.special.lang_ko", hp.lang_ko},
        {"stt.sensevoice.special.lang_nospeech", hp.lang_nospeech},
        {"stt.sensevoice.special.withitn", hp.withitn},       {"stt.sensevoice.special.woitn", hp.woitn},
    };
    // The upper limit is inclusive: with 16 rows, index 15 passes and 16 is refused.
    for (const auto& [key, v] : rows) ORVEL_TRY(check_kv_range(kTag, key, v, 0, k_embed_rows - 1));
    // Every block brings 13 tensors; nine more stand outside the blocks.
    const int64_t present = std::max<int64_t>(0, gguf_get_n_tensors(ctx) - kTensorsOutsideBlocks) / kTensorsPerBlock;
    const int64_t max_blocks = std::min<int64_t>(kMaxTotalBlocks, present);
    ORVEL_TRY(check_kv_range(kTag, "stt.sensevoice.encoder.n_blocks", hp.n_blocks, 2, max_blocks));
    // Both kinds of block share one limit, so tp_blocks gets what n_blocks leaves over: with a
    // limit of 70 and 50 main blocks, 0 to 20 are accepted.
    ORVEL_TRY(check_kv_range(kTag, "stt.sensevoice.encoder.tp_blocks", hp.tp_blocks, 0,
                          std::max<int64_t>(0, max_blocks - hp.n_blocks)));
    return ORVEL_STATUS_OK;
}

} // namespace

// Fields are written as their keys are read, so after a failure hp may be partly filled and should
// be discarded, as load does with its whole model.
orvel_status read_sensevoice_hparams(const gguf_context* ctx, SenseVoiceHParams& hp) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    ORVEL_TRY(u32(ctx, "stt.sensevoice.encoder.n_blocks", hp.n_blocks));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.encoder.tp_blocks", hp.tp_blocks));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.encoder.d_model", hp.d_model));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.encoder.d_input", hp.d_input));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.encoder.n_heads", hp.n_heads));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.encoder.d_ff", hp.d_ff));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.encoder.kernel_size", hp.kernel_size));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.encoder.sanm_shift", hp.sanm_shift));
    ORVEL_TRY(str(ctx, "stt.sensevoice.encoder.attention_type", hp.attention_type));
    // Passes true as the value for a file that lacks this key; the required keys around it have no
    // such default.
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.sensevoice.encoder.normalize_before", kTag, true, hp.normalize_before));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.special.lang_auto", hp.lang_auto));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.special.lang_zh", hp.lang_zh));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.special.lang_en", hp.lang_en));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.special.lang_yue", hp.lang_yue));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.special.lang_ja", hp.lang_ja));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.special.lang_ko", hp.lang_ko));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.special.lang_nospeech", hp.lang_nospeech));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.special.withitn", hp.withitn));
    ORVEL_TRY(u32(ctx, "stt.sensevoice.special.woitn", hp.woitn));
    ORVEL_TRY(str(ctx, "stt.frontend.type", hp.frontend_type));
    ORVEL_TRY(u32(ctx, "stt.frontend.num_mels", hp.num_mels));
    ORVEL_TRY(u32(ctx, "stt.frontend.sample_rate", hp.sample_rate));
    ORVEL_TRY(u32(ctx, "stt.frontend.n_fft", hp.n_fft));
    ORVEL_TRY(u32(ctx, "stt.frontend.win_length", hp.win_length));
    ORVEL_TRY(u32(ctx, "stt.frontend.hop_length", hp.hop_length));
    ORVEL_TRY(str(ctx, "stt.frontend.window", hp.window));
    ORVEL_TRY(str(ctx, "stt.frontend.normalize", hp.normalize));
    ORVEL_TRY(str(ctx, "stt.frontend.fbank_style", hp.fbank_style));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.dither", kTag, hp.dither));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.frontend.upscale_samples", kTag, true, hp.upscale_samples));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.frontend.snip_edges", kTag, true, hp.snip_edges));
    ORVEL_TRY(u32(ctx, "stt.frontend.lfr_m", hp.lfr_m));
    ORVEL_TRY(u32(ctx, "stt.frontend.lfr_n", hp.lfr_n));
    // Must follow the last read, since it compares fields with one another, such as d_input with
    // num_mels and lfr_m.
    ORVEL_TRY(validate(hp));
    ORVEL_TRY(check_bounds(ctx, hp));
    return check_min_hop(kTag, hp.hop_length);
}

} // namespace orvel::sensevoice
