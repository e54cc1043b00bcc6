/*
 * Fills a WhisperHParams from GGUF metadata and rejects settings that the rest of the Whisper code
 * cannot run. Control passes from read_whisper_hparams through three steps in a fixed order:
 * read_keys copies the keys, validate checks signs, divisibility and supported modes, and
 * check_bounds applies upper limits and relations between fields. Each step relies on the one
 * before, since the limits subtract from and multiply values already known to be positive. The
 * struct passed in is the only shared state. The optional readers differ on a missing key: some
 * write a default, others leave the field as it was.
 */
#include "models/whisper/hparams.h"

#include "core/kv.h"
#include "core/log.h"
#include "gguf.h"

namespace orvel::whisper {

namespace {

constexpr const char* kTag = "whisper";

orvel_status req_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    return read_required_u32_kv(ctx, key, kTag, out);
}
orvel_status req_str(const gguf_context* ctx, const char* key, std::string& out) {
    return read_required_string_kv(ctx, key, kTag, out);
}

// Goes key by key and stops at the first failure, so hp can be partly filled when an error comes
// back. Required keys go through req_u32 and req_str. Optional ones either name their default here
// or rely on the initial value in WhisperHParams, so hp should arrive freshly constructed.
orvel_status read_keys(const gguf_context* ctx, WhisperHParams& hp) {
    ORVEL_TRY(req_u32(ctx, "stt.whisper.encoder.n_layers", hp.enc_n_layers));
    ORVEL_TRY(req_u32(ctx, "stt.whisper.encoder.d_model", hp.enc_d_model));
    ORVEL_TRY(req_u32(ctx, "stt.whisper.encoder.n_heads", hp.enc_n_heads));
    ORVEL_TRY(req_u32(ctx, "stt.whisper.encoder.ffn_dim", hp.enc_ffn_dim));
    ORVEL_TRY(req_u32(ctx, "stt.whisper.encoder.num_mel_bins", hp.num_mel_bins));
    ORVEL_TRY(req_u32(ctx, "stt.whisper.encoder.max_source_positions", hp.max_source_positions));
    ORVEL_TRY(req_str(ctx, "stt.whisper.encoder.activation", hp.enc_activation));
    ORVEL_TRY(req_u32(ctx, "stt.whisper.decoder.n_layers", hp.dec_n_layers));
    ORVEL_TRY(req_u32(ctx, "stt.whisper.decoder.d_model", hp.dec_d_model));
    ORVEL_TRY(req_u32(ctx, "stt.whisper.decoder.n_heads", hp.dec_n_heads));
    ORVEL_TRY(req_u32(ctx, "stt.whisper.decoder.ffn_dim", hp.dec_ffn_dim));
    ORVEL_TRY(req_u32(ctx, "stt.whisper.decoder.max_target_positions", hp.max_target_positions));
    ORVEL_TRY(req_u32(ctx, "stt.whisper.decoder.vocab_size", hp.vocab_size));
    ORVEL_TRY(req_str(ctx, "stt.whisper.decoder.activation", hp.dec_activation));
    // The default matches the only value validate accepts, so a file without this key loads and
    // only an explicit false is refused. The same holds for scale_embedding, dither, pad_mode,
    // center and mel_norm below.
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.whisper.decoder.tie_word_embeddings", kTag, true, hp.tie_word_embeddings));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.whisper.decoder.scale_embedding", kTag, false, hp.scale_embedding));
    ORVEL_TRY(req_u32(ctx, "stt.whisper.decoder_start_token_id", hp.decoder_start_token_id));
    ORVEL_TRY(req_u32(ctx, "stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id));
    // No default is passed for these four ids: a missing key leaves the field at its initial -1,
    // which stands for "not given" in the later checks.
    ORVEL_TRY(read_optional_u32_kv(ctx, "stt.whisper.sot_token_id", kTag, hp.sot_token_id));
    ORVEL_TRY(read_optional_u32_kv(ctx, "stt.whisper.transcribe_token_id", kTag, hp.asr_task_token_id));
    ORVEL_TRY(read_optional_u32_kv(ctx, "stt.whisper.translate_token_id", kTag, hp.translate_token_id));
    ORVEL_TRY(read_optional_u32_kv(ctx, "stt.whisper.prev_sot_token_id", kTag, hp.prev_sot_token_id));
    ORVEL_TRY(read_optional_i32_array_kv(ctx, "stt.whisper.suppress_tokens", kTag, hp.suppress_tokens));
    ORVEL_TRY(read_optional_i32_array_kv(ctx, "stt.whisper.begin_suppress_tokens", kTag, hp.begin_suppress_tokens));
    ORVEL_TRY(req_str(ctx, "stt.frontend.type", hp.fe_type));
    ORVEL_TRY(req_u32(ctx, "stt.frontend.num_mels", hp.fe_num_mels));
    ORVEL_TRY(req_u32(ctx, "stt.frontend.sample_rate", hp.fe_sample_rate));
    ORVEL_TRY(req_u32(ctx, "stt.frontend.n_fft", hp.fe_n_fft));
    ORVEL_TRY(req_u32(ctx, "stt.frontend.win_length", hp.fe_win_length));
    ORVEL_TRY(req_u32(ctx, "stt.frontend.hop_length", hp.fe_hop_length));
    ORVEL_TRY(req_str(ctx, "stt.frontend.window", hp.fe_window));
    ORVEL_TRY(req_str(ctx, "stt.frontend.normalize", hp.fe_normalize));
    ORVEL_TRY(read_optional_f32_kv(ctx, "stt.frontend.dither", kTag, 0.0f, hp.fe_dither));
    ORVEL_TRY(read_optional_f32_kv(ctx, "stt.frontend.pre_emphasis", kTag, 0.0f, hp.fe_pre_emphasis));
    ORVEL_TRY(read_optional_f32_kv(ctx, "stt.frontend.f_min", kTag, 0.0f, hp.fe_f_min));
    ORVEL_TRY(read_optional_f32_kv(ctx, "stt.frontend.f_max", kTag, 8000.0f, hp.fe_f_max));
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.frontend.pad_mode", kTag, "reflect", hp.fe_pad_mode));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.frontend.center", kTag, true, hp.fe_center));
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.frontend.mel_norm", kTag, "slaney", hp.fe_mel_norm));
    ORVEL_TRY(read_optional_u32_kv(ctx, "stt.frontend.chunk_length", kTag, hp.fe_chunk_length));
    ORVEL_TRY(read_optional_u32_kv(ctx, "stt.frontend.n_samples", kTag, hp.fe_n_samples));
    ORVEL_TRY(read_optional_u32_kv(ctx, "stt.frontend.nb_max_frames", kTag, hp.fe_nb_max_frames));
    // A missing capability key counts as not supported, so a file has to state each capability to
    // have it.
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.capability.lang_detect", kTag, false, hp.cap_lang_detect));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.capability.translate", kTag, false, hp.cap_translate));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.capability.timestamps", kTag, false, hp.cap_timestamps));
    // Must run after decoder_start_token_id has been read and before check_bounds, whose range for
    // sot_token_id starts at 0 and would refuse the -1 of an absent key.
    if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
    return ORVEL_STATUS_OK;
}

