/*
 * Turns GGUF metadata into a checked Canary hyper-parameter record and derives two things from it,
 * the longest audio the encoder accepts and the mel front-end configuration. Reading comes first
 * and fills the record with raw values; the checks run afterwards, so a record counts as usable
 * only once the reader has returned OK. Token ids are gathered in a side list while reading,
 * because their upper limit, the vocabulary size, is not yet known to be sane at that point. The
 * front-end part is split off so that another encoder-decoder family can read the same keys under
 * its own tag.
 */
#include "models/canary/hparams.h"

#include <cstdint>
#include <string>
#include <utility>

#include "core/kv.h"
#include "core/log.h"
#include "gguf.h"

namespace orvel::canary {

namespace {

constexpr const char* kTag = "canary";

// Ids read from the file, checked against the vocabulary once it is known
// to be valid.
using IdList = std::vector<std::pair<std::string, int32_t>>;

// Reads one special-token id and, when the key is present, enters it in seen for the later range
// check. An absent optional token gets -1 and stays out of seen; otherwise check_bounds, which
// wants ids from 0 up, would refuse a file merely for lacking it. A key of the wrong type fails
// the load even when it is optional.
orvel_status read_special(const gguf_context* ctx, const char* key, bool required, int32_t& out, IdList& seen) {
    int32_t v = -1;
    switch (read_token_id_kv(ctx, key, v)) {
    case KvResult::Ok:
        out = v;
        seen.emplace_back(key, v);
        return ORVEL_STATUS_OK;
    case KvResult::Missing:
        if (required) return load_fail("%s: required special-token KV missing: %s", kTag, key);
        out = -1;
        return ORVEL_STATUS_OK;
    case KvResult::WrongType:
        if (required) return load_fail("%s: special-token KV %s has wrong type", kTag, key);
        return load_fail("%s: optional special-token KV %s has wrong type", kTag, key);
    }
    // Reached only by a result outside the three cases above, which then counts as a load error
    // instead of running off the end of the function.
    return ORVEL_STATUS_GGUF_LOAD_ERROR;
}

// Builds the language tables from two metadata lists, keeping a language only if it has a token id
// of its own. Tokenizer codes come first, so they set the order: with en, de in the first list and
// de, fr in the second, the lookups run en, de, fr, and if fr has no token the tables hold en, de.
// Finding no list at all leaves the tables empty and is not an error.
orvel_status read_languages(const gguf_context* ctx, CanaryHParams& hp, IdList& seen) {
    std::vector<std::string> candidates;
    for (const char* key : {"stt.canary.tokenizer.lang_codes", "general.languages"}) {
        std::vector<std::string> list;
        // Any result but Ok adds no candidates, and the other list is still tried.
        if (read_string_array_kv(ctx, key, list) == KvResult::Ok)
            candidates.insert(candidates.end(), list.begin(), list.end());
    }
    hp.lang_codes.clear();
    hp.lang_ids.clear();
    std::vector<std::string> visited;
    for (const std::string& code : candidates) {
        bool dup = false;
        for (const std::string& v : visited) dup = dup || v == code;
        if (dup) continue;
        // Recorded before the lookup, so a code without a token is also looked up just once. A
        // code let through twice would put two equal entries in both tables.
        visited.push_back(code);
        const std::string key = "stt.canary.special.lang." + code + "_id";
        int32_t id = -1;
        switch (read_token_id_kv(ctx, key.c_str(), id)) {
        case KvResult::Ok:
            // Code and id are pushed together, which keeps lang_codes[i] and lang_ids[i]
            // describing the same language. Code that changes one table must change the other.
            hp.lang_codes.push_back(code);
            hp.lang_ids.push_back(id);
            seen.emplace_back(key, id);
            break;
        // A listed language without a token is dropped quietly, while a token key of the wrong
        // type below ends the load.
        case KvResult::Missing: break;
        case KvResult::WrongType: return load_fail("%s: %s wrong type", kTag, key.c_str());
        }
    }
    hp.translation_pairs.clear();
    // Only a wrong type fails here; a file without the key loads.
    if (read_string_array_kv(ctx, "stt.translation.pairs", hp.translation_pairs) == KvResult::WrongType)
        return load_fail("%s: stt.translation.pairs wrong type", kTag);
    return ORVEL_STATUS_OK;
}

// A negative value (a UINT32 past 2^31) is neither; v - 1 is taken only when
// it cannot overflow.
bool is_pow2_or_zero(int32_t v) { return v == 0 || (v > 0 && (v & (v - 1)) == 0); }

// Checks signs, divisibility and the supported string values. It runs before check_bounds, which
// adds the upper limits and the rules that tie fields to each other or to the vocabulary.
orvel_status validate(const CanaryHParams& hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
        return load_fail("canary: encoder hparams must be positive");
    // The width is split evenly among the heads: 1024 over 8 heads gives 128 each, while 1024 over
    // 12 leaves 4 and is refused. The positive test above must come first, since a head count of 0
    // would divide by zero here.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return load_fail("canary: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_d_ff < 1 || hp.max_position < 1 ||
        hp.vocab_size < 1)
        return load_fail("canary: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return load_fail("canary: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    // silu and swish are two names for the same function, so both spellings pass.
    if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish")
        return load_fail("canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                         hp.activation.c_str());
    if (hp.frontend_type != "mel")
        return load_fail("canary: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    // make_mel_config writes its own window and normalize strings instead of copying these fields.
    // Accepting another value here would therefore have no effect on the features unless that
    // function changes too.
    if (hp.window != "hann")
        return load_fail("canary: unsupported frontend window \"%s\" (only \"hann\")", hp.window.c_str());
    if (hp.normalize != "per_feature")
        return load_fail("canary: unsupported frontend normalize \"%s\"", hp.normalize.c_str());
    // For example 512 & 511 is 0 and passes, while 400 & 399 is 384 and is refused. Zero passes as
    // well.
    if (!is_pow2_or_zero(hp.n_fft)) return load_fail("canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
        return load_fail("canary: unsupported frontend pad_mode \"%s\"", hp.pad_mode.c_str());
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2")
        return load_fail("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                         hp.prompt_format.c_str());
    return ORVEL_STATUS_OK;
}

// Everything that later sizes a vector, a tensor, a cache or an index,
// bounded before any of it is used.
orvel_status check_bounds(const CanaryHParams& hp, const IdList& ids) {
    // Head counts need no row: validate has shown that they divide the width, so they cannot
    // exceed d_model, which is capped here. The lower bound of 0 for pos_emb_max_len lets through
    // the value that means no limit.
    const struct {
        const char* key;
        int64_t value, lo, hi;
    } ranges[] = {
        {"stt.canary.encoder.n_layers", hp.enc_n_layers, 1, kMaxLayers},
        {"stt.canary.encoder.d_model", hp.enc_d_model, 1, kMaxWidth},
        {"stt.canary.encoder.d_ff", hp.enc_d_ff, 1, kMaxWidth},
        {"stt.canary.encoder.conv_kernel", hp.conv_kernel, 1, kMaxConvKernel},
        {"stt.canary.encoder.subsampling_factor", hp.subsampling_factor, 1, kMaxSubsampling},
        {"stt.canary.encoder.subsampling_channels", hp.subsampling_channels, 1, kMaxWidth},
        {"stt.canary.encoder.pos_emb_max_len", hp.pos_emb_max_len, 0, kMaxPositions},
        {"stt.canary.decoder.n_layers", hp.dec_n_layers, 1, kMaxLayers},
        {"stt.canary.decoder.d_model", hp.dec_d_model, 1, kMaxWidth},
        {"stt.canary.decoder.d_ff", hp.dec_d_ff, 1, kMaxWidth},
        {"stt.canary.decoder.max_position", hp.max_position, 1, kMaxPositions},
        {"stt.canary.decoder.vocab_size", hp.vocab_size, 1, kMaxVocab},
    };
    // Must run before the id loop below, which relies on vocab_size being at least 1 when it forms
    // vocab_size - 1.
    for (const auto& r : ranges) ORVEL_TRY(check_kv_range(kTag, r.key, r.value, r.lo, r.hi));
    // The shared block builder refuses an even kernel at every run; refuse
    // the model once, here.
    if (hp.conv_kernel % 2 == 0)
        return load_fail("canary: stt.canary.encoder.conv_kernel = %d must be odd", hp.conv_kernel);
    // The cross-attention input is sized by the decoder width.
    if (!hp.encoder_decoder_proj && hp.enc_d_model != hp.dec_d_model)
        return load_fail("canary: encoder d_model (%d) != decoder d_model (%d) without encoder_decoder_proj",
                         hp.enc_d_model, hp.dec_d_model);
    // Ids index the embedding rows (get_rows aborts on one out of range).
    for (const auto& [key, id] : ids) ORVEL_TRY(check_kv_range(kTag, key.c_str(), id, 0, hp.vocab_size - 1));
    return ORVEL_STATUS_OK;
}

} // namespace

// Stops at the first key that fails, so fk may then be half filled and must not be passed to
// set_frontend. The values are only read here; judging them is left to the caller.
orvel_status read_frontend_keys(const gguf_context* ctx, const char* tag, FrontendKeys& fk) {
    ORVEL_TRY(read_required_string_kv(ctx, "stt.frontend.type", tag, fk.type));
    // Pairs a key with the address of its field, so the loop writes straight into fk. The order of
    // the rows decides which bad key is reported first.
    const std::pair<const char*, int32_t*> dims[] = {
        {"stt.frontend.num_mels", &fk.num_mels},   {"stt.frontend.sample_rate", &fk.sample_rate},
        {"stt.frontend.n_fft", &fk.n_fft},         {"stt.frontend.win_length", &fk.win_length},
        {"stt.frontend.hop_length", &fk.hop_length},
    };
    for (const auto& [key, field] : dims) ORVEL_TRY(read_required_u32_kv(ctx, key, tag, *field));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.frontend.window", tag, fk.window));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.frontend.normalize", tag, fk.normalize));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.dither", tag, fk.dither));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.pre_emphasis", tag, fk.pre_emphasis));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.f_min", tag, fk.f_min));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.f_max", tag, fk.f_max));
    // The one optional key of the group; a file without it gets reflect padding.
    return read_optional_string_kv(ctx, "stt.frontend.pad_mode", tag, "reflect", fk.pad_mode);
}

