/*
 * Fills one struct from a model file's GGUF metadata and refuses any set of values the encoder and
 * decoder graphs cannot be built from. Control runs in one line: encoder keys, decoder keys, token
 * ids, front-end keys, then the relations between fields, the numeric ranges and last the hop
 * length. Each step hands its status to ORVEL_TRY, and the first failure ends the load. Values go
 * straight into the caller's struct as they are read, so after a failure it holds a partly filled
 * or unchecked mix and should be used only when the status is OK.
 */
#include "models/qwen3_asr/hparams.h"

#include <utility>

#include "core/kv.h"
#include "core/log.h"
#include "gguf.h"

namespace orvel::qwen3_asr {

namespace {

// Passed to the key readers and range checks. The load_fail messages below spell the same prefix
// out in their literals, so a change here has to be made there too.
constexpr const char* kTag = "qwen3_asr";

orvel_status read_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    return read_required_u32_kv(ctx, key, kTag, out);
}

// Takes no fallback argument, unlike the optional bool and string readers, so the default for an
// absent key is the one in the struct's initialisers.
orvel_status read_optional_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    return read_optional_u32_keep_kv(ctx, key, kTag, out);
}

// Tests the relations between fields and the variants the graphs support; upper limits are left to
// check_bounds. The order matters inside: each positivity test comes before the remainder that
// divides by one of its fields.
orvel_status validate(const QwenAsrHParams& hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim <= 0 ||
        hp.enc_num_mel_bins <= 0 || hp.enc_downsample_hidden <= 0 || hp.enc_output_dim <= 0)
        return load_fail("qwen3_asr: encoder hparams must be positive");
    // Attention splits a row of d_model values into n_heads equal slices. 1024 over 16 heads gives
    // 64 each, while 1000 over 16 leaves 8 values without a head.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return load_fail("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                         hp.enc_n_heads);
    // No test ties dec_hidden to the head count, because head_dim is a key of its own and n_heads
    // * head_dim may differ from the hidden width.
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate <= 0)
        return load_fail("qwen3_asr: decoder hparams must be positive");
    // Each key/value head is shared by a whole group of query heads: 16 and 8 make groups of 2, 16
    // and 6 leave 4 query heads over.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return load_fail("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
    // Two names for one function, x * sigmoid(x), so both spellings can run the same graph.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
        return load_fail("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                         hp.dec_hidden_act.c_str());
    if (hp.enc_activation != "gelu")
        return load_fail("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    if (hp.frontend_type != "mel")
        return load_fail("qwen3_asr: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    // Tied means the output projection reuses the token embedding matrix. A file without the key
    // passes, since the reader falls back to true.
    if (!hp.dec_tie_word_embeddings)
        return load_fail(
            "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied "
            "lm_head)");
    // 64-bit: the sections are u32 values from the file.
    const int64_t sections = static_cast<int64_t>(hp.dec_rope_mrope_section_t) + hp.dec_rope_mrope_section_h +
                             hp.dec_rope_mrope_section_w;
    // Rotary positions turn pairs of values, so a head has head_dim / 2 pairs to share among the
    // three sections. With head_dim 128, 24 + 20 + 20 = 64 passes and 24 + 20 + 16 = 60 does not.
    // When all three axes carry the same position, sections that cover every pair amount to plain
    // RoPE. The halving rounds down, so 127 would be treated as 63 here; check_bounds refuses odd
    // widths.
    if (sections != hp.dec_head_dim / 2)
        return load_fail("qwen3_asr: mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE reduction no "
                         "longer valid",
                         static_cast<long long>(sections), hp.dec_head_dim / 2);
    if (!hp.dec_rope_mrope_interleaved)
        return load_fail("qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
                         "interleaved MRoPE layout");
    if (hp.enc_output_dim != hp.dec_hidden)
        return load_fail("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                         hp.enc_output_dim, hp.dec_hidden);
    return ORVEL_STATUS_OK;
}

// What the eleven checks let through but would size a buffer past reason,
// index past a table or reach a ggml assert.
orvel_status check_bounds(const QwenAsrHParams& hp) {
    // Limits are inclusive. The whole table is computed before any row is tested, so the
    // arithmetic has to hold for raw file values: the head product is widened first because 65536
    // * 65536 no longer fits 32 bits, and vocab_size is widened before 1 is taken off. A
    // vocabulary of 100 allows ids 0 to 99. The encoder's layer cap is the tighter one: 128 blocks
    // of about 40 nodes come to 5120 of the graph's 8192.
    const struct {
        const char* key;
        int64_t value, lo, hi;
    } ranges[] = {
        {"stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers, 1, kMaxEncoderLayers},
        {"stt.qwen3_asr.encoder.d_model", hp.enc_d_model, 1, kMaxWidth},
        {"stt.qwen3_asr.encoder.n_heads", hp.enc_n_heads, 1, kMaxWidth},
        {"stt.qwen3_asr.encoder.ffn_dim", hp.enc_ffn_dim, 1, kMaxWidth},
        {"stt.qwen3_asr.encoder.num_mel_bins", hp.enc_num_mel_bins, 1, kMaxWidth},
        {"stt.qwen3_asr.encoder.downsample_hidden", hp.enc_downsample_hidden, 1, kMaxWidth},
        {"stt.qwen3_asr.encoder.output_dim", hp.enc_output_dim, 1, kMaxWidth},
        {"stt.qwen3_asr.encoder.n_window", hp.enc_n_window, 1, kMaxWindow},
        {"stt.qwen3_asr.decoder.n_layers", hp.dec_n_layers, 1, kMaxLayers},
        {"stt.qwen3_asr.decoder.hidden_size", hp.dec_hidden, 1, kMaxWidth},
        {"stt.qwen3_asr.decoder.intermediate_size", hp.dec_intermediate, 1, kMaxWidth},
        {"stt.qwen3_asr.decoder.n_heads", hp.dec_n_heads, 1, kMaxWidth},
        {"stt.qwen3_asr.decoder.n_kv_heads", hp.dec_n_kv_heads, 1, kMaxWidth},
        {"stt.qwen3_asr.decoder.head_dim", hp.dec_head_dim, 1, kMaxWidth},
        {"stt.qwen3_asr.decoder.n_heads * head_dim", static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim, 1,
         kMaxWidth},
        {"stt.qwen3_asr.decoder.max_position_embeddings", hp.dec_max_position_embeddings, 1, kMaxPositions},
        {"stt.qwen3_asr.decoder.vocab_size", hp.dec_vocab_size, 1, kMaxVocab},
        {"stt.qwen3_asr.audio_token_id", hp.audio_token_id, 0, static_cast<int64_t>(hp.dec_vocab_size) - 1},
        {"stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id, 0, static_cast<int64_t>(hp.dec_vocab_size) - 1},
        {"stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id, 0, static_cast<int64_t>(hp.dec_vocab_size) - 1},
    };
    // Rows are tested in table order, so a bad vocab_size is reported as such before the token ids
    // are measured against it.
    for (const auto& r : ranges) ORVEL_TRY(check_kv_range(kTag, r.key, r.value, r.lo, r.hi));
    // ggml's RMS norm asserts a non-negative epsilon (NaN fails it too); real
    // models use 1e-6. A theta of 0, below or not finite has no frequencies.
    ORVEL_TRY(check_kv_range_f(kTag, "stt.qwen3_asr.decoder.rms_norm_eps", hp.dec_rms_norm_eps, 0.0, 1.0));
    ORVEL_TRY(check_kv_range_f(kTag, "stt.qwen3_asr.decoder.rope_theta", hp.dec_rope_theta, kMinPositiveF32,
                               kMaxFiniteF32));
    // ggml's CPU RoPE rotates pairs of values.
    if (hp.dec_head_dim % 2 != 0) return load_fail("qwen3_asr: decoder head_dim (%d) must be even", hp.dec_head_dim);
    // The position table's increment is ln(10000) / (d_model / 2 - 1).
    if (hp.enc_d_model == 2) return load_fail("qwen3_asr: encoder d_model (2) is too small for the position table");
    // The encoder input is sized from one and filled from the other.
    if (hp.enc_num_mel_bins != hp.num_mels)
        return load_fail("qwen3_asr: encoder num_mel_bins (%d) != frontend num_mels (%d)", hp.enc_num_mel_bins,
                         hp.num_mels);
    return ORVEL_STATUS_OK;
}

} // namespace

// Requires every key to be read before any value is judged, so a missing key is reported ahead of
// a bad value elsewhere. eos_token_id and n_vocab_pieces are not touched here.
orvel_status read_qwen3_asr_hparams(const gguf_context* ctx, QwenAsrHParams& hp) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;

    // Pairs each key with the address of its field, so a new integer key needs one row. Strings,
    // floats and bools use other readers and stay outside the tables.
    const std::pair<const char*, int32_t*> encoder[] = {
        {"stt.qwen3_asr.encoder.n_layers", &hp.enc_n_layers},
        {"stt.qwen3_asr.encoder.d_model", &hp.enc_d_model},
        {"stt.qwen3_asr.encoder.n_heads", &hp.enc_n_heads},
        {"stt.qwen3_asr.encoder.ffn_dim", &hp.enc_ffn_dim},
        {"stt.qwen3_asr.encoder.num_mel_bins", &hp.enc_num_mel_bins},
        {"stt.qwen3_asr.encoder.downsample_hidden", &hp.enc_downsample_hidden},
        {"stt.qwen3_asr.encoder.output_dim", &hp.enc_output_dim},
        {"stt.qwen3_asr.encoder.max_source_positions", &hp.enc_max_source_positions},
        {"stt.qwen3_asr.encoder.n_window", &hp.enc_n_window},
        {"stt.qwen3_asr.encoder.n_window_infer", &hp.enc_n_window_infer},
        {"stt.qwen3_asr.encoder.conv_chunksize", &hp.enc_conv_chunksize},
    };
    // The table's const covers the stored pointer, not the field it points to, which is why the
    // reader can write through it.
    for (const auto& [key, field] : encoder) ORVEL_TRY(read_u32(ctx, key, *field));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.qwen3_asr.encoder.activation", kTag, hp.enc_activation));

    const std::pair<const char*, int32_t*> decoder[] = {
        {"stt.qwen3_asr.decoder.n_layers", &hp.dec_n_layers},
        {"stt.qwen3_asr.decoder.hidden_size", &hp.dec_hidden},
        {"stt.qwen3_asr.decoder.intermediate_size", &hp.dec_intermediate},
        {"stt.qwen3_asr.decoder.n_heads", &hp.dec_n_heads},
        {"stt.qwen3_asr.decoder.n_kv_heads", &hp.dec_n_kv_heads},
        {"stt.qwen3_asr.decoder.head_dim", &hp.dec_head_dim},
    };
    for (const auto& [key, field] : decoder) ORVEL_TRY(read_u32(ctx, key, *field));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.qwen3_asr.decoder.hidden_act", kTag, hp.dec_hidden_act));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.qwen3_asr.decoder.rms_norm_eps", kTag, hp.dec_rms_norm_eps));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.qwen3_asr.decoder.rope_theta", kTag, hp.dec_rope_theta));
    ORVEL_TRY(read_u32(ctx, "stt.qwen3_asr.decoder.rope_mrope_section_t", hp.dec_rope_mrope_section_t));
    ORVEL_TRY(read_u32(ctx, "stt.qwen3_asr.decoder.rope_mrope_section_h", hp.dec_rope_mrope_section_h));
    ORVEL_TRY(read_u32(ctx, "stt.qwen3_asr.decoder.rope_mrope_section_w", hp.dec_rope_mrope_section_w));
    // Falls back to true, the one value validate accepts, so only a file that says false outright
    // is refused.
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.qwen3_asr.decoder.rope_mrope_interleaved", kTag, true,
                                    hp.dec_rope_mrope_interleaved));
    ORVEL_TRY(read_u32(ctx, "stt.qwen3_asr.decoder.max_position_embeddings", hp.dec_max_position_embeddings));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.qwen3_asr.decoder.tie_word_embeddings", kTag, true,
                                    hp.dec_tie_word_embeddings));
    ORVEL_TRY(read_u32(ctx, "stt.qwen3_asr.decoder.vocab_size", hp.dec_vocab_size));

    ORVEL_TRY(read_u32(ctx, "stt.qwen3_asr.audio_token_id", hp.audio_token_id));
    ORVEL_TRY(read_u32(ctx, "stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id));
    ORVEL_TRY(read_u32(ctx, "stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id));

    // The type is compared with "mel" only in validate, after the remaining front-end keys. A file
    // of another type that lacks one of the required keys therefore fails with the reader's status
    // instead.
    ORVEL_TRY(read_required_string_kv(ctx, "stt.frontend.type", kTag, hp.frontend_type));
    const std::pair<const char*, int32_t*> frontend[] = {
        {"stt.frontend.num_mels", &hp.num_mels}, {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},       {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length},
    };
    for (const auto& [key, field] : frontend) ORVEL_TRY(read_u32(ctx, key, *field));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.frontend.window", kTag, hp.window));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.frontend.normalize", kTag, hp.normalize));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.dither", kTag, hp.dither));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.pre_emphasis", kTag, hp.pre_emphasis));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.f_min", kTag, hp.f_min));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.f_max", kTag, hp.f_max));
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.frontend.pad_mode", kTag, "reflect", hp.pad_mode));
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.frontend.mel_norm", kTag, "slaney", hp.mel_norm));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.frontend.center", kTag, true, hp.center));
    // Files may leave these three out: neither validate nor check_bounds looks at them.
    ORVEL_TRY(read_optional_u32(ctx, "stt.frontend.chunk_length", hp.chunk_length));
    ORVEL_TRY(read_optional_u32(ctx, "stt.frontend.n_samples", hp.n_samples));
    ORVEL_TRY(read_optional_u32(ctx, "stt.frontend.nb_max_frames", hp.nb_max_frames));

    // The two checks overlap at the low end, and this order decides the message: an encoder with 0
    // layers stops in validate, one with 200 passes it and stops at the range table.
    ORVEL_TRY(validate(hp));
    ORVEL_TRY(check_bounds(hp));
    // The hop sets how many frames a clip yields: 16000 samples make about 100 frames at a hop of
    // 160 but about 16000 at a hop of 1. This last status is the function's result.
    return check_min_hop(kTag, hp.hop_length);
}

} // namespace orvel::qwen3_asr
