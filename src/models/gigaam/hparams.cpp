/*
 * Reads the model's metadata into GigaamHParams and refuses values the rest of the family cannot
 * work with. The head kind is read first because it decides which later keys are required;
 * encoder, head and front-end keys follow, and the range checks run last over the filled struct. A
 * failed step ends the read at once, so after an error the struct may be partly filled and should
 * be dropped.
 */
#include "models/gigaam/hparams.h"

#include <utility>

#include "core/kv.h"
#include "core/log.h"

namespace orvel::gigaam {

namespace {

// Passed to the shared key readers and range checks along with each key.
constexpr const char* kTag = "gigaam";

orvel_status read_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    return read_required_u32_kv(ctx, key, kTag, out);
}

orvel_status read_str(const gguf_context* ctx, const char* key, std::string& out) {
    return read_required_string_kv(ctx, key, kTag, out);
}

orvel_status read_f32(const gguf_context* ctx, const char* key, float& out) {
    return read_required_f32_kv(ctx, key, kTag, out);
}

orvel_status read_frontend(const gguf_context* ctx, GigaamHParams& hp) {
    ORVEL_TRY(read_str(ctx, "stt.frontend.type", hp.frontend_type));
    // Pairs each key with the address of its field, so a new integer key needs only a new row here
    // and, if it sizes anything, a range in check_bounds.
    const std::pair<const char*, int32_t*> ints[] = {
        {"stt.frontend.num_mels", &hp.num_mels},   {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},         {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length},
    };
    for (const auto& [key, field] : ints) ORVEL_TRY(read_u32(ctx, key, *field));
    ORVEL_TRY(read_str(ctx, "stt.frontend.window", hp.window));
    ORVEL_TRY(read_str(ctx, "stt.frontend.normalize", hp.normalize));
    ORVEL_TRY(read_f32(ctx, "stt.frontend.dither", hp.dither));
    ORVEL_TRY(read_f32(ctx, "stt.frontend.pre_emphasis", hp.pre_emphasis));
    ORVEL_TRY(read_f32(ctx, "stt.frontend.f_min", hp.f_min));
    ORVEL_TRY(read_f32(ctx, "stt.frontend.f_max", hp.f_max));
    // The one optional key of this group: when it is absent, center becomes false. The others have
    // to be present even where the front-end does not use their value.
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.frontend.center", kTag, false, hp.center));
    ORVEL_TRY(read_str(ctx, "stt.frontend.mel_norm", hp.mel_norm));
    ORVEL_TRY(read_f32(ctx, "stt.frontend.log_clamp_min", hp.log_clamp_min));
    return read_f32(ctx, "stt.frontend.log_clamp_max", hp.log_clamp_max);
}

// Everything that later sizes a vector, a tensor, a graph or the decoders'
// arithmetic, and every combination that would abort inside ggml or fail
// every run, refused here before any of it is used.
orvel_status check_bounds(const GigaamHParams& hp) {
    // Values are widened to 64 bits, so one table type serves every integer field and its limits.
    struct Range {
        const char* key;
        int64_t value, lo, hi;
    };
    // Order matters for one pair: win_length is limited by n_fft, so n_fft is checked in an
    // earlier row. With n_fft = 320, a window of 400 is refused, as the frame buffer has only 320
    // places for samples. The number of heads needs no row: the caller has already required it to
    // be at least 1 and to divide d_model, so once d_model is in range the head count cannot
    // exceed it.
    const Range encoder[] = {
        {"stt.gigaam.encoder.n_layers", hp.n_layers, 0, kMaxLayers},
        {"stt.gigaam.encoder.d_model", hp.d_model, 1, kMaxWidth},
        {"stt.gigaam.encoder.d_ff", hp.d_ff, 1, kMaxWidth},
        {"stt.gigaam.encoder.conv_kernel", hp.conv_kernel, 1, kMaxKernel},
        {"stt.gigaam.encoder.subs_kernel_size", hp.subs_kernel_size, 1, kMaxKernel},
        {"stt.gigaam.encoder.feat_in", hp.feat_in, 1, kMaxMels},
        {"stt.frontend.num_mels", hp.num_mels, 1, kMaxMels},
        {"stt.frontend.n_fft", hp.n_fft, 1, kMaxFft},
        {"stt.frontend.win_length", hp.win_length, 1, hp.n_fft},
        {"stt.frontend.hop_length", hp.hop_length, 1, kMaxHop},
    };
    for (const Range& r : encoder) ORVEL_TRY(check_kv_range(kTag, r.key, r.value, r.lo, r.hi));
    // An odd kernel has a centre tap, so equal padding on both sides can keep the length: 31 takes
    // 15 on each side, while 30 would need 14.5.
    if (hp.conv_kernel % 2 == 0)
        return load_fail("gigaam: stt.gigaam.encoder.conv_kernel = %d must be odd", hp.conv_kernel);
    if (hp.subs_kernel_size % 2 == 0)
        return load_fail("gigaam: stt.gigaam.encoder.subs_kernel_size = %d must be odd", hp.subs_kernel_size);
    // ggml's rotary embedding rotates pairs of a head's dimensions.
    if ((hp.d_model / hp.n_heads) % 2 != 0)
        return load_fail("gigaam: head width d_model / n_heads = %d / %d = %d must be even for the rotary embedding",
                         hp.d_model, hp.n_heads, hp.d_model / hp.n_heads);
    // The front-end's bands are the encoder's input features, so the two counts must agree even
    // when each is within its own range.
    if (hp.feat_in != hp.num_mels)
        return load_fail("gigaam: encoder.feat_in (%d) != stt.frontend.num_mels (%d)", hp.feat_in, hp.num_mels);
    // Returns here because the predictor and joint fields are not read for a CTC model; at their
    // default of 0 they would fail the lower bounds below.
    if (hp.head_is_ctc)
        return check_kv_range(kTag, "stt.gigaam.head.num_classes", hp.head_num_classes, 1, kMaxClasses);
    const Range head[] = {
        {"stt.gigaam.predictor.hidden", hp.pred_hidden, 1, kMaxWidth},
        {"stt.gigaam.predictor.n_layers", hp.pred_n_layers, 1, kMaxPredLayers},
        {"stt.gigaam.joint.hidden", hp.joint_hidden, 1, kMaxWidth},
        {"stt.gigaam.joint.num_classes", hp.joint_num_classes, 1, kMaxClasses},
    };
    for (const Range& r : head) ORVEL_TRY(check_kv_range(kTag, r.key, r.value, r.lo, r.hi));
    return ORVEL_STATUS_OK;
}

} // namespace

