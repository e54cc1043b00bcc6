/*
 * Reads Granite Speech's settings from GGUF metadata and refuses any set the encoder, projector,
 * decoder or front-end code could not run. read_granite_hparams goes through tables of keys and
 * fields, then calls validate for relations between fields and supported modes, then check_bounds
 * for sizes and numeric limits, and last the hop check. The first failure ends the load with a
 * status, leaving the record partly filled, so it must not be used then. distinct_cat_layers is
 * shared with the encoder's graph builder, which keeps the width checked here equal to the width
 * built there.
 */
#include "models/granite/hparams.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/kv.h"
#include "core/log.h"
#include "gguf.h"

namespace orvel::granite {

namespace {

constexpr const char* kTag = "granite";

// This and the two helpers after it bind the model's tag for keys that must be present; keys with
// a fallback go through the read_optional functions instead.
orvel_status read_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    return read_required_u32_kv(ctx, key, kTag, out);
}

orvel_status read_f32(const gguf_context* ctx, const char* key, float& out) {
    return read_required_f32_kv(ctx, key, kTag, out);
}

orvel_status read_str(const gguf_context* ctx, const char* key, std::string& out) {
    return read_required_string_kv(ctx, key, kTag, out);
}

// Checks signs, relations between fields and the modes the graphs support. Upper limits are left
// to check_bounds, which runs after it and can count on positive factors in its products.
orvel_status validate(const GraniteHParams& hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_hidden <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
        hp.enc_input_dim <= 0 || hp.enc_output_dim <= 0 || hp.enc_feedforward_mult <= 0 ||
        hp.enc_conv_kernel_size <= 0 || hp.enc_conv_expansion <= 0 || hp.enc_max_pos_emb <= 0 ||
        hp.enc_context_size <= 0)
        return load_fail("granite: encoder hparams must be positive");
    // The heads must split the width exactly, for example 8 * 128 = 1024. The product is taken in
    // 64 bits so that an overflow cannot pass for a match.
    if (static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim != hp.enc_hidden)
        return load_fail("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_n_heads,
                         hp.enc_head_dim, hp.enc_hidden);
    // Distances between frames of one block run from -(C - 1) to C - 1, while the position table
    // has 2 * max_pos_emb + 1 entries. With context_size no larger than max_pos_emb, each distance
    // has an entry of its own.
    if (hp.enc_context_size > hp.enc_max_pos_emb)
        return load_fail("granite: context_size (%d) > max_pos_emb (%d)", hp.enc_context_size, hp.enc_max_pos_emb);
    // A block listed twice is still captured once, so the width counts
    // distinct entries.
    const int32_t k = static_cast<int32_t>(distinct_cat_layers(hp.cat_hidden_layers).size());
    // The 1 stands for the last block, which is always part of the output. A hidden width of 1024
    // with the list [3] or [3, 3] requires 2048; an empty list requires 1024.
    const int64_t want = static_cast<int64_t>(hp.enc_hidden) * (1 + static_cast<int64_t>(k));
    if (hp.prj_encoder_hidden_size != want)
        return load_fail("granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * "
                         "(1 + %d) = %lld",
                         hp.prj_encoder_hidden_size, hp.enc_hidden, k, static_cast<long long>(want));
    // The unsigned cast folds both limits into one comparison: -1 becomes 4294967295 and is
    // refused. An entry equal to n_layers is refused too, since the last block is in the output
    // already. Entry 0 passes here and is caught in check_bounds.
    for (int32_t e : hp.cat_hidden_layers)
        if (static_cast<uint32_t>(e) >= static_cast<uint32_t>(hp.enc_n_layers))
            return load_fail("granite: cat_hidden_layers entry %d out of range [0, %d)", e, hp.enc_n_layers);
    if (hp.prj_n_layers <= 0 || hp.prj_hidden <= 0 || hp.prj_intermediate <= 0 || hp.prj_n_heads <= 0 ||
        hp.prj_encoder_hidden_size <= 0)
        return load_fail("granite: projector hparams must be positive");
    // Each attention head takes hidden / n_heads values, so a remainder would leave part of the
    // row without a head.
    if (hp.prj_hidden % hp.prj_n_heads != 0)
        return load_fail("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
                         hp.prj_n_heads);
    // The mode strings here and below are compared exactly, case included, because the graphs
    // implement just these variants; another value would run with the wrong mathematics rather
    // than fail.
    if (hp.prj_hidden_act != "gelu")
        return load_fail("granite: unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
    if (hp.prj_position_embedding_type != "absolute")
        return load_fail("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                         hp.prj_position_embedding_type.c_str());
    if (hp.dec_n_layers <= 0 || hp.dec_hidden <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
        hp.dec_head_dim <= 0 || hp.dec_intermediate <= 0)
        return load_fail("granite: decoder hparams must be positive");
    // Each key/value head is shared by a whole number of query heads: 16 query heads over 4
    // key/value heads makes groups of 4.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return load_fail("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                         hp.dec_n_kv_heads);
    if (static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim != hp.dec_hidden)
        return load_fail("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_n_heads, hp.dec_head_dim,
                         hp.dec_hidden);
    // Two names for the same function, x * sigmoid(x), so both are accepted.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
        return load_fail("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                         hp.dec_hidden_act.c_str());
    // Written as !(x > 0) and not x <= 0 because comparisons with NaN are false: this form refuses
    // NaN, the other would let it through.
    if (!(hp.embedding_multiplier > 0.0f) || !(hp.logits_scaling > 0.0f) || !(hp.attention_multiplier > 0.0f) ||
        !(hp.residual_multiplier > 0.0f))
        return load_fail("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                         static_cast<double>(hp.embedding_multiplier), static_cast<double>(hp.logits_scaling),
                         static_cast<double>(hp.attention_multiplier), static_cast<double>(hp.residual_multiplier));
    if (hp.frontend_type != "mel")
        return load_fail("granite: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    if (hp.normalize != "per_utterance")
        return load_fail("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                         hp.normalize.c_str());
    // The reader fills in "htk" when the key is absent, so only a file that names another scale
    // fails here.
    if (hp.mel_norm != "htk")
        return load_fail("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
    return ORVEL_STATUS_OK;
}

// What the checks above let through but would size a buffer past reason,
// overflow a 32-bit size, or reach a ggml assert.
orvel_status check_bounds(const GraniteHParams& hp) {
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
    // Held in 64 bits so the products in the table are exact. The whole table is evaluated before
    // its first row is checked, so they are computed even for a hidden width that is about to be
    // refused; twice the product of two positive 32-bit values still fits.
    const int64_t D = hp.enc_hidden;
    // Each row holds the key to report, the value and its inclusive limits. Some limits depend on
    // other fields: audio_token_id must index the vocabulary, and downsample_rate may not exceed
    // window_size, so a window yields at least one query. Such rows come after the field they
    // depend on, so a bad vocab_size is reported before the token id measured against it.
    const struct {
        std::string key;
        int64_t value, lo, hi;
    } ranges[] = {
        {e + "n_layers", hp.enc_n_layers, 1, kMaxEncoderLayers},
        {e + "hidden", D, 1, kMaxWidth},
        {e + "input_dim", hp.enc_input_dim, 1, kMaxWidth},
        {e + "output_dim", hp.enc_output_dim, 1, kMaxVocab},
        {e + "conv_kernel_size", hp.enc_conv_kernel_size, 1, kMaxWindow},
        {e + "context_size", hp.enc_context_size, 1, kMaxContextSize},
        // The products size tensors whose element counts ggml and the
        // catalogue hold in 32 bits.
        {e + "hidden * feedforward_mult", D * hp.enc_feedforward_mult, 1, INT32_MAX},
        {e + "hidden * conv_expansion * 2", 2 * D * hp.enc_conv_expansion, 1, INT32_MAX},
        {e + "2 * max_pos_emb + 1", 2 * static_cast<int64_t>(hp.enc_max_pos_emb) + 1, 1, INT32_MAX},
        {p + "n_layers", hp.prj_n_layers, 1, kMaxProjectorLayers},
        {p + "hidden", hp.prj_hidden, 1, kMaxWidth},
        {p + "intermediate", hp.prj_intermediate, 1, kMaxWidth * 4},
        {p + "encoder_hidden_size", hp.prj_encoder_hidden_size, 1, INT32_MAX},
        {d + "n_layers", hp.dec_n_layers, 1, kMaxDecoderLayers},
        {d + "hidden_size", hp.dec_hidden, 1, kMaxWidth},
        {d + "intermediate_size", hp.dec_intermediate, 1, kMaxWidth * 4},
        {d + "max_position_embeddings", hp.dec_max_position_embeddings, 1, kMaxPositions},
        {d + "vocab_size", hp.dec_vocab_size, 1, kMaxVocab},
        {"stt.granite.audio_token_id", hp.audio_token_id, 0, static_cast<int64_t>(hp.dec_vocab_size) - 1},
        {"stt.granite.window_size", hp.window_size, 1, kMaxWindow},
        {"stt.granite.downsample_rate", hp.downsample_rate, 1, hp.window_size},
    };
    for (const auto& r : ranges) ORVEL_TRY(check_kv_range(kTag, r.key.c_str(), r.value, r.lo, r.hi));
    // Floats are widened to double for the comparison. The limits keep values away from zero and
    // infinity, and keep reciprocals finite in single precision: the smallest logits_scaling,
    // 1e-30, inverts to 1e30 in lm_of, well under the float maximum of about 3.4e38.
    const struct {
        std::string key;
        double value, lo, hi;
    } floats[] = {
        {p + "layer_norm_eps", hp.prj_layer_norm_eps, 1e-30, 1.0},
        {d + "rms_norm_eps", hp.dec_rms_norm_eps, 1e-30, 1.0},
        {d + "rope_theta", hp.dec_rope_theta, 1e-3, 1e30},
        {d + "embedding_multiplier", hp.embedding_multiplier, 1e-30, 1e30},
        {d + "logits_scaling", hp.logits_scaling, 1e-30, 1e30},
        {d + "attention_multiplier", hp.attention_multiplier, 1e-30, 1e30},
        {d + "residual_multiplier", hp.residual_multiplier, 1e-30, 1e30},
    };
    for (const auto& r : floats) ORVEL_TRY(check_kv_range_f(kTag, r.key.c_str(), r.value, r.lo, r.hi));
    // The run uploads rows of two stacked mel frames into an input sized
    // from input_dim.
    if (static_cast<int64_t>(hp.enc_input_dim) != 2 * static_cast<int64_t>(hp.num_mels))
        return load_fail("granite: stt.granite.encoder.input_dim (%d) != 2 * stt.frontend.num_mels (%d)",
                         hp.enc_input_dim, hp.num_mels);
    // proj.query holds three queries, tiled to every window's queries.
    const int32_t nq = hp.window_size / hp.downsample_rate;
    // A window of 15 frames at rate 5 gives 3 queries and passes; at rate 3 it gives 5, which
    // three learned queries cannot tile. The range table has already ensured that the divisor is
    // at least 1.
    if (nq % 3 != 0)
        return load_fail("granite: stt.granite.window_size / stt.granite.downsample_rate (%d / %d = %d) is not a "
                         "multiple of the 3 learned queries",
                         hp.window_size, hp.downsample_rate, nq);
    // (K - 1) / 2 frames of padding on each side keep the length only for
    // an odd kernel.
    if (hp.enc_conv_kernel_size % 2 == 0)
        return load_fail("granite: stt.granite.encoder.conv_kernel_size (%d) must be odd", hp.enc_conv_kernel_size);
    // ggml's CPU RoPE rotates pairs of values.
    if (hp.dec_head_dim % 2 != 0)
        return load_fail("granite: stt.granite.decoder.head_dim (%d) must be even", hp.dec_head_dim);
    // Blocks count from 1 when captured: an entry 0 captures nothing.
    for (int32_t v : hp.cat_hidden_layers)
        if (v == 0)
            return load_fail("granite: stt.granite.encoder.cat_hidden_layers entry 0 captures no block (blocks count "
                             "from 1)");
    return ORVEL_STATUS_OK;
}

} // namespace

// Keeps the first occurrence of each entry in list order: [8, 3, 8] becomes [8, 3]. The linear
// search for every entry makes it quadratic, which is why the reader limits the list's length
// before this is called.
std::vector<int32_t> distinct_cat_layers(const std::vector<int32_t>& entries) {
    std::vector<int32_t> out;
    for (int32_t v : entries)
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    return out;
}

// The same quotient that check_bounds tests for a multiple of 3. A rate of 0 or less, as in a
// record that was not filled by the reader, gives 0 instead of dividing.
int32_t queries_per_window(const GraniteHParams& hp) {
    return hp.downsample_rate > 0 ? hp.window_size / hp.downsample_rate : 0;
}

// Writes into hp as it goes, before any value has been checked, so the contents count only when
// the status is OK.
orvel_status read_granite_hparams(const gguf_context* ctx, GraniteHParams& hp) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.variant", kTag, "", hp.variant));

    // The tables pair each key with the address of its field in hp, so supporting another integer
    // setting takes one row. Keys are read in table order, which decides the one reported when
    // several are bad.
    const std::pair<const char*, int32_t*> encoder[] = {
        {"stt.granite.encoder.n_layers", &hp.enc_n_layers},
        {"stt.granite.encoder.hidden", &hp.enc_hidden},
        {"stt.granite.encoder.n_heads", &hp.enc_n_heads},
        {"stt.granite.encoder.head_dim", &hp.enc_head_dim},
        {"stt.granite.encoder.input_dim", &hp.enc_input_dim},
        {"stt.granite.encoder.output_dim", &hp.enc_output_dim},
        {"stt.granite.encoder.feedforward_mult", &hp.enc_feedforward_mult},
        {"stt.granite.encoder.conv_kernel_size", &hp.enc_conv_kernel_size},
        {"stt.granite.encoder.conv_expansion", &hp.enc_conv_expansion},
        {"stt.granite.encoder.max_pos_emb", &hp.enc_max_pos_emb},
        {"stt.granite.encoder.context_size", &hp.enc_context_size},
    };
    for (const auto& [key, field] : encoder) ORVEL_TRY(read_u32(ctx, key, *field));
    {
        // The list is optional. A missing key leaves the field as the caller passed it; if that is
        // empty, the encoder's output is the last block alone and validate expects the projector's
        // input width to equal hidden.
        std::vector<int32_t> layers;
        switch (read_int32_array_kv(ctx, "stt.granite.encoder.cat_hidden_layers", layers)) {
        case KvResult::Missing: break;
        case KvResult::Ok:
            // Counted for distinct entries below: a list longer than any
            // encoder is refused before that quadratic pass.
            if (layers.size() > static_cast<size_t>(kMaxCatEntries))
                return load_fail("granite: stt.granite.encoder.cat_hidden_layers holds %zu entries (at most %lld)",
                                 layers.size(), static_cast<long long>(kMaxCatEntries));
            // Assigned only once type and length are accepted, so a refused list never reaches the
            // record.
            hp.cat_hidden_layers = std::move(layers);
            break;
        case KvResult::WrongType:
            return load_fail("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
        }
    }

    const std::pair<const char*, int32_t*> projector[] = {
        {"stt.granite.projector.n_layers", &hp.prj_n_layers},
        {"stt.granite.projector.hidden", &hp.prj_hidden},
        {"stt.granite.projector.intermediate", &hp.prj_intermediate},
        {"stt.granite.projector.n_heads", &hp.prj_n_heads},
        {"stt.granite.projector.encoder_hidden_size", &hp.prj_encoder_hidden_size},
        {"stt.granite.projector.cross_attn_frequency", &hp.prj_cross_attn_frequency},
    };
    for (const auto& [key, field] : projector) ORVEL_TRY(read_u32(ctx, key, *field));
    ORVEL_TRY(read_str(ctx, "stt.granite.projector.hidden_act", hp.prj_hidden_act));
    ORVEL_TRY(read_f32(ctx, "stt.granite.projector.layer_norm_eps", hp.prj_layer_norm_eps));
    ORVEL_TRY(read_u32(ctx, "stt.granite.projector.max_pos_emb", hp.prj_max_pos_emb));
    ORVEL_TRY(read_str(ctx, "stt.granite.projector.position_embedding_type", hp.prj_position_embedding_type));

    // n_heads, n_kv_heads and head_dim are read separately, so nothing ties them together until
    // validate compares them with each other and with hidden_size.
    const std::pair<const char*, int32_t*> decoder[] = {
        {"stt.granite.decoder.n_layers", &hp.dec_n_layers},
        {"stt.granite.decoder.hidden_size", &hp.dec_hidden},
        {"stt.granite.decoder.intermediate_size", &hp.dec_intermediate},
        {"stt.granite.decoder.n_heads", &hp.dec_n_heads},
        {"stt.granite.decoder.n_kv_heads", &hp.dec_n_kv_heads},
        {"stt.granite.decoder.head_dim", &hp.dec_head_dim},
    };
    for (const auto& [key, field] : decoder) ORVEL_TRY(read_u32(ctx, key, *field));
    ORVEL_TRY(read_str(ctx, "stt.granite.decoder.hidden_act", hp.dec_hidden_act));
    ORVEL_TRY(read_f32(ctx, "stt.granite.decoder.rms_norm_eps", hp.dec_rms_norm_eps));
    ORVEL_TRY(read_f32(ctx, "stt.granite.decoder.rope_theta", hp.dec_rope_theta));
    ORVEL_TRY(read_u32(ctx, "stt.granite.decoder.max_position_embeddings", hp.dec_max_position_embeddings));
    // Defaults to false when absent. The decoder does not choose its head by this flag; lm_of
    // looks at whether an output tensor was loaded.
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.granite.decoder.tie_word_embeddings", kTag, false,
                                    hp.dec_tie_word_embeddings));
    ORVEL_TRY(read_u32(ctx, "stt.granite.decoder.vocab_size", hp.dec_vocab_size));
    ORVEL_TRY(read_f32(ctx, "stt.granite.decoder.embedding_multiplier", hp.embedding_multiplier));
    ORVEL_TRY(read_f32(ctx, "stt.granite.decoder.logits_scaling", hp.logits_scaling));
    ORVEL_TRY(read_f32(ctx, "stt.granite.decoder.attention_multiplier", hp.attention_multiplier));
    ORVEL_TRY(read_f32(ctx, "stt.granite.decoder.residual_multiplier", hp.residual_multiplier));

    // The token id can be judged only against the vocabulary size, so its range check waits for
    // check_bounds.
    ORVEL_TRY(read_u32(ctx, "stt.granite.audio_token_id", hp.audio_token_id));
    ORVEL_TRY(read_u32(ctx, "stt.granite.downsample_rate", hp.downsample_rate));
    ORVEL_TRY(read_u32(ctx, "stt.granite.window_size", hp.window_size));

    ORVEL_TRY(read_str(ctx, "stt.frontend.type", hp.frontend_type));
    const std::pair<const char*, int32_t*> frontend[] = {
        {"stt.frontend.num_mels", &hp.num_mels}, {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},       {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length},
    };
    for (const auto& [key, field] : frontend) ORVEL_TRY(read_u32(ctx, key, *field));
    ORVEL_TRY(read_str(ctx, "stt.frontend.window", hp.window));
    ORVEL_TRY(read_str(ctx, "stt.frontend.normalize", hp.normalize));
    ORVEL_TRY(read_f32(ctx, "stt.frontend.dither", hp.dither));
    ORVEL_TRY(read_f32(ctx, "stt.frontend.pre_emphasis", hp.pre_emphasis));
    ORVEL_TRY(read_f32(ctx, "stt.frontend.f_min", hp.f_min));
    ORVEL_TRY(read_f32(ctx, "stt.frontend.f_max", hp.f_max));
    // Fallbacks for absent keys: reflect padding, the HTK mel scale and centred frames. The other
    // front-end keys are required, and leaving one out fails the load.
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.frontend.pad_mode", kTag, "reflect", hp.pad_mode));
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.frontend.mel_norm", kTag, "htk", hp.mel_norm));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.frontend.center", kTag, true, hp.center));

    // validate goes first because its messages explain a bad relation in full, while check_bounds
    // reports a key and its limits. Both run before anything is sized from the record.
    ORVEL_TRY(validate(hp));
    ORVEL_TRY(check_bounds(hp));
    // The hop length is checked last and separately, as neither function above looks at it; its
    // verdict becomes the result of the whole read.
    return check_min_hop(kTag, hp.hop_length);
}

} // namespace orvel::granite
