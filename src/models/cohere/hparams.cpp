/*
 * Reads the model's geometry, head and front-end settings from GGUF metadata into CohereHParams,
 * and refuses values the rest of the program cannot work with. read_cohere_hparams first copies
 * the keys into the record, then runs validate for consistency and supported options, check_bounds
 * for upper limits, and last the check on the hop length. The first failure ends the read, and hp
 * may then be partly filled. Later code can divide by these fields and size memory from them only
 * after an OK status.
 */
#include "models/cohere/hparams.h"

#include <utility>

#include "core/kv.h"
#include "core/log.h"
#include "gguf.h"

namespace orvel::cohere {

namespace {

constexpr const char* kTag = "cohere";

// A power of two has a single bit set, so clearing its lowest bit leaves nothing: 512 & 511 is 0,
// but 400 & 399 is 384. The v > 0 test refuses 0, which would pass the bit test, and keeps v - 1
// from overflowing on the smallest integer.
bool is_pow2(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// The order matters: the head counts are known to be at least 1 before they are used as divisors.
// Each failure logs its own message and returns at once, so only the first problem is reported.
orvel_status validate(const CohereHParams& hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
        return load_fail("cohere: encoder hparams must be positive");
    // Each head gets an equal share of the width. A width of 1280 with 20 heads gives 64 per head,
    // while 12 heads would leave a remainder of 8 and are refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return load_fail("cohere: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_d_ff < 1 || hp.max_position < 1)
        return load_fail("cohere: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return load_fail("cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish")
        return load_fail("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                         hp.activation.c_str());
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1)
        return load_fail("cohere: frontend dimensions must be positive");
    // A window may be shorter than the transform, such as 400 samples in 512, but never longer.
    if (hp.win_length > hp.n_fft)
        return load_fail("cohere: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    // Written as a negated condition so that NaN is refused as well: comparisons with NaN are
    // false, so the inner test fails and the negation catches it. Testing f_min >= f_max directly
    // would let NaN through.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max))
        return load_fail("cohere: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.f_min),
                         static_cast<double>(hp.f_max));
    if (hp.frontend_type != "mel")
        return load_fail("cohere: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    if (hp.window != "hann")
        return load_fail("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                         hp.window.c_str());
    if (hp.normalize != "per_feature")
        return load_fail("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                         hp.normalize.c_str());
    if (!is_pow2(hp.n_fft)) return load_fail("cohere: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
        return load_fail("cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are "
                         "implemented)",
                         hp.pad_mode.c_str());
    return ORVEL_STATUS_OK;
}

// Everything that later sizes a vector, a tensor, a cache or an index,
// bounded before any of it is used.
orvel_status check_bounds(const CohereHParams& hp) {
    using canary::kMaxConvKernel;
    using canary::kMaxLayers;
    using canary::kMaxPositions;
    using canary::kMaxSubsampling;
    using canary::kMaxWidth;
    // Both limits are inclusive. pos_emb_max_len is the one entry that may be 0. The head counts
    // need no row, because validate has already made them divisors of the widths, so they cannot
    // exceed a width bounded here.
    const struct {
        const char* key;
        int64_t value, lo, hi;
    } ranges[] = {
        {"stt.cohere.encoder.n_layers", hp.enc_n_layers, 1, kMaxLayers},
        {"stt.cohere.encoder.d_model", hp.enc_d_model, 1, kMaxWidth},
        {"stt.cohere.encoder.d_ff", hp.enc_d_ff, 1, kMaxWidth},
        {"stt.cohere.encoder.conv_kernel", hp.conv_kernel, 1, kMaxConvKernel},
        {"stt.cohere.encoder.subsampling_factor", hp.subsampling_factor, 1, kMaxSubsampling},
        {"stt.cohere.encoder.subsampling_channels", hp.subsampling_channels, 1, kMaxWidth},
        {"stt.cohere.encoder.pos_emb_max_len", hp.pos_emb_max_len, 0, kMaxPositions},
        {"stt.cohere.decoder.n_layers", hp.dec_n_layers, 1, kMaxLayers},
        {"stt.cohere.decoder.hidden_size", hp.dec_d_model, 1, kMaxWidth},
        {"stt.cohere.decoder.inner_size", hp.dec_d_ff, 1, kMaxWidth},
        {"stt.cohere.decoder.max_seq_len", hp.max_position, 1, kMaxPositions},
    };
    // Ranges are checked in table order, and ORVEL_TRY returns the first failing status, so a file
    // with several bad values reports the earliest row.
    for (const auto& r : ranges) ORVEL_TRY(check_kv_range(kTag, r.key, r.value, r.lo, r.hi));
    // The shared block builder refuses an even kernel at every run; refuse
    // the model once, here.
    if (hp.conv_kernel % 2 == 0)
        return load_fail("cohere: stt.cohere.encoder.conv_kernel = %d must be odd", hp.conv_kernel);
    return ORVEL_STATUS_OK;
}

} // namespace

orvel_status read_cohere_hparams(const gguf_context* ctx, CohereHParams& hp) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;

    // Pairs each key with the field it fills, so one loop reads them all. A new required integer
    // needs a row here, and also a row in check_bounds if it sizes anything.
    const std::pair<const char*, int32_t*> encoder[] = {
        {"stt.cohere.encoder.n_layers", &hp.enc_n_layers},
        {"stt.cohere.encoder.d_model", &hp.enc_d_model},
        {"stt.cohere.encoder.n_heads", &hp.enc_n_heads},
        {"stt.cohere.encoder.d_ff", &hp.enc_d_ff},
        {"stt.cohere.encoder.conv_kernel", &hp.conv_kernel},
        {"stt.cohere.encoder.subsampling_factor", &hp.subsampling_factor},
        {"stt.cohere.encoder.subsampling_channels", &hp.subsampling_channels},
        {"stt.cohere.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
    };
    for (const auto& [key, field] : encoder) ORVEL_TRY(read_required_u32_kv(ctx, key, kTag, *field));
    // A missing key leaves the flag true; the two head flags below work the same way.
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.cohere.encoder.use_bias", kTag, true, hp.enc_use_bias));

    const std::pair<const char*, int32_t*> decoder[] = {
        {"stt.cohere.decoder.n_layers", &hp.dec_n_layers},
        {"stt.cohere.decoder.hidden_size", &hp.dec_d_model},
        {"stt.cohere.decoder.n_heads", &hp.dec_n_heads},
        {"stt.cohere.decoder.inner_size", &hp.dec_d_ff},
        {"stt.cohere.decoder.max_seq_len", &hp.max_position},
    };
    for (const auto& [key, field] : decoder) ORVEL_TRY(read_required_u32_kv(ctx, key, kTag, *field));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.cohere.decoder.activation", kTag, hp.activation));
    ORVEL_TRY(read_required_u32_kv(ctx, "stt.cohere.decoder_start_token_id", kTag, hp.decoder_start_token_id));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.cohere.head.log_softmax", kTag, true, hp.head_log_softmax));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.cohere.head.tied_weights", kTag, true, hp.head_tied_weights));

    canary::FrontendKeys fk;
    ORVEL_TRY(canary::read_frontend_keys(ctx, kTag, fk));
    // The front-end values pass through fk into hp. This must come before validate, which tests
    // the mel count, window, transform size and frequency band in hp.
    canary::set_frontend(hp, fk);
    // Set by code and not read from a key, so no file can switch the projection off.
    hp.encoder_decoder_proj = true;

    // validate comes first so that the later checks work on positive, consistent values; the hop
    // length, for one, is already known to be at least 1 when check_min_hop sees it.
    ORVEL_TRY(validate(hp));
    ORVEL_TRY(check_bounds(hp));
    return check_min_hop(kTag, hp.hop_length);
}

int64_t cohere_max_audio_ms(const CohereHParams& hp) { return canary::canary_max_audio_ms(hp); }

} // namespace orvel::cohere