// Copies all members of FrontendKeys without checking them. A key added to that struct has to be
// added here too, or it is read and then lost.
void set_frontend(EncDecHParams& hp, const FrontendKeys& fk) {
    hp.frontend_type = fk.type;
    hp.num_mels = fk.num_mels;
    hp.sample_rate = fk.sample_rate;
    hp.n_fft = fk.n_fft;
    hp.win_length = fk.win_length;
    hp.hop_length = fk.hop_length;
    hp.window = fk.window;
    hp.normalize = fk.normalize;
    hp.dither = fk.dither;
    hp.pre_emphasis = fk.pre_emphasis;
    hp.f_min = fk.f_min;
    hp.f_max = fk.f_max;
    hp.pad_mode = fk.pad_mode;
}

// Writes into hp as it goes and does not roll back, so after a failure hp can hold unchecked
// values and should be discarded.
orvel_status read_canary_hparams(const gguf_context* ctx, CanaryHParams& hp) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;

    const std::pair<const char*, int32_t*> encoder[] = {
        {"stt.canary.encoder.n_layers", &hp.enc_n_layers},
        {"stt.canary.encoder.d_model", &hp.enc_d_model},
        {"stt.canary.encoder.n_heads", &hp.enc_n_heads},
        {"stt.canary.encoder.d_ff", &hp.enc_d_ff},
        {"stt.canary.encoder.conv_kernel", &hp.conv_kernel},
        {"stt.canary.encoder.subsampling_factor", &hp.subsampling_factor},
        {"stt.canary.encoder.subsampling_channels", &hp.subsampling_channels},
        {"stt.canary.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
    };
    for (const auto& [key, field] : encoder) ORVEL_TRY(read_required_u32_kv(ctx, key, kTag, *field));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.canary.encoder.use_bias", kTag, false, hp.enc_use_bias));

    const std::pair<const char*, int32_t*> decoder[] = {
        {"stt.canary.decoder.n_layers", &hp.dec_n_layers},
        {"stt.canary.decoder.d_model", &hp.dec_d_model},
        {"stt.canary.decoder.n_heads", &hp.dec_n_heads},
        {"stt.canary.decoder.d_ff", &hp.dec_d_ff},
        {"stt.canary.decoder.max_position", &hp.max_position},
        {"stt.canary.decoder.vocab_size", &hp.vocab_size},
    };
    for (const auto& [key, field] : decoder) ORVEL_TRY(read_required_u32_kv(ctx, key, kTag, *field));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.canary.decoder.activation", kTag, hp.activation));
    // Defaults to true, unlike the other optional flags read here, which default to false.
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.canary.decoder.pre_ln", kTag, true, hp.pre_ln));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.canary.decoder.learn_positional_encodings", kTag, false,
                                    hp.learn_positional_encodings));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.canary.decoder.encoder_decoder_proj", kTag, false,
                                    hp.encoder_decoder_proj));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.canary.tokenizer.prompt_format", kTag, hp.prompt_format));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.canary.tokenizer.single_sp", kTag, false, hp.single_sp));

    // Filled by the special tokens and then by the languages, and consumed by check_bounds at the
    // end. An id read without being added to this list would miss the range check.
    IdList ids;
    const struct {
        const char* key;
        int32_t* field;
        bool required;
    } specials[] = {
        {"stt.canary.special.startoftranscript_id", &hp.startoftranscript, true},
        {"stt.canary.special.endoftext_id", &hp.endoftext, true},
        {"stt.canary.special.pad_id", &hp.pad, true},
        {"stt.canary.special.startofcontext_id", &hp.startofcontext, false},
        {"stt.canary.special.nospeech_id", &hp.nospeech, false},
        {"stt.canary.special.pnc_id", &hp.pnc, false},
        {"stt.canary.special.nopnc_id", &hp.nopnc, false},
        {"stt.canary.special.itn_id", &hp.itn, false},
        {"stt.canary.special.noitn_id", &hp.noitn, false},
        {"stt.canary.special.timestamp_id", &hp.timestamp, false},
        {"stt.canary.special.notimestamp_id", &hp.notimestamp, false},
        {"stt.canary.special.diarize_id", &hp.diarize, false},
        {"stt.canary.special.nodiarize_id", &hp.nodiarize, false},
        {"stt.canary.special.spkchange_id", &hp.spkchange, false},
        {"stt.canary.special.audioseparator_id", &hp.audioseparator, false},
        {"stt.canary.special.transcribe_id", &hp.transcribe, false},
        {"stt.canary.special.translate_id", &hp.translate, false},
    };
    for (const auto& s : specials) ORVEL_TRY(read_special(ctx, s.key, s.required, *s.field, ids));

    // Needs the same list as the special tokens, so that language ids are held to the vocabulary
    // as well.
    ORVEL_TRY(read_languages(ctx, hp, ids));

    FrontendKeys fk;
    ORVEL_TRY(read_frontend_keys(ctx, kTag, fk));
    set_frontend(hp, fk);

    // The order matters: validate guards its own divisions, and check_bounds then builds on values
    // already known to be positive.
    ORVEL_TRY(validate(hp));
    ORVEL_TRY(check_bounds(hp, ids));
    return check_min_hop(kTag, hp.hop_length);
}