// The caller gets the first failure only, since each read or check returns before the next one
// starts.
orvel_status read_gigaam_hparams(const gguf_context* ctx, GigaamHParams& hp) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;

    std::string head;
    ORVEL_TRY(read_str(ctx, "stt.gigaam.head_kind", head));
    if (head == "rnnt") {
        hp.head_is_ctc = false;
    } else if (head == "ctc") {
        hp.head_is_ctc = true;
    } else {
        return load_fail("gigaam: unsupported stt.gigaam.head_kind=%s", head.c_str());
    }

    // These integers are stored as read; apart from the head count, tested just below, their
    // ranges wait for check_bounds.
    const std::pair<const char*, int32_t*> encoder[] = {
        {"stt.gigaam.encoder.n_layers", &hp.n_layers},
        {"stt.gigaam.encoder.d_model", &hp.d_model},
        {"stt.gigaam.encoder.n_heads", &hp.n_heads},
        {"stt.gigaam.encoder.d_ff", &hp.d_ff},
        {"stt.gigaam.encoder.conv_kernel", &hp.conv_kernel},
        {"stt.gigaam.encoder.subsampling_factor", &hp.subsampling_factor},
        {"stt.gigaam.encoder.subs_kernel_size", &hp.subs_kernel_size},
        {"stt.gigaam.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
        {"stt.gigaam.encoder.feat_in", &hp.feat_in},
    };
    for (const auto& [key, field] : encoder) ORVEL_TRY(read_u32(ctx, key, *field));
    ORVEL_TRY(read_str(ctx, "stt.gigaam.encoder.self_attention_model", hp.self_attention_model));
    ORVEL_TRY(read_str(ctx, "stt.gigaam.encoder.conv_norm_type", hp.conv_norm_type));

    // The test for n_heads comes first because a remainder by 0 is undefined. A width of 768 with
    // 16 heads passes and leaves 48 per head; with 10 heads the remainder is 8 and the file is
    // refused. A width of 0 passes here and is caught by the range check later.
    if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0)
        return load_fail("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model, hp.n_heads);
    // The encoder graph has one form of attention and one convolution norm, so a file that names
    // another is refused now and not run with the wrong arithmetic.
    if (hp.self_attention_model != "rotary")
        return load_fail("gigaam: unsupported self_attention_model=%s (expected rotary)",
                         hp.self_attention_model.c_str());
    if (hp.conv_norm_type != "layer_norm")
        return load_fail("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());

    if (hp.head_is_ctc) {
        ORVEL_TRY(read_u32(ctx, "stt.gigaam.head.feat_in", hp.head_feat_in));
        ORVEL_TRY(read_u32(ctx, "stt.gigaam.head.num_classes", hp.head_num_classes));
        // The CTC matrix is applied to encoder output vectors, so its input width has to be the
        // encoder's width.
        if (hp.head_feat_in != hp.d_model)
            return load_fail("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.head_feat_in, hp.d_model);
    } else {
        ORVEL_TRY(read_u32(ctx, "stt.gigaam.predictor.hidden", hp.pred_hidden));
        ORVEL_TRY(read_u32(ctx, "stt.gigaam.predictor.n_layers", hp.pred_n_layers));
        ORVEL_TRY(read_u32(ctx, "stt.gigaam.predictor.vocab", hp.pred_vocab));
        ORVEL_TRY(read_u32(ctx, "stt.gigaam.joint.hidden", hp.joint_hidden));
        ORVEL_TRY(read_u32(ctx, "stt.gigaam.joint.num_classes", hp.joint_num_classes));
        ORVEL_TRY(read_str(ctx, "stt.gigaam.joint.activation", hp.joint_activation));
        // Predictor and joint share one set of token ids. With 1025 classes the blank is 1024, and
        // the predictor's vocabulary must also count 1025.
        if (hp.pred_vocab != hp.joint_num_classes)
            return load_fail("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab, hp.joint_num_classes);
    }

    // Has to come before check_bounds, which compares feat_in with num_mels and limits the window
    // by n_fft; unread fields would still be 0 and fail.
    ORVEL_TRY(read_frontend(ctx, hp));
    ORVEL_TRY(check_bounds(hp));
    // Runs after the bounds, so the hop is already known to lie between 1 and kMaxHop.
    return check_min_hop(kTag, hp.hop_length);
}

} // namespace orvel::gigaam
