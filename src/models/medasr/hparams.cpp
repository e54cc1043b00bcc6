/*
 * Reads the model's settings from GGUF metadata, rejects combinations the encoder can't build, and
 * derives frame counts and durations from them. The reader fetches the encoder keys, tests the few
 * relations that later code divides by or hard-codes, then fetches the CTC and front-end keys and
 * runs the range checks over the whole struct. The helpers at the end use only the filled struct,
 * and those that return a duration or an encoder length answer 0 when the values give no usable
 * result.
 */
#include "models/medasr/hparams.h"

#include <climits>

#include "core/kv.h"
#include "core/log.h"
#include "gguf.h"

namespace orvel::medasr {

namespace {

constexpr const char* kTag = "medasr";

// These wrappers fix the tag, so a call names just the key and the field. ORVEL_TRY hands a failed
// status straight back to the caller.
orvel_status u32(const gguf_context* g, const char* key, int32_t& out) {
    return read_required_u32_kv(g, key, kTag, out);
}
orvel_status f32(const gguf_context* g, const char* key, float& out) {
    return read_required_f32_kv(g, key, kTag, out);
}
orvel_status str(const gguf_context* g, const char* key, std::string& out) {
    return read_required_string_kv(g, key, kTag, out);
}

// Every value that sizes a list, a tensor or a graph, or indexes the logits,
// is bounded before anything uses it; the front-end values are checked by
// the mel front-end's own validation at load.
orvel_status check_bounds(const MedAsrHParams& hp) {
    // The rows are checked in order, so vocab_size is known to be at least 1 before blank_id is
    // compared with it: a vocabulary of 512 allows ids 0 to 511. The cast to 64 bits comes before
    // the subtraction so that even the smallest int32 can't overflow while the table is filled.
    const struct {
        const char* key;
        int64_t value, lo, hi;
    } ranges[] = {
        {"stt.medasr.encoder.n_layers", hp.n_layers, 1, kMaxLayers},
        {"stt.medasr.encoder.hidden", hp.hidden, 1, kMaxWidth},
        {"stt.medasr.encoder.intermediate", hp.intermediate, 1, kMaxWidth},
        {"stt.medasr.encoder.conv_kernel", hp.conv_kernel, 1, kMaxKernel},
        {"stt.medasr.encoder.max_pos_emb", hp.max_pos_emb, 0, INT32_MAX},
        {"stt.medasr.encoder.num_mel_bins", hp.num_mel_bins, 1, kMaxWidth},
        {"stt.medasr.encoder.sub_kernel", hp.sub_kernel, 1, kMaxKernel},
        {"stt.medasr.encoder.sub_channels", hp.sub_channels, 1, kMaxWidth},
        {"stt.medasr.ctc.vocab_size", hp.vocab_size, 1, kMaxVocab},
        {"stt.medasr.ctc.blank_id", hp.blank_id, 0, static_cast<int64_t>(hp.vocab_size) - 1},
    };
    for (const auto& r : ranges) ORVEL_TRY(check_kv_range(kTag, r.key, r.value, r.lo, r.hi));
    // ggml's CPU layer norm asserts a non-negative epsilon (NaN included).
    ORVEL_TRY(check_kv_range_f(kTag, "stt.medasr.encoder.layer_norm_eps", hp.layer_norm_eps, 0.0, 1.0));
    // The residual weights scale every block's sums; a theta of 0, below or
    // not finite gives the rotary embedding no frequencies; the log floor
    // (1e-5 in real models) is a clamp before the logarithm.
    const struct {
        const char* key;
        float value;
        double lo, hi;
    } floats[] = {
        {"stt.medasr.encoder.conv_residual_w0", hp.conv_residual_w0, -kMaxFiniteF32, kMaxFiniteF32},
        {"stt.medasr.encoder.conv_residual_w1", hp.conv_residual_w1, -kMaxFiniteF32, kMaxFiniteF32},
        {"stt.medasr.encoder.ff_residual_w0", hp.ff_residual_w0, -kMaxFiniteF32, kMaxFiniteF32},
        {"stt.medasr.encoder.ff_residual_w1", hp.ff_residual_w1, -kMaxFiniteF32, kMaxFiniteF32},
        {"stt.medasr.encoder.rope_theta", hp.rope_theta, kMinPositiveF32, kMaxFiniteF32},
        {"stt.frontend.log_clamp_min", hp.log_clamp_min, 0.0, kMaxFiniteF32},
    };
    // Zero and negative residual weights pass, since only finiteness matters for them, while
    // rope_theta has to be above 0.
    for (const auto& f : floats) ORVEL_TRY(check_kv_range_f(kTag, f.key, f.value, f.lo, f.hi));
    // The first projection reads num_mel_bins values per frame from features
    // of num_mels bands; ggml aborts on the mismatch.
    if (hp.num_mel_bins != hp.num_mels) {
        return load_fail("medasr: encoder.num_mel_bins = %d differs from stt.frontend.num_mels = %d",
                         hp.num_mel_bins, hp.num_mels);
    }
    // ggml's CPU rotary embedding rotates pairs and asserts an even width.
    const int32_t e = hp.hidden / hp.n_heads;
    // The division above is exact and never by zero, because the reader tests n_heads before
    // calling this. Hidden 512 with 8 heads gives 64 and passes, while 24 with 8 gives 3 and is
    // refused.
    if (e % 2 != 0) {
        return load_fail("medasr: head width hidden / n_heads = %d is odd (rotary needs pairs)", e);
    }
    return ORVEL_STATUS_OK;
}

} // namespace

// Fields are written as they are read, so after a failure hp holds a mix of new and earlier values
// and shouldn't be used.
orvel_status read_medasr_hparams(const gguf_context* g, MedAsrHParams& hp) {
    if (g == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const std::string e = "stt.medasr.encoder.";
    auto k = [&](const char* name) { return e + name; };
    ORVEL_TRY(u32(g, k("n_layers").c_str(), hp.n_layers));
    ORVEL_TRY(u32(g, k("hidden").c_str(), hp.hidden));
    ORVEL_TRY(u32(g, k("n_heads").c_str(), hp.n_heads));
    ORVEL_TRY(u32(g, k("n_kv_heads").c_str(), hp.n_kv_heads));
    ORVEL_TRY(u32(g, k("head_dim").c_str(), hp.head_dim));
    ORVEL_TRY(u32(g, k("intermediate").c_str(), hp.intermediate));
    ORVEL_TRY(str(g, k("hidden_act").c_str(), hp.hidden_act));
    ORVEL_TRY(u32(g, k("conv_kernel").c_str(), hp.conv_kernel));
    ORVEL_TRY(f32(g, k("conv_residual_w0").c_str(), hp.conv_residual_w0));
    ORVEL_TRY(f32(g, k("conv_residual_w1").c_str(), hp.conv_residual_w1));
    ORVEL_TRY(f32(g, k("ff_residual_w0").c_str(), hp.ff_residual_w0));
    ORVEL_TRY(f32(g, k("ff_residual_w1").c_str(), hp.ff_residual_w1));
    ORVEL_TRY(f32(g, k("layer_norm_eps").c_str(), hp.layer_norm_eps));
    ORVEL_TRY(u32(g, k("max_pos_emb").c_str(), hp.max_pos_emb));
    ORVEL_TRY(f32(g, k("batch_norm_momentum").c_str(), hp.batch_norm_momentum));
    ORVEL_TRY(f32(g, k("rope_theta").c_str(), hp.rope_theta));
    ORVEL_TRY(str(g, k("rope_type").c_str(), hp.rope_type));
    ORVEL_TRY(u32(g, k("num_mel_bins").c_str(), hp.num_mel_bins));
    ORVEL_TRY(u32(g, k("sub_kernel").c_str(), hp.sub_kernel));
    ORVEL_TRY(u32(g, k("sub_stride").c_str(), hp.sub_stride));
    ORVEL_TRY(u32(g, k("sub_channels").c_str(), hp.sub_channels));
    ORVEL_TRY(u32(g, k("sub_n_layers").c_str(), hp.sub_n_layers));

    // The n_heads test comes first so that the remainder is never taken by zero. A hidden size of
    // 0 gets through here, as 0 % 8 is 0, and is caught later by check_bounds.
    if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0) {
        return load_fail("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden,
                         hp.n_heads);
    }
    // The encoder graph has exactly two convolutions with a fixed stride of 2, and encoder_frames
    // halves twice, so other values would give lengths that don't match the tensors.
    if (hp.sub_n_layers != 2 || hp.sub_stride != 2) {
        return load_fail("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) \xe2\x80\x94 only 2 stride-2 "
                         "convs implemented",
                         hp.sub_n_layers, hp.sub_stride);
    }
    if (hp.rope_type != "default") {
        return load_fail("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
    }

    ORVEL_TRY(u32(g, "stt.medasr.ctc.vocab_size", hp.vocab_size));
    ORVEL_TRY(u32(g, "stt.medasr.ctc.blank_id", hp.blank_id));
    ORVEL_TRY(str(g, "stt.frontend.type", hp.frontend_type));
    ORVEL_TRY(u32(g, "stt.frontend.sample_rate", hp.sample_rate));
    ORVEL_TRY(u32(g, "stt.frontend.num_mels", hp.num_mels));
    ORVEL_TRY(u32(g, "stt.frontend.n_fft", hp.n_fft));
    ORVEL_TRY(u32(g, "stt.frontend.win_length", hp.win_length));
    ORVEL_TRY(u32(g, "stt.frontend.hop_length", hp.hop_length));
    ORVEL_TRY(str(g, "stt.frontend.window", hp.window));
    ORVEL_TRY(str(g, "stt.frontend.normalize", hp.normalize));
    ORVEL_TRY(str(g, "stt.frontend.pad_mode", hp.pad_mode));
    ORVEL_TRY(str(g, "stt.frontend.mel_norm", hp.mel_norm));
    ORVEL_TRY(f32(g, "stt.frontend.log_clamp_min", hp.log_clamp_min));
    ORVEL_TRY(f32(g, "stt.frontend.mel_lower_hz", hp.mel_lower_hz));
    ORVEL_TRY(f32(g, "stt.frontend.mel_upper_hz", hp.mel_upper_hz));
    // This has to wait until all keys are read, since it compares values across groups: blank_id
    // with vocab_size, and num_mel_bins with num_mels.
    ORVEL_TRY(check_bounds(hp));
    return check_min_hop(kTag, hp.hop_length);
}

int64_t medasr_ms_per_encoder_frame(const MedAsrHParams& hp) {
    if (hp.hop_length < 1 || hp.sample_rate < 1) return 0;
    // Without a usable stride and layer count, the factor is that of two stride-2 convolutions.
    int64_t factor = 4;
    if (hp.sub_stride >= 1 && hp.sub_n_layers >= 1) {
        factor = 1;
        // Saturates instead of overflowing for a hostile shape; only 2 and 2
        // ever load.
        for (int32_t i = 0; i < hp.sub_n_layers && factor < (INT64_C(1) << 32); ++i) factor *= hp.sub_stride;
    }
    // Multiplying before dividing keeps the precision: a hop of 160 at 16000 Hz gives 160 x 4 x
    // 1000 / 16000 = 40 ms. Any fraction of a millisecond is dropped.
    return static_cast<int64_t>(hp.hop_length) * factor * 1000 / hp.sample_rate;
}

// The length at which the encoder frames reach max_pos_emb: at 40 ms a frame, 1000 positions give
// 40000 ms. A result of 0 means no limit could be derived, not that no audio fits.
int64_t medasr_max_audio_ms(const MedAsrHParams& hp) {
    const int64_t g = medasr_ms_per_encoder_frame(hp);
    if (g < 1 || hp.max_pos_emb < 1) return 0;
    return g * hp.max_pos_emb;
}

// The second convolution needs K frames, and the first yields K from 2 (K - 1) + K inputs. For K =
// 5 that is 13 frames, which become 5 and then 1.
int32_t min_mel_frames(const MedAsrHParams& hp) { return 3 * hp.sub_kernel - 2; }

int32_t encoder_frames(const MedAsrHParams& hp, int32_t mel_frames) {
    const int32_t K = hp.sub_kernel;
    // The minimum must be tested before the formula, because integer division rounds toward zero.
    // With K = 5, 12 frames would give t1 = 4 and then (4 - 5) / 2 + 1 = 1, a frame the
    // convolution can't produce.
    if (K < 1 || mel_frames < min_mel_frames(hp)) return 0;
    // Each step is the length of an unpadded stride-2 convolution, where leftover frames at the
    // end are dropped. With K = 5, 100 mel frames give 48 and then 22.
    const int32_t t1 = (mel_frames - K) / 2 + 1;
    return (t1 - K) / 2 + 1;
}

} // namespace orvel::medasr