// Multiplies encoder positions by the subsampling factor and the hop to get samples, then converts
// samples to milliseconds. With 1001 positions, factor 8, hop 160 and 16000 Hz that is 1281280
// samples, or 80080 ms.
int64_t canary_max_audio_ms(const EncDecHParams& hp) {
    // A pos_emb_max_len of 0 is valid and means no limit, so callers must not take a result of 0
    // as a maximum of zero milliseconds. The test also keeps a zero sample rate out of the
    // division below.
    if (hp.pos_emb_max_len <= 0 || hp.subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
    // The three factors fit 31 bits each, so their product fits 64 bits
    // unsigned; the product with 1000 may not, so the quotient is split
    // (floor(num * 1000 / rate) exactly) and the result saturates.
    const uint64_t num = static_cast<uint64_t>(hp.pos_emb_max_len) * static_cast<uint64_t>(hp.subsampling_factor) *
                         static_cast<uint64_t>(hp.hop_length);
    const uint64_t rate = static_cast<uint64_t>(hp.sample_rate);
    // Whole seconds and leftover samples are scaled separately: in the example above q is 80 and r
    // is 1280, giving 80000 + 80.
    const uint64_t q = num / rate, r = num % rate;
    // The 1 subtracted leaves room for the remainder term, which is below 1000 because r is
    // smaller than rate.
    if (q > static_cast<uint64_t>(INT64_MAX) / 1000u - 1u) return INT64_MAX;
    return static_cast<int64_t>(q * 1000u + r * 1000u / rate);
}

// Geometry, frequency range and padding come from the record, while the window, normalization and
// log settings are fixed here whatever the record says.
MelConfig make_mel_config(const EncDecHParams& hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.pad_mode = hp.pad_mode;
    c.window = "hann_symmetric";
    c.normalize = "per_feature";
    c.global_log_mel_max = 1.5f;
    c.log_floor = 0.0f;
    return c;
}

} // namespace orvel::canary
