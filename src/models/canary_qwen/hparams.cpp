/*
 * Fills CanaryQwenHParams from GGUF metadata and refuses values the graphs cannot be built or run
 * with. The keys are read group by group, then validate compares fields with each other,
 * check_bounds limits their ranges, and the hop length is checked last. Reading stops at the first
 * failure and leaves the fields read so far in hp, so hp is usable only after an OK status. The
 * tokenizer copies n_vocab_pieces, bos_id and eos_id are not touched here; load fills them in
 * afterwards.
 */
#include "models/canary_qwen/hparams.h"

#include <cmath>
#include <utility>

#include "core/kv.h"
#include "core/log.h"
#include "gguf.h"

namespace orvel::canary_qwen {

namespace {

constexpr const char* kTag = "canary_qwen";

// Fixes the log tag, so the tables below need just a key and a field. A u32 above 2^31 - 1 ends up
// negative in the int32_t, which the later checks have to expect.
orvel_status read_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    return read_required_u32_kv(ctx, key, kTag, out);
}

// The checks the model's own definition makes. 64-bit arithmetic: the values
// are u32s from the file and may have arrived negative.
orvel_status validate(const CanaryQwenHParams& hp) {
    const int64_t nh = hp.dec_n_heads, nkv = hp.dec_n_kv_heads;
    // Zero key/value heads are split off because a remainder by zero is undefined. Zero of both
    // passes here and is refused by check_bounds, whose lower limit is 1. Otherwise the query
    // heads must share the key/value heads evenly: 16 over 4 passes, 20 over 8 leaves 4 and fails.
    if (nkv == 0 ? nh != 0 : nh % nkv != 0)
        return load_fail("canary_qwen: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", hp.dec_n_heads,
                         hp.dec_n_kv_heads);
    // The heads side by side must fill the hidden width exactly, as 16 heads of 128 fill 2048. Two
    // widths of 65536 multiply to 2^32, which a 32-bit product could not hold.
    const int64_t attn = nh * hp.dec_head_dim;
    if (attn != hp.dec_hidden)
        return load_fail("canary_qwen: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", hp.dec_n_heads,
                         hp.dec_head_dim, hp.dec_hidden);
    // Projected audio rows take the place of token embedding rows, so both need the same width.
    // attn equals dec_hidden by now, which makes the cast to int in the message lossless.
    if (hp.output_dim != attn)
        return load_fail("canary_qwen: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM "
                         "embedding stream",
                         hp.output_dim, static_cast<int>(attn));
    // Just the lower end; check_bounds compares the id with the vocabulary size.
    if (hp.audio_locator_id < 0) return load_fail("canary_qwen: audio_locator_id must be >= 0");
    // The encoder graph is built for this geometry alone, and build_encoder_graph refuses any
    // other as well.
    if (hp.subsampling_factor != 8 || hp.num_mels != 128)
        return load_fail("canary_qwen: only subsampling_factor=8 num_mels=128 supported (got %d, %d)",
                         hp.subsampling_factor, hp.num_mels);
    return ORVEL_STATUS_OK;
}

// What the checks above let through but would size a buffer past reason,
// index past a table or reach a ggml assert.
orvel_status check_bounds(const CanaryQwenHParams& hp) {
    // An encoder may have no blocks, in which case the pre-encode output goes straight to the
    // projection, but the decoder needs at least one. The whole table is filled before any entry
    // is checked, so the locator's upper limit is computed from a vocab_size that may still be
    // negative; the 64-bit cast keeps the subtraction from overflowing.
    const struct {
        const char* key;
        int64_t value, lo, hi;
    } ranges[] = {
        {"stt.canary_qwen.encoder.n_layers", hp.enc_n_layers, 0, kMaxEncoderLayers},
        {"stt.canary_qwen.encoder.d_model", hp.enc_d_model, 1, kMaxWidth},
        {"stt.canary_qwen.encoder.n_heads", hp.enc_n_heads, 1, kMaxWidth},
        {"stt.canary_qwen.encoder.d_ff", hp.enc_d_ff, 1, kMaxWidth},
        {"stt.canary_qwen.encoder.conv_kernel", hp.conv_kernel, 1, kMaxWidth},
        {"stt.canary_qwen.encoder.subsampling_channels", hp.subsampling_channels, 1, kMaxWidth},
        {"stt.canary_qwen.decoder.n_layers", hp.dec_n_layers, 1, kMaxDecoderLayers},
        {"stt.canary_qwen.decoder.hidden_size", hp.dec_hidden, 1, kMaxWidth},
        {"stt.canary_qwen.decoder.intermediate_size", hp.dec_intermediate, 1, kMaxWidth},
        {"stt.canary_qwen.decoder.n_heads", hp.dec_n_heads, 1, kMaxWidth},
        {"stt.canary_qwen.decoder.n_kv_heads", hp.dec_n_kv_heads, 1, kMaxWidth},
        {"stt.canary_qwen.decoder.head_dim", hp.dec_head_dim, 1, kMaxWidth},
        {"stt.canary_qwen.decoder.max_position_embeddings", hp.max_position_embeddings, 1, kMaxPositions},
        {"stt.canary_qwen.decoder.vocab_size", hp.vocab_size, 1, kMaxVocab},
        // Prompts embed it: ggml's CPU get_rows asserts the row exists.
        {"stt.canary_qwen.perception.audio_locator_id", hp.audio_locator_id, 0,
         static_cast<int64_t>(hp.vocab_size) - 1},
    };
    // Entries are checked in order and the first bad one ends the check, so a bad vocab_size is
    // reported before the locator id that depends on it. The remainder by enc_n_heads below relies
    // on this loop having refused zero.
    for (const auto& r : ranges) ORVEL_TRY(check_kv_range(kTag, r.key, r.value, r.lo, r.hi));
    // The positional biases are [d_model / n_heads, n_heads].
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return load_fail("canary_qwen: stt.canary_qwen.encoder.d_model (%d) is not a multiple of n_heads (%d)",
                         hp.enc_d_model, hp.enc_n_heads);
    // Symmetric padding of (kernel - 1) / 2 keeps the length only for odd kernels.
    if (hp.conv_kernel % 2 == 0)
        return load_fail("canary_qwen: stt.canary_qwen.encoder.conv_kernel (%d) must be odd", hp.conv_kernel);
    // ggml's CPU RoPE rotates pairs of values.
    if (hp.dec_head_dim % 2 != 0)
        return load_fail("canary_qwen: stt.canary_qwen.decoder.head_dim (%d) must be even", hp.dec_head_dim);
    const struct {
        const char* key;
        float value;
    } positive[] = {
        {"stt.canary_qwen.decoder.rms_norm_eps", hp.rms_norm_eps},
        {"stt.canary_qwen.decoder.rope_theta", hp.rope_theta},
    };
    // The isfinite test is needed beside the comparison: NaN <= 0 is false, so a NaN would
    // otherwise pass, and so would positive infinity.
    for (const auto& p : positive)
        if (!std::isfinite(p.value) || p.value <= 0.0f)
            return load_fail("canary_qwen: %s = %g must be finite and positive", p.key, static_cast<double>(p.value));
    return ORVEL_STATUS_OK;
}

} // namespace