// Returns at the first rule broken, with one message. The positivity tests come before the
// divisions and comparisons that depend on them, so keep that order when adding a rule.
orvel_status validate(const WhisperHParams& hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.num_mel_bins < 1 || hp.max_source_positions < 1)
        return load_fail("whisper: encoder hparams must be positive");
    // The test above has ruled out zero and negative values, so the modulo cannot divide by zero
    // and the casts to unsigned keep the values. A width of 384 with 6 heads passes with 64 per
    // head; 384 with 5 leaves 4 over and fails.
    if (static_cast<uint32_t>(hp.enc_d_model) % static_cast<uint32_t>(hp.enc_n_heads) != 0)
        return load_fail("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_ffn_dim < 1 ||
        hp.max_target_positions < 1 || hp.vocab_size < 1)
        return load_fail("whisper: decoder hparams must be positive");
    if (static_cast<uint32_t>(hp.dec_d_model) % static_cast<uint32_t>(hp.dec_n_heads) != 0)
        return load_fail("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    // This equality also carries the upper limit: check_bounds lists only the encoder's d_model,
    // and the decoder's is bounded because it is the same number.
    if (hp.enc_d_model != hp.dec_d_model)
        return load_fail("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                    hp.enc_d_model, hp.dec_d_model);
    if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu")
        return load_fail("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                    hp.enc_activation.c_str(), hp.dec_activation.c_str());
    if (!hp.tie_word_embeddings)
        return load_fail("whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
                    "tensor in the catalog)");
    if (hp.scale_embedding)
        return load_fail("whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not "
                    "apply the sqrt(d_model) embed scale)");
    // Only the lower end is tested here. The upper end depends on vocab_size and is checked in
    // check_bounds.
    if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0)
        return load_fail("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    if (hp.fe_num_mels < 1 || hp.fe_sample_rate < 1 || hp.fe_n_fft < 1 || hp.fe_win_length < 1 ||
        hp.fe_hop_length < 1)
        return load_fail("whisper: frontend dimensions must be positive");
    // As with d_model, equality lets check_bounds limit n_fft alone and have win_length covered. A
    // window of 400 with an n_fft of 512 is refused.
    if (hp.fe_win_length != hp.fe_n_fft)
        return load_fail("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                    hp.fe_win_length, hp.fe_n_fft);
    // The front end's mel rows are the encoder's input channels, so both counts have to agree, for
    // example 80 and 80. It also puts fe_num_mels under the kMaxMels limit applied to
    // num_mel_bins.
    if (hp.fe_num_mels != hp.num_mel_bins)
        return load_fail("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe_num_mels, hp.num_mel_bins);
    if (hp.fe_type != "mel") return load_fail("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
    // Both spellings are accepted, and nothing here tells them apart afterwards except the string
    // kept in fe_window.
    if (hp.fe_window != "hann" && hp.fe_window != "hann_periodic")
        return load_fail("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                    hp.fe_window.c_str());
    if (hp.fe_normalize != "whisper_logmel")
        return load_fail("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                    hp.fe_normalize.c_str());
    if (hp.fe_mel_norm != "slaney")
        return load_fail("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                    hp.fe_mel_norm.c_str());
    if (hp.fe_pad_mode != "reflect")
        return load_fail("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                    hp.fe_pad_mode.c_str());
    if (!hp.fe_center) return load_fail("whisper: non-centered STFT is not supported");
    // The exact comparison is intended for a value that is either absent, hence 0.0, or written as
    // zero. A NaN compares unequal and is refused too.
    if (hp.fe_dither != 0.0f)
        return load_fail("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                    static_cast<double>(hp.fe_dither));
    return ORVEL_STATUS_OK;
}

// Everything that sizes a cache, a graph, a table read or a product is
// bounded before it gets there; the special ids the decoder embeds must be
// rows of the token table (ggml's row gather aborts on an id outside it).
orvel_status check_bounds(const WhisperHParams& hp) {
    // Inclusive ranges, held as int64_t so that every field fits the same row type. Several upper
    // ends come from other fields: heads cannot exceed the width, and a token id cannot exceed
    // vocab_size - 1, which is at least 0 because validate has required vocab_size >= 1. The three
    // ids starting at -1 may be absent; sot_token_id may not, since read_keys has given it a
    // fallback.
    const struct {
        const char* key;
        int64_t value;
        int64_t lo, hi;
    } ranges[] = {
        {"stt.whisper.encoder.n_layers", hp.enc_n_layers, 1, kMaxLayers},
        {"stt.whisper.encoder.d_model", hp.enc_d_model, 1, kMaxWidth},
        {"stt.whisper.encoder.n_heads", hp.enc_n_heads, 1, hp.enc_d_model},
        {"stt.whisper.encoder.ffn_dim", hp.enc_ffn_dim, 1, kMaxWidth},
        {"stt.whisper.encoder.num_mel_bins", hp.num_mel_bins, 1, kMaxMels},
        {"stt.whisper.encoder.max_source_positions", hp.max_source_positions, 1, kMaxContext},
        {"stt.whisper.decoder.n_layers", hp.dec_n_layers, 1, kMaxLayers},
        {"stt.whisper.decoder.n_heads", hp.dec_n_heads, 1, hp.dec_d_model},
        {"stt.whisper.decoder.ffn_dim", hp.dec_ffn_dim, 1, kMaxWidth},
        {"stt.whisper.decoder.max_target_positions", hp.max_target_positions, 1, kMaxContext},
        {"stt.whisper.decoder.vocab_size", hp.vocab_size, 1, kMaxVocab},
        {"stt.frontend.sample_rate", hp.fe_sample_rate, 1, kMaxSampleRate},
        {"stt.frontend.n_fft", hp.fe_n_fft, 1, kMaxFft},
        {"stt.frontend.hop_length", hp.fe_hop_length, 1, kMaxFft},
        {"stt.whisper.decoder_start_token_id", hp.decoder_start_token_id, 0, hp.vocab_size - 1},
        {"stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id, 0, hp.vocab_size - 1},
        {"stt.whisper.sot_token_id", hp.sot_token_id, 0, hp.vocab_size - 1},
        {"stt.whisper.transcribe_token_id", hp.asr_task_token_id, -1, hp.vocab_size - 1},
        {"stt.whisper.translate_token_id", hp.translate_token_id, -1, hp.vocab_size - 1},
        {"stt.whisper.prev_sot_token_id", hp.prev_sot_token_id, -1, hp.vocab_size - 1},
    };
    for (const auto& r : ranges) ORVEL_TRY(check_kv_range(kTag, r.key, r.value, r.lo, r.hi));
    // Runs after the table so that max_source_positions is at most kMaxContext and doubling it
    // gives at most 8192. Whisper's encoder halves the frame count in its second convolution,
    // hence the even number and the factor of 2: 3000 frames need 1500 positions.
    const int32_t frames = window_frames(hp);
    if (frames % 2 != 0 || frames > 2 * hp.max_source_positions)
        return load_fail("whisper: stt.frontend.nb_max_frames = %d must be even and at most 2 x max_source_positions (%d)",
                    frames, 2 * hp.max_source_positions);
    // The audio of a window must fit in its frames. With the defaults and a hop of 160, 3000 x 160
    // = 480000 samples, which is exactly the limit and passes; a hop of 128 would allow only
    // 384000 and fail unless n_samples is lowered.
    const int64_t samples = window_samples(hp);
    if (samples > static_cast<int64_t>(frames) * hp.fe_hop_length)
        return load_fail("whisper: stt.frontend.n_samples = %lld exceeds nb_max_frames x hop_length (%lld)",
                    static_cast<long long>(samples), static_cast<long long>(frames) * hp.fe_hop_length);
    return ORVEL_STATUS_OK;
}

} // namespace

// Zero and negative counts mean "not given" and select the default, so callers should use this
// instead of reading fe_nb_max_frames directly. check_bounds tests the value returned here,
// default included.
int32_t window_frames(const WhisperHParams& hp) {
    return hp.fe_nb_max_frames >= 1 ? hp.fe_nb_max_frames : kDefaultWindowFrames;
}

// Same rule as window_frames. The two defaults are chosen independently, so a file that gives only
// one of the pair is still held to the frames x hop_length check.
int32_t window_samples(const WhisperHParams& hp) {
    return hp.fe_n_samples >= 1 ? hp.fe_n_samples : kDefaultWindowSamples;
}

orvel_status read_optional_u32_kv(const gguf_context* ctx, const char* key, const char* tag, int32_t& dst) {
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key, v)) {
    // dst is left alone, so the value the caller put there acts as the default; for the token ids
    // in WhisperHParams that is -1, for the front-end sizes 0.
    case KvResult::Missing: return ORVEL_STATUS_OK;
    case KvResult::Ok: dst = static_cast<int32_t>(v); return ORVEL_STATUS_OK;
    default: return load_fail("%s: KV %s has wrong type", kTag, key);
    }
}

orvel_status read_optional_i32_array_kv(const gguf_context* ctx, const char* key, const char* tag,
                                        std::vector<int32_t>& dst) {
    // Reading into a scratch vector keeps dst unchanged on a missing key or a wrong type. A key
    // that is present replaces the whole vector instead of appending to it.
    std::vector<int32_t> scratch;
    switch (read_int32_array_kv(ctx, key, scratch)) {
    case KvResult::Missing: return ORVEL_STATUS_OK;
    case KvResult::Ok: dst = std::move(scratch); return ORVEL_STATUS_OK;
    default: return load_fail("%s: KV %s has wrong type (expected int32 array)", kTag, key);
    }
}

orvel_status read_optional_f32_kv(const gguf_context* ctx, const char* key, const char* tag, float def, float& dst) {
    float v = def;
    switch (read_float32_kv(ctx, key, v)) {
    // Unlike the u32 and array readers, this one writes dst when the key is missing, so an earlier
    // value does not survive. That is how fe_f_max becomes 8000 although the struct starts it at
    // 0.
    case KvResult::Missing: dst = def; return ORVEL_STATUS_OK;
    case KvResult::Ok: dst = v; return ORVEL_STATUS_OK;
    default: return load_fail("%s: KV %s has wrong type", kTag, key);
    }
}

// The fields of hp are usable only when this returns ORVEL_STATUS_OK; after a failure they hold
// whatever had been read by then. validate has to precede check_bounds, which assumes a positive
// vocabulary, equal widths and a window as long as n_fft.
orvel_status read_whisper_hparams(const gguf_context* ctx, WhisperHParams& hp) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    ORVEL_TRY(read_keys(ctx, hp));
    ORVEL_TRY(validate(hp));
    ORVEL_TRY(check_bounds(hp));
    return check_min_hop(kTag, hp.fe_hop_length);
}

} // namespace orvel::whisper
