/*
 * Fills one VoxtralHParams from the GGUF metadata and refuses values the model cannot run with.
 * read_voxtral_hparams walks the keys group by group through small tables that pair a key with the
 * field it fills, and the first failing read ends the load. Once the struct is full, validate
 * checks how the fields relate, check_bounds caps their sizes and the hop is checked last.
 * chunk_geometry stands apart: it is plain arithmetic on a filled struct and reports no errors, so
 * callers compare its figures themselves.
 */
#include "models/voxtral/hparams.h"

#include <utility>

#include "core/kv.h"
#include "core/log.h"
#include "gguf.h"

namespace orvel::voxtral {

namespace {

constexpr const char* kTag = "voxtral";

orvel_status read_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    return read_required_u32_kv(ctx, key, kTag, out);
}

orvel_status read_optional_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    return read_optional_u32_keep_kv(ctx, key, kTag, out);
}

// Stops at the first failed check. Order matters: each positivity check comes before the divisions
// that use its fields, so a zero n_heads, downsample_factor or n_kv_heads gives a message instead
// of a division by zero.
orvel_status validate(const VoxtralHParams& hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.num_mel_bins < 1 || hp.max_source_positions < 1)
        return load_fail("voxtral: encoder hparams must be positive");
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return load_fail("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                         hp.enc_n_heads);
    // head_dim is missing from the positivity check above because this equality covers it: d_model
    // is an exact multiple of n_heads here, so the quotient is at least 1. A width of 1280 with 20
    // heads demands a head_dim of 64.
    if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads)
        return load_fail("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                         hp.enc_d_model / hp.enc_n_heads);
    if (hp.downsample_factor < 1 || hp.proj_input_dim < 1)
        return load_fail("voxtral: projector hparams must be positive");
    // 64-bit: both are u32 values from the file.
    const int64_t stacked = static_cast<int64_t>(hp.enc_d_model) * hp.downsample_factor;
    // The projector reads downsample_factor encoder rows laid end to end, so its input width is
    // fixed by the other two values: 1280 x 4 must give 5120.
    if (hp.proj_input_dim != stacked)
        return load_fail("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                         static_cast<long long>(stacked));
    // A chunk has to divide into whole stacked rows. 1500 positions by 4 make 375 rows, while 1502
    // would leave two frames that fill no row.
    if (hp.max_source_positions % hp.downsample_factor != 0)
        return load_fail("voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                         hp.max_source_positions, hp.downsample_factor);
    if (hp.n_layers < 1 || hp.hidden_size < 1 || hp.n_heads < 1 || hp.n_kv_heads < 1 || hp.head_dim < 1 ||
        hp.intermediate_size < 1)
        return load_fail("voxtral: decoder hparams must be positive");
    // Each key/value head serves an equal group of query heads: 32 heads over 8 key/value heads
    // make groups of 4.
    if (hp.n_heads % hp.n_kv_heads != 0)
        return load_fail("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", hp.n_heads, hp.n_kv_heads);
    // Two names for the same function, so both pass. The match is exact, and "SiLU" is refused.
    if (hp.hidden_act != "silu" && hp.hidden_act != "swish")
        return load_fail("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.hidden_act.c_str());
    if (hp.enc_activation != "gelu")
        return load_fail("voxtral: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    if (hp.proj_hidden_act != "gelu")
        return load_fail("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", hp.proj_hidden_act.c_str());
    if (hp.frontend_type != "mel")
        return load_fail("voxtral: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    return ORVEL_STATUS_OK;
}

// What the twelve checks let through but would size a buffer past reason,
// index past a table or reach a ggml assert.
orvel_status check_bounds(const VoxtralHParams& hp) {
    const std::string e = "stt.voxtral.encoder.", d = "stt.voxtral.decoder.";
    // The initialisers are all evaluated before any check runs, so they must be harmless for
    // unchecked values: the two head products are taken in 64 bits, and a vocab_size of 0 merely
    // gives audio_token_id an upper bound of -1. The products need their own rows because n_heads
    // and head_dim could each pass at 65536 while their product is 2^32. downsample_factor has no
    // row; the input_dim cap of 1048576 limits it through validate's equality, to 819 for a width
    // of 1280.
    const struct {
        std::string key;
        int64_t value, lo, hi;
    } ranges[] = {
        {e + "n_layers", hp.enc_n_layers, 1, kMaxEncoderLayers},
        {e + "d_model", hp.enc_d_model, 1, kMaxWidth},
        {e + "n_heads", hp.enc_n_heads, 1, kMaxWidth},
        {e + "ffn_dim", hp.enc_ffn_dim, 1, kMaxWidth},
        {e + "num_mel_bins", hp.num_mel_bins, 1, kMaxWidth},
        {e + "max_source_positions", hp.max_source_positions, 1, kMaxSourcePositions},
        {"stt.voxtral.projector.input_dim", hp.proj_input_dim, 1, 16 * kMaxWidth},
        {d + "n_layers", hp.n_layers, 1, kMaxLayers},
        {d + "hidden_size", hp.hidden_size, 1, kMaxWidth},
        {d + "intermediate_size", hp.intermediate_size, 1, kMaxWidth},
        {d + "n_heads", hp.n_heads, 1, kMaxWidth},
        {d + "n_kv_heads", hp.n_kv_heads, 1, kMaxWidth},
        {d + "head_dim", hp.head_dim, 1, kMaxWidth},
        {d + "n_heads * head_dim", static_cast<int64_t>(hp.n_heads) * hp.head_dim, 1, kMaxWidth},
        {d + "n_kv_heads * head_dim", static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim, 1, kMaxWidth},
        {d + "max_position_embeddings", hp.max_position_embeddings, 1, kMaxPositions},
        {d + "vocab_size", hp.vocab_size, 1, kMaxVocab},
        // Every placeholder passes ggml_get_rows, which asserts its index.
        {"stt.voxtral.audio_token_id", hp.audio_token_id, 0, static_cast<int64_t>(hp.vocab_size) - 1},
    };
    // Rows are checked in table order, so a bad vocab_size is reported before the audio_token_id
    // bound derived from it.
    for (const auto& r : ranges) ORVEL_TRY(check_kv_range(kTag, r.key.c_str(), r.value, r.lo, r.hi));
    // ggml's CPU RoPE rotates pairs of values.
    if (hp.head_dim % 2 != 0) return load_fail("voxtral: decoder head_dim (%d) must be even", hp.head_dim);
    ORVEL_TRY(check_kv_range_f(kTag, (d + "rms_norm_eps").c_str(), hp.rms_norm_eps, 0.0, 1.0));
    // RoPE raises theta to negative powers, so it must stay above zero. The upper bound lies just
    // under the largest finite float, about 3.4028e38, which keeps infinity out.
    ORVEL_TRY(check_kv_range_f(kTag, (d + "rope_theta").c_str(), hp.rope_theta, 1e-30, 3.4e38));
    return ORVEL_STATUS_OK;
}

} // namespace

// Every division is guarded, so this can run on a struct that has not been validated; a figure
// whose inputs are unusable stays 0. With n_samples 480000, a hop of 160, 1500 positions and a
// factor of 4, and no nb_max_frames, it gives 480000 samples, 3000 frames and 375 tokens.
ChunkGeometry chunk_geometry(const VoxtralHParams& hp) {
    ChunkGeometry g;
    // An explicit sample count wins over a length in seconds, and zero or less in either field
    // counts as not given.
    if (hp.n_samples > 0) {
        g.chunk_samples = hp.n_samples;
    } else if (hp.chunk_length > 0) {
        g.chunk_samples = static_cast<int64_t>(hp.chunk_length) * hp.sample_rate;
    } else {
        g.chunk_samples = 30 * static_cast<int64_t>(hp.sample_rate);
    }
    // A stated frame count is taken as it is, even if it disagrees with the samples and the hop.
    // check_chunk_geometry in model.cpp compares the two.
    if (hp.nb_max_frames > 0) {
        g.frames_per_chunk = hp.nb_max_frames;
    } else if (hp.hop_length > 0) {
        // The division rounds down, so samples short of a full hop vanish from the frame count.
        g.frames_per_chunk = g.chunk_samples / hp.hop_length;
    }
    if (hp.max_source_positions >= 1 && hp.downsample_factor >= 1)
        g.tokens_per_chunk = hp.max_source_positions / hp.downsample_factor;
    return g;
}

// Fields are written as they are read, so after a failure hp holds a mix of file values and
// earlier contents and must not be used.
orvel_status read_voxtral_hparams(const gguf_context* ctx, VoxtralHParams& hp) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;

    // enc_head_dim is read although it could be computed, which lets validate catch a file whose
    // widths contradict each other.
    const std::pair<const char*, int32_t*> encoder[] = {
        {"stt.voxtral.encoder.n_layers", &hp.enc_n_layers},
        {"stt.voxtral.encoder.d_model", &hp.enc_d_model},
        {"stt.voxtral.encoder.n_heads", &hp.enc_n_heads},
        {"stt.voxtral.encoder.head_dim", &hp.enc_head_dim},
        {"stt.voxtral.encoder.ffn_dim", &hp.enc_ffn_dim},
        {"stt.voxtral.encoder.num_mel_bins", &hp.num_mel_bins},
        {"stt.voxtral.encoder.max_source_positions", &hp.max_source_positions},
    };
    for (const auto& [key, field] : encoder) ORVEL_TRY(read_u32(ctx, key, *field));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.voxtral.encoder.activation", kTag, hp.enc_activation));

    ORVEL_TRY(read_u32(ctx, "stt.voxtral.projector.downsample_factor", hp.downsample_factor));
    ORVEL_TRY(read_u32(ctx, "stt.voxtral.projector.input_dim", hp.proj_input_dim));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.voxtral.projector.hidden_act", kTag, hp.proj_hidden_act));

    const std::pair<const char*, int32_t*> decoder[] = {
        {"stt.voxtral.decoder.n_layers", &hp.n_layers},
        {"stt.voxtral.decoder.hidden_size", &hp.hidden_size},
        {"stt.voxtral.decoder.intermediate_size", &hp.intermediate_size},
        {"stt.voxtral.decoder.n_heads", &hp.n_heads},
        {"stt.voxtral.decoder.n_kv_heads", &hp.n_kv_heads},
        {"stt.voxtral.decoder.head_dim", &hp.head_dim},
    };
    for (const auto& [key, field] : decoder) ORVEL_TRY(read_u32(ctx, key, *field));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.voxtral.decoder.hidden_act", kTag, hp.hidden_act));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.voxtral.decoder.rms_norm_eps", kTag, hp.rms_norm_eps));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.voxtral.decoder.rope_theta", kTag, hp.rope_theta));
    ORVEL_TRY(read_u32(ctx, "stt.voxtral.decoder.max_position_embeddings", hp.max_position_embeddings));
    // Only its type is checked: the head is always dec.output.weight.
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.voxtral.decoder.tie_word_embeddings", kTag, false,
                                    hp.tie_word_embeddings));
    ORVEL_TRY(read_u32(ctx, "stt.voxtral.decoder.vocab_size", hp.vocab_size));
    ORVEL_TRY(read_u32(ctx, "stt.voxtral.audio_token_id", hp.audio_token_id));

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
    // These optional keys carry their fallback in the call, so the front-end gets a definite value
    // for pad_mode, center and mel_norm.
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.frontend.pad_mode", kTag, "reflect", hp.pad_mode));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.frontend.center", kTag, true, hp.center));
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.frontend.mel_norm", kTag, "slaney", hp.mel_norm));
    // The three chunk keys have no fallback here. chunk_geometry picks between them and treats 0
    // as not given.
    ORVEL_TRY(read_optional_u32(ctx, "stt.frontend.chunk_length", hp.chunk_length));
    ORVEL_TRY(read_optional_u32(ctx, "stt.frontend.n_samples", hp.n_samples));
    ORVEL_TRY(read_optional_u32(ctx, "stt.frontend.nb_max_frames", hp.nb_max_frames));

    // validate runs first because check_bounds leans on its relations: enc_head_dim and
    // downsample_factor are bounded only through the fields that validate ties them to.
    ORVEL_TRY(validate(hp));
    ORVEL_TRY(check_bounds(hp));
    // The hop is checked before success is reported because the caller goes on to divide sample
    // counts by it.
    return check_min_hop(kTag, hp.hop_length);
}

} // namespace orvel::voxtral
