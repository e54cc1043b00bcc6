/*
 * Fills an HParams from GGUF metadata and refuses a file whose values the graphs could not use.
 * read_hparams takes the keys group by group (encoder, projector, decoder, time, front-end) and
 * writes straight into the caller's struct. Then validate checks the choices and relations between
 * fields, check_bounds limits sizes, and check_min_hop has the last word. The first failing step
 * ends the read, so hp may be left partly filled and is usable only after an OK status.
 */
#include "models/voxtral_realtime/hparams.h"

#include <cstdint>
#include <utility>

#include "core/kv.h"
#include "core/log.h"
#include "gguf.h"

namespace orvel::voxtral_realtime {

namespace {

constexpr const char* kTag = "voxtral_realtime";

// These thin readers bind kTag and treat the key as required, so an absent key ends the load. Keys
// that have a default go through the read_optional_ helpers or read_uint32_kv instead.
orvel_status read_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    return read_required_u32_kv(ctx, key, kTag, out);
}

orvel_status read_f32(const gguf_context* ctx, const char* key, float& out) {
    return read_required_f32_kv(ctx, key, kTag, out);
}

orvel_status read_str(const gguf_context* ctx, const char* key, std::string& out) {
    return read_required_string_kv(ctx, key, kTag, out);
}

// Both spellings name the same activation, so either is accepted. The comparison is exact: "SiLU"
// would be refused.
bool silu(const std::string& act) { return act == "silu" || act == "swish"; }

// Checks what the graphs take for granted: positive sizes, matching widths and supported kinds.
// Upper limits are left to check_bounds.
orvel_status validate(const HParams& hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 ||
        hp.enc_ffn_dim < 1 || hp.num_mel_bins < 1 || hp.enc_sliding_window < 1)
        return load_fail("voxtral_realtime: encoder hparams must be positive");
    // The encoder count of key/value heads has no row in check_bounds. This equality gives it the
    // limits of enc_n_heads.
    if (hp.enc_n_heads != hp.enc_n_kv_heads)
        return load_fail("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    // 64-bit: both factors are u32 values from the file.
    const int64_t want_in = static_cast<int64_t>(hp.enc_d_model) * hp.downsample_factor;
    // For example, a d_model of 1280 and a factor of 4 need an input_dim of 5120. A factor of 0
    // with an input_dim of 0 gets through here and is stopped by the lower bound of 1 in
    // check_bounds.
    if (hp.proj_input_dim != want_in)
        return load_fail("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                         hp.proj_input_dim, static_cast<long long>(want_in));
    // Has to come before the remainder below, which would divide by zero if dec_n_kv_heads were 0.
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1)
        return load_fail("voxtral_realtime: decoder hparams must be positive");
    // Each key/value head serves a whole number of query heads: 32 heads over 8 give groups of 4,
    // while 32 over 6 leave 2 and are refused.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return load_fail("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                         hp.dec_n_kv_heads);
    // An absent key reads as true, so this stops only a file that says false outright.
    if (!hp.tie_word_embeddings) return load_fail("voxtral_realtime: decoder expects tied lm_head");
    if (!silu(hp.dec_hidden_act))
        return load_fail("voxtral_realtime: unsupported decoder hidden_act \"%s\"", hp.dec_hidden_act.c_str());
    if (!silu(hp.enc_hidden_act))
        return load_fail("voxtral_realtime: unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
    // Unlike the encoder and decoder activations, this one has a single accepted spelling.
    if (hp.proj_hidden_act != "gelu")
        return load_fail("voxtral_realtime: unsupported projector hidden_act \"%s\"", hp.proj_hidden_act.c_str());
    // The equality also bounds time_embed_dim, which has no row in check_bounds, because
    // dec_hidden does have one.
    if (hp.time_embed_dim != hp.dec_hidden)
        return load_fail("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim,
                         hp.dec_hidden);
    if (hp.frontend_type != "mel")
        return load_fail("voxtral_realtime: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    return ORVEL_STATUS_OK;
}

// What the checks above let through but would divide by zero, size a
// buffer or a graph past reason, or reach a ggml assert.
orvel_status check_bounds(const HParams& hp) {
    const std::string e = "stt.voxtral_realtime.encoder.", p = "stt.voxtral_realtime.projector.",
                      d = "stt.voxtral_realtime.decoder.", t = "stt.voxtral_realtime.time.";
    // Values and limits are 64-bit because the products are computed while the table is built,
    // before any factor has been checked; 65536 * 65536 would not fit in 32 bits. The products
    // need rows of their own: 1024 heads of 128 pass one by one, but make 131072, which is over
    // kMaxWidth.
    const struct {
        std::string key;
        int64_t value, lo, hi;
    } ranges[] = {
        {e + "n_layers", hp.enc_n_layers, 1, kMaxEncoderLayers},
        {e + "d_model", hp.enc_d_model, 1, kMaxWidth},
        {e + "n_heads", hp.enc_n_heads, 1, kMaxWidth},
        {e + "head_dim", hp.enc_head_dim, 1, kMaxWidth},
        {e + "n_heads * head_dim", static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim, 1, kMaxWidth},
        {e + "ffn_dim", hp.enc_ffn_dim, 1, kMaxWidth},
        {e + "num_mel_bins", hp.num_mel_bins, 1, kMaxWidth},
        {e + "sliding_window", hp.enc_sliding_window, 1, kMaxPositions},
        {p + "downsample_factor", hp.downsample_factor, 1, kMaxWidth},
        {p + "input_dim", hp.proj_input_dim, 1, kMaxWidth},
        {p + "audio_length_per_tok", hp.audio_length_per_tok, 1, kMaxWidth},
        {d + "n_layers", hp.dec_n_layers, 1, kMaxDecoderLayers},
        {d + "hidden_size", hp.dec_hidden, 1, kMaxWidth},
        {d + "intermediate_size", hp.dec_intermediate, 1, kMaxWidth},
        {d + "n_heads", hp.dec_n_heads, 1, kMaxWidth},
        {d + "n_kv_heads", hp.dec_n_kv_heads, 1, kMaxWidth},
        {d + "head_dim", hp.dec_head_dim, 1, kMaxWidth},
        {d + "n_heads * head_dim", static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim, 1, kMaxWidth},
        // Sizes nothing by itself: the stream's ring holds min(window, positions).
        {d + "sliding_window", hp.dec_sliding_window, 1, INT32_MAX},
        {d + "max_position_embeddings", hp.dec_max_position_embeddings, 1, kMaxPositions},
        {d + "vocab_size", hp.vocab_size, 1, kMaxVocab},
        {t + "default_num_delay_tokens", hp.default_num_delay_tokens, 0, kMaxDelayTokens},
        {t + "ada_hidden", hp.ada_hidden, 1, kMaxWidth},
        {"stt.frontend.hop_length", hp.hop_length, 1, kMaxWidth},
        {"stt.frontend.hop_length * audio_length_per_tok",
         static_cast<int64_t>(hp.hop_length) * hp.audio_length_per_tok, 1, kMaxWidth},
    };
    // Rows are tested in table order and the first one out of range ends the load, with its key
    // passed along for the report.
    for (const auto& r : ranges) ORVEL_TRY(check_kv_range(kTag, r.key.c_str(), r.value, r.lo, r.hi));
    // The 32 tokens of silence and the prompt assume two embedder frames per
    // mel pair: a token is ds embedder frames, 2 * ds mel hops.
    if (static_cast<int64_t>(hp.audio_length_per_tok) != 2 * static_cast<int64_t>(hp.downsample_factor))
        return load_fail("voxtral_realtime: audio_length_per_tok (%d) != 2 * downsample_factor (%d)",
                         hp.audio_length_per_tok, hp.downsample_factor);
    // Positive floats get a table of their own because their limits are the same for each row.
    const struct {
        std::string key;
        float value;
    } positive[] = {
        {e + "rope_theta", hp.enc_rope_theta},
        {e + "rms_norm_eps", hp.enc_rms_norm_eps},
        {d + "rms_norm_eps", hp.dec_rms_norm_eps},
        {d + "rope_theta", hp.dec_rope_theta},
    };
    // The lower limit shuts out zero and negative values, so the epsilons can keep a norm's
    // divisor above zero. The upper one lies just below the largest finite float, about 3.4028e38,
    // which shuts out infinity.
    for (const auto& r : positive) ORVEL_TRY(check_kv_range_f(kTag, r.key.c_str(), r.value, 1e-30, 3.4e38));
    // ggml's CPU RoPE rotates pairs of values.
    if (hp.enc_head_dim % 2 != 0)
        return load_fail("voxtral_realtime: encoder head_dim (%d) must be even", hp.enc_head_dim);
    // The decoder rotates its heads the same way: 128 values make 64 pairs, while 127 would leave
    // one without a partner.
    if (hp.dec_head_dim % 2 != 0)
        return load_fail("voxtral_realtime: decoder head_dim (%d) must be even", hp.dec_head_dim);
    // The encoder input is sized from one and filled from the other.
    if (hp.num_mel_bins != hp.num_mels)
        return load_fail("voxtral_realtime: encoder num_mel_bins (%d) != frontend num_mels (%d)", hp.num_mel_bins,
                         hp.num_mels);
    return ORVEL_STATUS_OK;
}

} // namespace

// A null ctx returns before hp is touched. Any later failure leaves a mix of file values and
// defaults in hp, so the caller has to discard it.
orvel_status read_hparams(const gguf_context* ctx, HParams& hp) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const std::string e = "stt.voxtral_realtime.encoder.", p = "stt.voxtral_realtime.projector.",
                      d = "stt.voxtral_realtime.decoder.", t = "stt.voxtral_realtime.time.";

    // Pairs a key suffix with the address of its field, so a new integer key needs one more row
    // here and, if it sizes something, a row in check_bounds too.
    const std::pair<const char*, int32_t*> encoder[] = {
        {"n_layers", &hp.enc_n_layers},
        {"d_model", &hp.enc_d_model},
        {"n_heads", &hp.enc_n_heads},
        {"n_kv_heads", &hp.enc_n_kv_heads},
        {"head_dim", &hp.enc_head_dim},
        {"ffn_dim", &hp.enc_ffn_dim},
        {"num_mel_bins", &hp.num_mel_bins},
        {"max_position_embeddings", &hp.enc_max_position_embeddings},
        {"sliding_window", &hp.enc_sliding_window},
    };
    // The string made by e + key lives until the end of the full expression, so its c_str() is
    // good for this call but must not be kept.
    for (const auto& [key, field] : encoder) ORVEL_TRY(read_u32(ctx, (e + key).c_str(), *field));
    ORVEL_TRY(read_f32(ctx, (e + "rope_theta").c_str(), hp.enc_rope_theta));
    ORVEL_TRY(read_f32(ctx, (e + "rms_norm_eps").c_str(), hp.enc_rms_norm_eps));
    ORVEL_TRY(read_str(ctx, (e + "hidden_act").c_str(), hp.enc_hidden_act));

    ORVEL_TRY(read_u32(ctx, (p + "downsample_factor").c_str(), hp.downsample_factor));
    ORVEL_TRY(read_u32(ctx, (p + "input_dim").c_str(), hp.proj_input_dim));
    ORVEL_TRY(read_str(ctx, (p + "hidden_act").c_str(), hp.proj_hidden_act));
    // check_bounds holds this to twice downsample_factor, so a factor of 4 needs 8. With a
    // hop_length of 160, samples_per_token() is then 8 * 160 = 1280.
    ORVEL_TRY(read_u32(ctx, (p + "audio_length_per_tok").c_str(), hp.audio_length_per_tok));

    const std::pair<const char*, int32_t*> decoder[] = {
        {"n_layers", &hp.dec_n_layers},          {"hidden_size", &hp.dec_hidden},
        {"intermediate_size", &hp.dec_intermediate}, {"n_heads", &hp.dec_n_heads},
        {"n_kv_heads", &hp.dec_n_kv_heads},      {"head_dim", &hp.dec_head_dim},
    };
    for (const auto& [key, field] : decoder) ORVEL_TRY(read_u32(ctx, (d + key).c_str(), *field));
    ORVEL_TRY(read_str(ctx, (d + "hidden_act").c_str(), hp.dec_hidden_act));
    ORVEL_TRY(read_f32(ctx, (d + "rms_norm_eps").c_str(), hp.dec_rms_norm_eps));
    ORVEL_TRY(read_f32(ctx, (d + "rope_theta").c_str(), hp.dec_rope_theta));
    ORVEL_TRY(read_u32(ctx, (d + "sliding_window").c_str(), hp.dec_sliding_window));
    ORVEL_TRY(read_u32(ctx, (d + "max_position_embeddings").c_str(), hp.dec_max_position_embeddings));
    // Optional, with true as the fallback, which is the one value validate accepts.
    ORVEL_TRY(read_optional_bool_kv(ctx, (d + "tie_word_embeddings").c_str(), kTag, true, hp.tie_word_embeddings));
    ORVEL_TRY(read_u32(ctx, (d + "vocab_size").c_str(), hp.vocab_size));

    // Zero is allowed here, unlike for the sizes. A delay of 6 makes prompt_len() 1 + 32 + 6 = 39.
    ORVEL_TRY(read_u32(ctx, (t + "default_num_delay_tokens").c_str(), hp.default_num_delay_tokens));
    ORVEL_TRY(read_f32(ctx, (t + "embed_theta").c_str(), hp.time_embed_theta));
    ORVEL_TRY(read_u32(ctx, (t + "embed_dim").c_str(), hp.time_embed_dim));
    ORVEL_TRY(read_u32(ctx, (t + "ada_hidden").c_str(), hp.ada_hidden));

    uint32_t pad = 0;
    // An absent key falls back to 32, but a key of the wrong type is an error rather than a reason
    // to use the default. A value above INT32_MAX turns negative in the cast, and copy_specials
    // refuses it later, along with ids past the vocabulary, once the tokenizer is at hand.
    switch (read_uint32_kv(ctx, "stt.voxtral_realtime.streaming_pad_token_id", pad)) {
    case KvResult::Missing: hp.streaming_pad_token_id = 32; break;
    case KvResult::Ok: hp.streaming_pad_token_id = static_cast<int32_t>(pad); break;
    case KvResult::WrongType: return load_fail("voxtral_realtime: streaming_pad_token_id wrong type");
    }

    ORVEL_TRY(read_str(ctx, "stt.frontend.type", hp.frontend_type));
    // These rows hold full key names, so the loop adds no prefix. Of these fields, num_mels is
    // compared with num_mel_bins and hop_length is bounded below; load() later runs the mel
    // configuration through MelFrontend::validate.
    const std::pair<const char*, int32_t*> frontend[] = {
        {"stt.frontend.num_mels", &hp.num_mels}, {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},       {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length},
    };
    for (const auto& [key, field] : frontend) ORVEL_TRY(read_u32(ctx, key, *field));
    ORVEL_TRY(read_str(ctx, "stt.frontend.window", hp.window));
    ORVEL_TRY(read_str(ctx, "stt.frontend.normalize", hp.normalize));
    ORVEL_TRY(read_f32(ctx, "stt.frontend.global_log_mel_max", hp.global_log_mel_max));
    ORVEL_TRY(read_f32(ctx, "stt.frontend.dither", hp.dither));
    ORVEL_TRY(read_f32(ctx, "stt.frontend.pre_emphasis", hp.pre_emphasis));
    ORVEL_TRY(read_f32(ctx, "stt.frontend.f_min", hp.f_min));
    ORVEL_TRY(read_f32(ctx, "stt.frontend.f_max", hp.f_max));
    // The fallbacks here and in the next two reads repeat the defaults in HParams; change them
    // together.
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.frontend.pad_mode", kTag, "reflect", hp.pad_mode));
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.frontend.mel_norm", kTag, "slaney", hp.mel_norm));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.frontend.center", kTag, true, hp.center));

    // Runs after the last read because the checks compare fields from different groups, such as
    // the encoder's num_mel_bins with the front-end's num_mels.
    ORVEL_TRY(validate(hp));
    ORVEL_TRY(check_bounds(hp));
    // check_bounds has already held hop_length to 1..65536; the status of this last check becomes
    // the result of the whole read.
    return check_min_hop(kTag, hp.hop_length);
}

} // namespace orvel::voxtral_realtime