orvel_status read_canary_qwen_hparams(const gguf_context* ctx, CanaryQwenHParams& hp) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;

    const std::pair<const char*, int32_t*> encoder[] = {
        {"stt.canary_qwen.encoder.n_layers", &hp.enc_n_layers},
        {"stt.canary_qwen.encoder.d_model", &hp.enc_d_model},
        {"stt.canary_qwen.encoder.n_heads", &hp.enc_n_heads},
        {"stt.canary_qwen.encoder.d_ff", &hp.enc_d_ff},
        {"stt.canary_qwen.encoder.conv_kernel", &hp.conv_kernel},
        {"stt.canary_qwen.encoder.subsampling_factor", &hp.subsampling_factor},
        {"stt.canary_qwen.encoder.subsampling_channels", &hp.subsampling_channels},
        {"stt.canary_qwen.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
    };
    for (const auto& [key, field] : encoder) ORVEL_TRY(read_u32(ctx, key, *field));

    {
        // This key is optional. Whatever result is not Ok gives 0, which is resolved once the
        // decoder's hidden size is known. A value above 2^31 - 1 turns negative and cannot match a
        // positive hidden size in validate.
        uint32_t v = 0;
        hp.output_dim = read_uint32_kv(ctx, "stt.canary_qwen.perception.output_dim", v) == KvResult::Ok
                            ? static_cast<int32_t>(v)
                            : 0;
    }
    // Unlike output_dim, the locator id has no fallback, since the prompt needs a token whose rows
    // the audio replaces.
    if (read_token_id_kv(ctx, "stt.canary_qwen.perception.audio_locator_id", hp.audio_locator_id) != KvResult::Ok)
        return load_fail("canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id");

    const std::pair<const char*, int32_t*> decoder[] = {
        {"stt.canary_qwen.decoder.n_layers", &hp.dec_n_layers},
        {"stt.canary_qwen.decoder.hidden_size", &hp.dec_hidden},
        {"stt.canary_qwen.decoder.intermediate_size", &hp.dec_intermediate},
        {"stt.canary_qwen.decoder.n_heads", &hp.dec_n_heads},
        {"stt.canary_qwen.decoder.n_kv_heads", &hp.dec_n_kv_heads},
        {"stt.canary_qwen.decoder.head_dim", &hp.dec_head_dim},
        {"stt.canary_qwen.decoder.max_position_embeddings", &hp.max_position_embeddings},
        {"stt.canary_qwen.decoder.vocab_size", &hp.vocab_size},
    };
    for (const auto& [key, field] : decoder) ORVEL_TRY(read_u32(ctx, key, *field));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.canary_qwen.decoder.rms_norm_eps", kTag, hp.rms_norm_eps));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.canary_qwen.decoder.rope_theta", kTag, hp.rope_theta));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.canary_qwen.decoder.tie_word_embeddings", kTag, true,
                                    hp.tie_word_embeddings));
    // Has to come after the decoder keys, which supply dec_hidden, and before validate, which
    // compares the two. A stored 0 and an absent key mean the same.
    if (hp.output_dim == 0) hp.output_dim = hp.dec_hidden;

    const std::pair<const char*, int32_t*> frontend[] = {
        {"stt.frontend.sample_rate", &hp.sample_rate}, {"stt.frontend.num_mels", &hp.num_mels},
        {"stt.frontend.n_fft", &hp.n_fft},             {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length},
    };
    // Apart from num_mels and hop_length, the front-end values are just read here; load_frontend
    // has them judged by MelFrontend::validate.
    for (const auto& [key, field] : frontend) ORVEL_TRY(read_u32(ctx, key, *field));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.pre_emphasis", kTag, hp.pre_emphasis));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.f_min", kTag, hp.f_min));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.f_max", kTag, hp.f_max));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.frontend.pad_mode", kTag, hp.pad_mode));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.frontend.normalize", kTag, hp.normalize));

    // validate runs before the ranges are known to hold, which is why it guards its own remainder
    // and multiplies in 64 bits.
    ORVEL_TRY(validate(hp));
    ORVEL_TRY(check_bounds(hp));
    // Checked here because load calls publish_limits, which computes with the hop length, before
    // the full front-end checks.
    return check_min_hop(kTag, hp.hop_length);
}

} // namespace orvel::canary_qwen
