/*
 * Fills a MoonshineHParams record from the key-value section of a GGUF file and refuses settings
 * that the graph builders cannot run. read_moonshine_hparams drives it: KvReader's methods copy
 * one key at a time into the record, validate then settles the relations between fields, and
 * check_bounds limits their sizes last. That order matters, because later steps index arrays and
 * divide by head counts that earlier steps have proved usable. The remaining functions are plain
 * arithmetic on the values, giving the rotated and padded head widths and the longest audio
 * accepted.
 */
#include "models/moonshine/hparams.h"

#include <cmath>

#include "core/kv.h"
#include "gguf.h"

namespace orvel::moonshine {

namespace {

// Leads the messages of the reader and of the shared checks, so a load failure names the model
// family.
constexpr const char* kTag = "moonshine";

// Settles how fields relate to each other and to what the graphs hard-code. It must pass before
// check_bounds runs, which indexes three entries of each stem array and divides by both head
// counts without looking again.
orvel_status validate(const MoonshineHParams& hp) {
    // The head count has to be proved positive before the remainder below, since a zero divisor
    // there is undefined behaviour.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim <= 0)
        return load_fail("moonshine: encoder hparams must be positive");
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return load_fail("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_ffn_dim < 1 ||
        hp.max_position_embeddings < 1 || hp.vocab_size <= 0)
        return load_fail("moonshine: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return load_fail("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    // check_bounds leans on this equality as well: it limits only the encoder's width, and the
    // decoder's is covered by being the same number.
    if (hp.enc_d_model != hp.dec_d_model)
        return load_fail("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                         hp.enc_d_model, hp.dec_d_model);
    // build_encoder_graph applies GELU without consulting this string, so another name would load
    // and then compute the wrong function.
    if (hp.enc_activation != "gelu")
        return load_fail("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                         hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return load_fail("moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                         hp.dec_activation.c_str());
    if (!hp.tie_word_embeddings)
        return load_fail(
            "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
            "tensor)");
    if (hp.attention_bias)
        return load_fail(
            "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    ORVEL_TRY(check_rotary_and_frontend(kTag, hp));
    if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3)
        return load_fail("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                         hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
    // The third convolution's output enters the transformer blocks with no projection between, so
    // its channel count must already be the model width. The middle count is free, which is why it
    // alone has a row in check_bounds.
    if (hp.conv_channels[0] != hp.enc_d_model || hp.conv_channels[2] != hp.conv_channels[0])
        return load_fail("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", hp.conv_channels[0],
                         hp.conv_channels[1], hp.conv_channels[2], hp.enc_d_model);
    // The encoder's host group norm takes no group count, while the ggml form is passed one. With
    // any other count the two paths would disagree.
    if (hp.groupnorm_num_groups != 1)
        return load_fail("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
    return check_special_tokens(kTag, hp);
}

// Everything that sizes a tensor, a loop or reaches a ggml assert, bounded
// once here.
orvel_status check_bounds(const MoonshineHParams& hp) {
    // Head counts have no row because validate made each a divisor of its width, so none can
    // exceed kMaxWidth. Values are widened to 64 bits, and the token id rows take their upper end
    // from vocab_size, which validate has shown to be at least 1.
    const struct {
        const char* key;
        int64_t value, lo, hi;
    } ranges[] = {
        {"stt.moonshine.encoder.n_layers", hp.enc_n_layers, 1, kMaxLayers},
        {"stt.moonshine.encoder.d_model", hp.enc_d_model, 1, kMaxWidth},
        {"stt.moonshine.encoder.ffn_dim", hp.enc_ffn_dim, 1, kMaxFfn},
        {"stt.moonshine.decoder.n_layers", hp.dec_n_layers, 1, kMaxLayers},
        {"stt.moonshine.decoder.ffn_dim", hp.dec_ffn_dim, 1, kMaxFfn},
        {"stt.moonshine.decoder.vocab_size", hp.vocab_size, 1, kMaxVocab},
        {"stt.moonshine.decoder.max_position_embeddings", hp.max_position_embeddings, 1, kMaxPositions},
        {"stt.moonshine.pad_head_dim_to_multiple_of", hp.pad_head_dim_to_multiple_of, 0, kMaxHeadPadMultiple},
        {"stt.moonshine.conv_stem.channels[1]", hp.conv_channels[1], 1, kMaxWidth},
        {"stt.moonshine.conv_stem.kernel_sizes[0]", hp.conv_kernel_sizes[0], 1, kMaxStemKernel},
        {"stt.moonshine.conv_stem.kernel_sizes[1]", hp.conv_kernel_sizes[1], 1, kMaxStemKernel},
        {"stt.moonshine.conv_stem.kernel_sizes[2]", hp.conv_kernel_sizes[2], 1, kMaxStemKernel},
        {"stt.moonshine.conv_stem.strides[0]", hp.conv_strides[0], 1, kMaxStemStride},
        {"stt.moonshine.conv_stem.strides[1]", hp.conv_strides[1], 1, kMaxStemStride},
        {"stt.moonshine.conv_stem.strides[2]", hp.conv_strides[2], 1, kMaxStemStride},
        {"stt.moonshine.eos_token_id", hp.eos_token_id, 0, hp.vocab_size - 1},
        {"stt.moonshine.decoder_start_token_id", hp.decoder_start_token_id, 0, hp.vocab_size - 1},
    };
    for (const auto& r : ranges) ORVEL_TRY(check_kv_range(kTag, r.key, r.value, r.lo, r.hi));
    // The stem's total stride is its hop: the encoder gets one frame per that
    // many samples (real models: 64 x 3 x 2 = 384), and the same floor as a
    // mel front-end's hop keeps a second of audio to at most 1000 frames.
    const int64_t stride = static_cast<int64_t>(hp.conv_strides[0]) * hp.conv_strides[1] * hp.conv_strides[2];
    // Only the product has a floor. A single stride of 1 is accepted as long as the other two make
    // up the total.
    if (stride < kMinHopLength)
        return load_fail("moonshine: stt.moonshine.conv_stem.strides [%d, %d, %d] give a total stride of %lld, below %lld",
                         hp.conv_strides[0], hp.conv_strides[1], hp.conv_strides[2], static_cast<long long>(stride),
                         static_cast<long long>(kMinHopLength));
    // The tiny positive lower end keeps out zero and negative values, and 3.4e38 sits just under
    // the largest finite float, so infinity falls outside too.
    ORVEL_TRY(check_kv_range_f(kTag, "stt.moonshine.partial_rotary_factor", hp.partial_rotary_factor, 1e-30, 1.0));
    ORVEL_TRY(check_kv_range_f(kTag, "stt.moonshine.rope_theta", hp.rope_theta, 1e-30, 3.4e38));
    ORVEL_TRY(check_kv_range_f(kTag, "stt.moonshine.conv_stem.groupnorm_eps", hp.groupnorm_eps, 1e-30, 3.4e38));
    // The CPU rope never finishes with nothing to rotate.
    const struct {
        const char* stack;
        int32_t d, heads;
    } stacks[] = {{"encoder", hp.enc_d_model, hp.enc_n_heads}, {"decoder", hp.dec_d_model, hp.dec_n_heads}};
    for (const auto& s : stacks) {
        // The division is exact, as validate has required for both stacks.
        const int32_t h = s.d / s.heads;
        const int32_t r = rotary_dims(h, hp.partial_rotary_factor);
        // rotary_dims returns even numbers, so this refuses exactly the zero case. At a factor of
        // 0.9 a head of 2 gives 1.8, then 1, then 0 and is refused, while a head of 3 gives 2.7,
        // then 2 and passes.
        if (r < 2)
            return load_fail(
                "moonshine: stt.moonshine.partial_rotary_factor = %g rotates %d of the %s's %d head dimensions "
                "(at least 2 needed)",
                static_cast<double>(hp.partial_rotary_factor), r, s.stack, h);
    }
    return ORVEL_STATUS_OK;
}

} // namespace

orvel_status KvReader::u32(const char* key, int32_t& out) const { return read_required_u32_kv(g, key, tag, out); }

orvel_status KvReader::str(const char* key, std::string& out) const {
    return read_required_string_kv(g, key, tag, out);
}

orvel_status KvReader::opt_bool(const char* key, bool def, bool& out) const {
    return read_optional_bool_kv(g, key, tag, def, out);
}

// Only a missing key yields the default; a key of the wrong type is an error, so a malformed file
// is not quietly run on defaults.
orvel_status KvReader::opt_u32(const char* key, int32_t def, int32_t& out) const {
    uint32_t v = 0;
    switch (read_uint32_kv(g, key, v)) {
    case KvResult::Missing: out = def; return ORVEL_STATUS_OK;
    // Values of 2^31 and above come out negative. A pad multiple of 4294967288 becomes -8, for
    // example, which is below the lower end of 0 in check_bounds.
    case KvResult::Ok: out = static_cast<int32_t>(v); return ORVEL_STATUS_OK;
    case KvResult::WrongType: break;
    }
    return load_fail("%s: KV %s has wrong type", tag, key);
}

orvel_status KvReader::opt_f32(const char* key, float def, float& out) const {
    float v = 0.0f;
    switch (read_float32_kv(g, key, v)) {
    case KvResult::Missing: out = def; return ORVEL_STATUS_OK;
    case KvResult::Ok: out = v; return ORVEL_STATUS_OK;
    case KvResult::WrongType: break;
    }
    return load_fail("%s: KV %s has wrong type", tag, key);
}

// Copies the array out of the GGUF context, so the vector does not depend on the context's
// lifetime. The length is not judged here: an empty or overlong array is returned as it is, and
// validate insists on three entries.
orvel_status KvReader::u32_array(const char* key, std::vector<int32_t>& out) const {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) return load_fail("%s: missing required KV %s", tag, key);
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) return load_fail("%s: KV %s is not an array", tag, key);
    const gguf_type et = gguf_get_arr_type(g, id);
    // This has to come before the data is read, because the pointer below is taken as 32-bit
    // integers. Signed and unsigned elements share that width, and an unsigned value too large for
    // int32_t turns negative.
    if (et != GGUF_TYPE_UINT32 && et != GGUF_TYPE_INT32)
        return load_fail("%s: KV %s array element type is not u32/i32 (got %d)", tag, key, static_cast<int>(et));
    const size_t n = gguf_get_arr_n(g, id);
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
    out.assign(data, data + n);
    return ORVEL_STATUS_OK;
}

// Writes into hp as it goes, so after a failure the record may be partly filled and should not be
// used.
orvel_status read_moonshine_hparams(const gguf_context* g, MoonshineHParams& hp) {
    if (g == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const KvReader r{g, kTag};
    ORVEL_TRY(r.u32("stt.moonshine.encoder.n_layers", hp.enc_n_layers));
    ORVEL_TRY(r.u32("stt.moonshine.encoder.d_model", hp.enc_d_model));
    ORVEL_TRY(r.u32("stt.moonshine.encoder.n_heads", hp.enc_n_heads));
    // The default is the head count read just above, so the two reads cannot be swapped. The
    // decoder's pair below depends on the same order.
    ORVEL_TRY(r.opt_u32("stt.moonshine.encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads));
    ORVEL_TRY(r.u32("stt.moonshine.encoder.ffn_dim", hp.enc_ffn_dim));
    ORVEL_TRY(r.str("stt.moonshine.encoder.activation", hp.enc_activation));
    ORVEL_TRY(r.u32("stt.moonshine.decoder.n_layers", hp.dec_n_layers));
    ORVEL_TRY(r.u32("stt.moonshine.decoder.d_model", hp.dec_d_model));
    ORVEL_TRY(r.u32("stt.moonshine.decoder.n_heads", hp.dec_n_heads));
    ORVEL_TRY(r.opt_u32("stt.moonshine.decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads));
    ORVEL_TRY(r.u32("stt.moonshine.decoder.ffn_dim", hp.dec_ffn_dim));
    ORVEL_TRY(r.str("stt.moonshine.decoder.activation", hp.dec_activation));
    ORVEL_TRY(r.u32("stt.moonshine.decoder.vocab_size", hp.vocab_size));
    ORVEL_TRY(r.u32("stt.moonshine.decoder.max_position_embeddings", hp.max_position_embeddings));
    // A file without this key counts as tied and passes validate; only an explicit false is
    // refused. attention_bias works the same way round, with false as its default.
    ORVEL_TRY(r.opt_bool("stt.moonshine.decoder.tie_word_embeddings", true, hp.tie_word_embeddings));
    ORVEL_TRY(r.u32("stt.moonshine.bos_token_id", hp.bos_token_id));
    ORVEL_TRY(r.u32("stt.moonshine.eos_token_id", hp.eos_token_id));
    ORVEL_TRY(r.u32("stt.moonshine.pad_token_id", hp.pad_token_id));
    ORVEL_TRY(r.u32("stt.moonshine.decoder_start_token_id", hp.decoder_start_token_id));
    ORVEL_TRY(r.opt_f32("stt.moonshine.partial_rotary_factor", 0.9f, hp.partial_rotary_factor));
    ORVEL_TRY(r.opt_f32("stt.moonshine.rope_theta", 10000.0f, hp.rope_theta));
    ORVEL_TRY(r.opt_bool("stt.moonshine.attention_bias", false, hp.attention_bias));
    ORVEL_TRY(r.opt_u32("stt.moonshine.pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of));
    ORVEL_TRY(r.u32_array("stt.moonshine.conv_stem.channels", hp.conv_channels));
    ORVEL_TRY(r.u32_array("stt.moonshine.conv_stem.kernel_sizes", hp.conv_kernel_sizes));
    ORVEL_TRY(r.u32_array("stt.moonshine.conv_stem.strides", hp.conv_strides));
    ORVEL_TRY(r.opt_u32("stt.moonshine.conv_stem.groupnorm_num_groups", 1, hp.groupnorm_num_groups));
    ORVEL_TRY(r.opt_f32("stt.moonshine.conv_stem.groupnorm_eps", 1e-5f, hp.groupnorm_eps));
    ORVEL_TRY(read_frontend_kvs(r, hp));
    ORVEL_TRY(validate(hp));
    return check_bounds(hp);
}

// Allows 250 ms per decoder position, so 200 positions give 50000 ms. The count is widened before
// multiplying, and an unset or negative one gives 0.
int64_t moonshine_max_audio_ms(const MoonshineHParams& hp) {
    return hp.max_position_embeddings >= 1 ? static_cast<int64_t>(hp.max_position_embeddings) * 250 : 0;
}

// Number of leading head dimensions to rotate: the product rounded down, then made even because
// rotation works on pairs. A head of 52 at 0.9 gives 46.8, then 46. The float 0.9f lies slightly
// below 0.9, so a head of 40 gives 35.999999, then 35, then 34 rather than 36.
int32_t rotary_dims(int32_t head_dim, float factor) {
    // Written as a negated comparison so that a NaN factor also returns 0.
    if (!(factor > 0.0f) || head_dim < 1) return 0;
    const double r = std::floor(static_cast<double>(head_dim) * static_cast<double>(factor));
    // Clamping before the cast keeps a factor above 1, even an infinite one, from converting a
    // double that does not fit int32_t.
    int32_t n = r > head_dim ? head_dim : static_cast<int32_t>(r);
    return n - (n % 2);
}

// Rounds up to the next multiple: 36 with a multiple of 8 gives 8 * (43 / 8) = 40, and 40 stays
// 40. A multiple of 0, the default when the key is missing, leaves the width unpadded.
int32_t padded_head_dim(int32_t head_dim, int32_t multiple) {
    if (multiple < 1 || head_dim < 1) return head_dim;
    return multiple * ((head_dim + multiple - 1) / multiple);
}

} // namespace orvel::moonshine
