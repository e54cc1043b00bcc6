/*
 * Fills the hyper-parameter record from a GGUF file's metadata and derives two things from it: the
 * mel front-end's configuration and whether the model can stream. Reading stops at the first
 * failure, so a failed call can leave the record partly filled. The order of reads matters: the
 * context pair comes before the menus that default to it, the attention style after the menus it
 * may need, and the head kind before the head's own keys. Consistency between fields is checked
 * once everything is read, then upper limits, then the hop length.
 */
#include "models/parakeet/hparams.h"

#include <climits>
#include <cstdio>

#include "core/kv.h"
#include "core/log.h"
#include "gguf.h"

namespace orvel::parakeet {

namespace {

constexpr const char* kTag = "parakeet";

// gguf_find_key gives a negative id for an absent key. Id 0 is a real hit, hence >= rather than >.
bool has_key(const gguf_context* ctx, const char* key) { return gguf_find_key(ctx, key) >= 0; }

// For keys the file must have: it supplies the family tag, so the callers' tables need only a key
// and a signed destination.
orvel_status read_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    return read_required_u32_kv(ctx, key, kTag, out);
}

// Steps 4 and 5: the attention-context menu and the three chunk menus.
orvel_status read_menus(const gguf_context* ctx, ParakeetHParams& hp) {
    // The array is flat: {70, 13, 70, 6} becomes the pairs (70, 13) and (70, 6). att_context_left
    // and att_context_right must be read before this, because both the fallback and the
    // consistency check use them.
    const char* key = "stt.parakeet.encoder.att_context_size_choices";
    std::vector<int32_t> flat;
    switch (read_int32_array_kv(ctx, key, flat)) {
    // A file without a menu still gets one entry, its default pair, so the list is never empty
    // after a successful read.
    case KvResult::Missing: hp.att_context_size_choices = {{hp.att_context_left, hp.att_context_right}}; break;
    case KvResult::WrongType: return load_fail("parakeet: %s has wrong type (expected int32 array)", key);
    case KvResult::Ok:
        // Rejecting an empty array here is also what makes flat[0] and flat[1] valid below.
        if (flat.empty() || flat.size() % 2 != 0)
            return load_fail("parakeet: %s has odd length %zu (expected pairs)", key, flat.size());
        // The first pair has to repeat the default pair, so entry 0 of the menu and the two scalar
        // fields can't disagree about the default.
        if (flat[0] != hp.att_context_left || flat[1] != hp.att_context_right)
            return load_fail("parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); "
                             "GGUF is inconsistent",
                             flat[0], flat[1], hp.att_context_left, hp.att_context_right);
        hp.att_context_size_choices.clear();
        for (size_t i = 0; i + 1 < flat.size(); i += 2) hp.att_context_size_choices.emplace_back(flat[i], flat[i + 1]);
        break;
    }
    // Each key is paired with the vector it fills, so the three menus share one loop and one set
    // of outcomes.
    const std::pair<const char*, std::vector<int32_t>*> menus[] = {
        {"stt.parakeet.encoder.att_chunk_left_choices", &hp.att_chunk_left_choices},
        {"stt.parakeet.encoder.att_chunk_chunk_choices", &hp.att_chunk_chunk_choices},
        {"stt.parakeet.encoder.att_chunk_right_choices", &hp.att_chunk_right_choices},
    };
    for (const auto& [k, field] : menus) {
        switch (read_int32_array_kv(ctx, k, *field)) {
        // Absence is no error at this point. An empty menu is refused later, and only when the
        // attention style is chunked_limited_with_rc.
        case KvResult::Missing: field->clear(); break;
        case KvResult::WrongType: return load_fail("parakeet: %s has wrong type (expected int32 array)", k);
        case KvResult::Ok: break;
        }
    }
    return ORVEL_STATUS_OK;
}

// Steps 11 to 14, by head kind.
orvel_status read_head(const gguf_context* ctx, ParakeetHParams& hp) {
    // A CTC head needs no predictor or joint keys, so those fields keep their earlier values.
    // validate and check_bounds skip them for this kind too; their zero defaults would fail the
    // lower limits.
    if (hp.head_kind == HEAD_CTC) {
        hp.tdt_durations.clear();
        hp.tdt_max_symbols = 0;
        return ORVEL_STATUS_OK;
    }
    ORVEL_TRY(read_u32(ctx, "stt.parakeet.predictor.hidden", hp.pred_hidden));
    ORVEL_TRY(read_u32(ctx, "stt.parakeet.predictor.n_layers", hp.pred_n_layers));
    ORVEL_TRY(read_u32(ctx, "stt.parakeet.predictor.vocab", hp.pred_vocab));
    ORVEL_TRY(read_u32(ctx, "stt.parakeet.joint.hidden", hp.joint_hidden));
    ORVEL_TRY(read_u32(ctx, "stt.parakeet.joint.num_extra_outputs", hp.joint_num_extra_outputs));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.parakeet.joint.activation", kTag, hp.joint_activation));
    // The symbol limit is fixed at 10 here and the file's tdt.max_symbols is not consulted. With
    // the durations cleared, the loop over them in check_bounds has nothing to do.
    if (hp.head_kind == HEAD_RNNT) {
        hp.tdt_durations.clear();
        hp.tdt_max_symbols = 10;
        return ORVEL_STATUS_OK;
    }
    // Unlike the other heads, TDT can't go without durations, so a missing key and a wrong type
    // end in the same failure.
    if (read_int32_array_kv(ctx, "stt.parakeet.tdt.durations", hp.tdt_durations) != KvResult::Ok)
        return load_fail("parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
    // Only a wrong type is refused, so 10 serves as the value for a file that lacks the key.
    uint32_t max_symbols = 10;
    if (read_uint32_kv(ctx, "stt.parakeet.tdt.max_symbols", max_symbols) == KvResult::WrongType)
        return load_fail("parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
    // A value above INT32_MAX turns negative in this cast, for example 4294967295 becomes -1, and
    // validate then refuses it as below 0.
    hp.tdt_max_symbols = static_cast<int32_t>(max_symbols);
    return ORVEL_STATUS_OK;
}

// Steps 19 to 24; only called when prompt.num_prompts exists.
orvel_status read_prompt(const gguf_context* ctx, ParakeetHParams& hp) {
    ORVEL_TRY(read_u32(ctx, "stt.parakeet.prompt.num_prompts", hp.num_prompts));
    // A count of 0 means the model takes no prompt: prompt_enabled is not set and the remaining
    // prompt keys are not required. A negative count also leaves here, but check_bounds refuses it
    // with its lower limit of 0.
    if (hp.num_prompts < 1) return ORVEL_STATUS_OK;
    hp.prompt_enabled = true;
    ORVEL_TRY(read_u32(ctx, "stt.parakeet.prompt.hidden", hp.prompt_hidden));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.parakeet.prompt.field", kTag, hp.prompt_field));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.parakeet.prompt.activation", kTag, hp.prompt_activation));
    // From here on the prompt is enabled, so both dictionary arrays are mandatory, and absence is
    // reported apart from a wrong type.
    switch (read_string_array_kv(ctx, "stt.parakeet.prompt.dictionary.locales", hp.prompt_locales)) {
    case KvResult::Ok: break;
    case KvResult::WrongType:
        return load_fail("parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
    case KvResult::Missing:
        return load_fail("parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
    }
    switch (read_int32_array_kv(ctx, "stt.parakeet.prompt.dictionary.indices", hp.prompt_indices)) {
    case KvResult::Ok: break;
    case KvResult::WrongType:
        return load_fail("parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
    case KvResult::Missing:
        return load_fail("parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
    }
    // The arrays are parallel: the locale at position i belongs to the index at position i, so
    // unequal lengths would leave entries without a partner.
    if (hp.prompt_locales.size() != hp.prompt_indices.size())
        return load_fail("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                         hp.prompt_locales.size(), hp.prompt_indices.size());
    // -1 records that the file names no automatic prompt. It is set first because the key is
    // optional and the reader below insists on finding it.
    hp.prompt_auto_id = -1;
    if (has_key(ctx, "stt.parakeet.prompt.auto_id"))
        ORVEL_TRY(read_u32(ctx, "stt.parakeet.prompt.auto_id", hp.prompt_auto_id));
    // These value checks sit here rather than in validate because they hold only for a model with
    // prompts; without them prompt_hidden is 0 and the activation is empty.
    if (hp.prompt_activation != "relu")
        return load_fail("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                         hp.prompt_activation.c_str());
    if (hp.prompt_hidden < 1) return load_fail("parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
    // With 128 prompts, index 127 passes and 128 is refused. Two locales may share an index, since
    // repeats are not checked.
    for (int32_t idx : hp.prompt_indices)
        if (idx < 0 || idx >= hp.num_prompts)
            return load_fail("parakeet: prompt dictionary index %d out of range [0, %d)", idx, hp.num_prompts);
    // Only the upper end is tested, which lets the -1 for an absent key through.
    if (hp.prompt_auto_id >= hp.num_prompts)
        return load_fail("parakeet: prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id, hp.num_prompts);
    return ORVEL_STATUS_OK;
}

// v & (v - 1) clears the lowest set bit, so the result is 0 only if there was a single one: 512 &
// 511 is 0, while 400 & 399 is 384. The v > 0 test comes first because 0 would pass the bit test
// and the subtraction would overflow for INT32_MIN.
bool is_pow2(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Checks signs, relations between fields and the names of implemented options; the upper limits
// are left to check_bounds. It reads the record only, so it has to run after the last key is
// stored.
orvel_status validate(const ParakeetHParams& hp) {
    // These tests come first because the modulo below would divide by zero if n_heads were 0.
    if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
        return load_fail("parakeet: encoder hparams must be positive");
    // The width is split evenly among the heads: 1024 over 8 gives 128 each. A divisor of d_model
    // can't exceed it, so the limit check_bounds puts on d_model also bounds n_heads, which has no
    // entry of its own there.
    if (hp.d_model % hp.n_heads != 0)
        return load_fail("parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    if (hp.head_kind != HEAD_CTC) {
        if (hp.pred_hidden < 1 || hp.pred_n_layers < 1 || hp.pred_vocab < 2)
            return load_fail("parakeet: predictor hparams must be positive");
        if (hp.joint_hidden < 1 || hp.joint_num_extra_outputs < 0) return load_fail("parakeet: joint hparams invalid");
        if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh")
            return load_fail("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                             hp.joint_activation.c_str());
    }
    // An RNN-T joint has no duration outputs, so a non-zero count contradicts the head kind.
    if (hp.head_kind == HEAD_RNNT && hp.joint_num_extra_outputs != 0)
        return load_fail("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                         hp.joint_num_extra_outputs);
    if (hp.head_kind == HEAD_TDT) {
        if (hp.tdt_durations.empty())
            return load_fail("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
        // Each duration has its own extra joint output: durations {0, 1, 2, 3, 4} need
        // num_extra_outputs to be 5. The cast can't wrap, because a negative count was refused
        // above.
        if (hp.tdt_durations.size() != static_cast<size_t>(hp.joint_num_extra_outputs))
            return load_fail(
                "parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                hp.tdt_durations.size(), hp.joint_num_extra_outputs);
        for (int32_t d : hp.tdt_durations)
            if (d < 0) return load_fail("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
        if (hp.tdt_max_symbols < 0)
            return load_fail("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.tdt_max_symbols);
    }
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1)
        return load_fail("parakeet: frontend dimensions must be positive");
    // The window is applied within one FFT frame, so 400 samples fit an n_fft of 512 but 600 would
    // not.
    if (hp.win_length > hp.n_fft)
        return load_fail("parakeet: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    // The condition is written as a negated positive because comparisons with NaN are false: a NaN
    // bound fails here, where f_min < 0 || f_min >= f_max would let it pass. Equal bounds are
    // refused too, as the band would be empty.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max))
        return load_fail("parakeet: frontend mel band invalid: f_min=%f f_max=%f", hp.f_min, hp.f_max);
    // Negated for the same reason, so that a NaN dither is refused.
    if (!(hp.dither >= 0.0f)) return load_fail("parakeet: frontend dither must be >= 0 (got %f)", hp.dither);
    if (hp.frontend_type != "mel")
        return load_fail("parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    if (hp.window != "hann")
        return load_fail("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                         hp.window.c_str());
    if (hp.normalize != "per_feature" && hp.normalize != "none")
        return load_fail("parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are "
                         "implemented)",
                         hp.normalize.c_str());
    if (!is_pow2(hp.n_fft))
        return load_fail("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", hp.n_fft);
    return ORVEL_STATUS_OK;
}

// Everything that later sizes a table, a tensor or decoder arithmetic, bounded
// before any of it is used.
orvel_status check_bounds(const ParakeetHParams& hp) {
    // Values are widened to int64_t so that one table serves them all. A lower limit of -1 admits
    // the default stored for an absent context key, and INT32_MIN means that only the upper limit
    // counts. The convolution contexts are limited by this model's own kernel: with a kernel of 9,
    // neither side may exceed 8.
    const struct {
        const char* key;
        int64_t value, lo, hi;
    } ranges[] = {
        {"stt.parakeet.encoder.n_layers", hp.n_layers, 1, kMaxLayers},
        {"stt.parakeet.encoder.d_model", hp.d_model, 1, kMaxWidth},
        {"stt.parakeet.encoder.d_ff", hp.d_ff, 1, kMaxWidth},
        {"stt.parakeet.encoder.conv_kernel", hp.conv_kernel, 1, kMaxConvKernel},
        {"stt.parakeet.encoder.subsampling_factor", hp.subsampling_factor, 1, 1024},
        {"stt.parakeet.encoder.subsampling_channels", hp.subsampling_channels, 1, kMaxWidth},
        {"stt.parakeet.encoder.att_context_left", hp.att_context_left, -1, kMaxContext},
        {"stt.parakeet.encoder.att_context_right", hp.att_context_right, -1, kMaxContext},
        {"stt.parakeet.encoder.conv_context_left", hp.conv_context_left, -1, hp.conv_kernel - 1},
        {"stt.parakeet.encoder.conv_context_right", hp.conv_context_right, -1, hp.conv_kernel - 1},
        {"stt.parakeet.encoder.streaming.pre_encode_cache_size", hp.pre_encode_cache_size, INT32_MIN,
         kMaxStreamingFrames},
        {"stt.parakeet.encoder.streaming.drop_extra_pre_encoded", hp.drop_extra_pre_encoded, INT32_MIN,
         kMaxStreamingFrames},
        {"stt.parakeet.encoder.streaming.sampling_frames_first", hp.sampling_frames_first, INT32_MIN,
         kMaxStreamingFrames},
        {"stt.parakeet.prompt.num_prompts", hp.num_prompts, 0, kMaxPrompts},
        {"stt.parakeet.prompt.hidden", hp.prompt_hidden, 0, kMaxWidth},
    };
    for (const auto& r : ranges) ORVEL_TRY(check_kv_range(kTag, r.key, r.value, r.lo, r.hi));
    // An odd kernel has a centre frame, with (conv_kernel - 1) / 2 frames on each side: 9 gives 4
    // and 4.
    if (hp.conv_kernel % 2 == 0)
        return load_fail("parakeet: stt.parakeet.encoder.conv_kernel = %d must be odd", hp.conv_kernel);
    // When both sides are given, they and the centre frame must make up the kernel. For a kernel
    // of 9, 4 + 4 and 8 + 0 pass and 4 + 3 fails. If either side is -1 the sum says nothing and
    // the test is skipped. The range checks above keep the addition from overflowing.
    if (hp.conv_context_left >= 0 && hp.conv_context_right >= 0 &&
        hp.conv_context_left + hp.conv_context_right != hp.conv_kernel - 1)
        return load_fail("parakeet: conv_context_left + conv_context_right = %d + %d must equal conv_kernel - 1 = %d",
                         hp.conv_context_left, hp.conv_context_right, hp.conv_kernel - 1);
    // One buffer serves the indexed key names below. The longest fixed text plus a 20-digit index
    // fits in 96 bytes, and snprintf would cut a longer name rather than overrun.
    char key[96];
    for (size_t i = 0; i < hp.att_context_size_choices.size(); ++i) {
        // The reported index is the position in the file's flat array, not the pair's: the second
        // value of pair 1 is shown as element 3.
        std::snprintf(key, sizeof key, "stt.parakeet.encoder.att_context_size_choices[%zu]", 2 * i);
        ORVEL_TRY(check_kv_range(kTag, key, hp.att_context_size_choices[i].first, -1, kMaxContext));
        std::snprintf(key, sizeof key, "stt.parakeet.encoder.att_context_size_choices[%zu]", 2 * i + 1);
        ORVEL_TRY(check_kv_range(kTag, key, hp.att_context_size_choices[i].second, -1, kMaxContext));
    }
    // The left and right menus accept -1, like the scalar contexts, but a chunk must hold at least
    // one frame.
    const struct {
        const char* name;
        const std::vector<int32_t>* menu;
        int64_t lo;
    } menus[] = {
        {"att_chunk_left_choices", &hp.att_chunk_left_choices, -1},
        {"att_chunk_chunk_choices", &hp.att_chunk_chunk_choices, 1},
        {"att_chunk_right_choices", &hp.att_chunk_right_choices, -1},
    };
    for (const auto& m : menus) {
        for (size_t i = 0; i < m.menu->size(); ++i) {
            std::snprintf(key, sizeof key, "stt.parakeet.encoder.%s[%zu]", m.name, i);
            ORVEL_TRY(check_kv_range(kTag, key, (*m.menu)[i], m.lo, kMaxContext));
        }
    }
    // Skipped for CTC, whose predictor and joint sizes were never read and would fail the lower
    // limits of 1 and 2.
    if (hp.head_kind != HEAD_CTC) {
        const struct {
            const char* key;
            int64_t value, lo, hi;
        } head[] = {
            {"stt.parakeet.predictor.hidden", hp.pred_hidden, 1, kMaxWidth},
            {"stt.parakeet.predictor.n_layers", hp.pred_n_layers, 1, kMaxLayers},
            {"stt.parakeet.predictor.vocab", hp.pred_vocab, 2, kMaxVocab},
            {"stt.parakeet.joint.hidden", hp.joint_hidden, 1, kMaxWidth},
            {"stt.parakeet.joint.num_extra_outputs", hp.joint_num_extra_outputs, 0, kMaxExtraOutputs},
            {"stt.parakeet.tdt.max_symbols", hp.tdt_max_symbols, 0, kMaxSymbols},
        };
        for (const auto& r : head) ORVEL_TRY(check_kv_range(kTag, r.key, r.value, r.lo, r.hi));
        // An RNN-T head arrives with an empty list, so this loop does work for TDT only.
        for (size_t i = 0; i < hp.tdt_durations.size(); ++i) {
            std::snprintf(key, sizeof key, "stt.parakeet.tdt.durations[%zu]", i);
            ORVEL_TRY(check_kv_range(kTag, key, hp.tdt_durations[i], 0, kMaxDuration));
        }
    }
    return ORVEL_STATUS_OK;
}

} // namespace

// Fields are stored as they are read, and optional parts such as the prompt are not reset when
// absent. A caller should therefore pass a fresh record, as load does, and discard it on failure.
orvel_status read_parakeet_hparams(const gguf_context* ctx, ParakeetHParams& hp) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;

    // All of these are required, so the first one missing ends the load.
    const std::pair<const char*, int32_t*> encoder[] = {
        {"stt.parakeet.encoder.n_layers", &hp.n_layers},
        {"stt.parakeet.encoder.d_model", &hp.d_model},
        {"stt.parakeet.encoder.n_heads", &hp.n_heads},
        {"stt.parakeet.encoder.d_ff", &hp.d_ff},
        {"stt.parakeet.encoder.conv_kernel", &hp.conv_kernel},
        {"stt.parakeet.encoder.subsampling_factor", &hp.subsampling_factor},
        {"stt.parakeet.encoder.subsampling_channels", &hp.subsampling_channels},
        {"stt.parakeet.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
    };
    for (const auto& [key, field] : encoder) ORVEL_TRY(read_u32(ctx, key, *field));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.parakeet.encoder.use_bias", kTag, false, hp.use_bias));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.parakeet.encoder.xscaling", kTag, false, hp.xscaling));
    // Both halves of the default pair must be in place before read_menus, which compares the
    // menu's first entry with them or copies them.
    ORVEL_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.att_context_left", kTag, -1, hp.att_context_left));
    ORVEL_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.att_context_right", kTag, -1, hp.att_context_right));
    ORVEL_TRY(read_menus(ctx, hp));

    // Reused for each option that arrives as a string and is kept as an enum. An absent key yields
    // the default named in the call, while an unknown word is refused rather than mapped to that
    // default.
    std::string text;
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.parakeet.encoder.att_context_style", kTag, "regular", text));
    if (text == "regular") {
        hp.att_context_style = ATT_REGULAR;
    } else if (text == "chunked_limited") {
        hp.att_context_style = ATT_CHUNKED_LIMITED;
    } else if (text == "chunked_limited_with_rc") {
        hp.att_context_style = ATT_CHUNKED_LIMITED_WITH_RC;
        // This style picks its left, chunk and right sizes from the menus, so an empty one would
        // leave no size to choose. The menus were filled by read_menus above.
        if (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() ||
            hp.att_chunk_right_choices.empty())
            return load_fail("parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                             "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                             hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                             hp.att_chunk_right_choices.size());
    } else {
        return load_fail("parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                         "chunked_limited_with_rc)",
                         text.c_str());
    }

    // -1 means the file gives no explicit context; check_bounds then leaves out the test on the
    // sum of both sides.
    ORVEL_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.conv_context_left", kTag, -1, hp.conv_context_left));
    ORVEL_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.conv_context_right", kTag, -1, hp.conv_context_right));
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.parakeet.encoder.conv_norm_type", kTag, "batch_norm", text));
    if (text == "batch_norm") {
        hp.conv_norm_type = CONV_NORM_BATCH;
    } else if (text == "layer_norm") {
        hp.conv_norm_type = CONV_NORM_LAYER;
    } else {
        return load_fail("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", text.c_str());
    }

    ORVEL_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.streaming.pre_encode_cache_size", kTag, 0,
                                  hp.pre_encode_cache_size));
    ORVEL_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", kTag, 0,
                                  hp.drop_extra_pre_encoded));
    ORVEL_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.streaming.sampling_frames_first", kTag, 0,
                                  hp.sampling_frames_first));

    // A file that doesn't name its head is taken as TDT, which makes the durations key mandatory
    // in read_head.
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.parakeet.head_kind", kTag, "tdt", text));
    if (text == "tdt") {
        hp.head_kind = HEAD_TDT;
    } else if (text == "rnnt") {
        hp.head_kind = HEAD_RNNT;
    } else if (text == "ctc") {
        hp.head_kind = HEAD_CTC;
    } else {
        return load_fail("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", text.c_str());
    }
    // read_head branches on head_kind, so the kind must be settled first.
    ORVEL_TRY(read_head(ctx, hp));

    ORVEL_TRY(read_required_string_kv(ctx, "stt.frontend.type", kTag, hp.frontend_type));
    const std::pair<const char*, int32_t*> frontend[] = {
        {"stt.frontend.num_mels", &hp.num_mels},       {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},             {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length},
    };
    for (const auto& [key, field] : frontend) ORVEL_TRY(read_u32(ctx, key, *field));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.frontend.window", kTag, hp.window));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.frontend.normalize", kTag, hp.normalize));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.dither", kTag, hp.dither));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.pre_emphasis", kTag, hp.pre_emphasis));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.f_min", kTag, hp.f_min));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.frontend.f_max", kTag, hp.f_max));

    // Without the key, num_prompts and prompt_hidden keep their default of 0, which check_bounds
    // accepts.
    if (has_key(ctx, "stt.parakeet.prompt.num_prompts")) ORVEL_TRY(read_prompt(ctx, hp));

    // validate goes first because check_bounds computes conv_kernel - 1 and relies on the kernel
    // being positive.
    ORVEL_TRY(validate(hp));
    ORVEL_TRY(check_bounds(hp));
    return check_min_hop(kTag, hp.hop_length);
}

// Copies the fields without checking them; load hands the result to MelFrontend::validate before
// building a front-end. The window and front-end type are not passed on, since validate admits a
// single value for each.
MelConfig make_mel_config(const ParakeetHParams& hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.normalize = hp.normalize;
    // Padding is fixed for the family and has no metadata key.
    c.pad_mode = "constant";
    return c;
}

// The attention mode can only raise the answer to true. When it doesn't, the file's own flag
// decides, so a regular-attention model streams if its metadata says so.
bool streaming_capability(const ParakeetHParams& hp, bool from_file) {
    if (hp.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC && !hp.att_chunk_left_choices.empty() &&
        !hp.att_chunk_chunk_choices.empty() && !hp.att_chunk_right_choices.empty())
        return true;
    // Both sides must be bounded: (70, 13) qualifies, while (-1, 13) falls through to the file's
    // flag.
    if (hp.att_context_style == ATT_CHUNKED_LIMITED && hp.att_context_left >= 0 && hp.att_context_right >= 0)
        return true;
    return from_file;
}

} // namespace orvel::parakeet
