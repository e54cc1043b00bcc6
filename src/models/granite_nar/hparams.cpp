/*
 * Fills one struct with the model's hyper-parameters from GGUF metadata and refuses values that
 * the graphs could not run with. The reader takes the keys group by group, encoder, projector,
 * text model and front-end, and gives up at the first failure. Only then do the checks run:
 * equalities between groups, then a table of ranges, then the rules that divide or relate fields
 * and count on the ranges having passed. Callers may size tensors from the struct only after an OK
 * status. A small helper turns signed layer indices into block numbers and relies on the reader
 * having checked them.
 */
#include "models/granite_nar/hparams.h"

#include <cmath>
#include <utility>

#include "core/kv.h"
#include "core/log.h"
#include "gguf.h"

namespace orvel::granite_nar {

namespace {

// Prefix of the load messages, formatted with %s below or handed to the shared key readers.
constexpr const char* kTag = "granite_nar";

// Binds the tag, so that the tables below need only a key and a target field.
orvel_status read_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    return read_required_u32_kv(ctx, key, kTag, out);
}

// Reads in table order and stops at the first key that fails. Values go straight into the fields,
// so the entries before the failing one are already written.
orvel_status read_u32_list(const gguf_context* ctx, const std::pair<const char*, int32_t*>* keys, size_t n) {
    for (size_t i = 0; i < n; ++i) ORVEL_TRY(read_u32(ctx, keys[i].first, *keys[i].second));
    return ORVEL_STATUS_OK;
}

// Scales and epsilons reach the graphs as ggml operator parameters: each
// must be a finite positive number.
orvel_status check_positive_f(const char* key, float v) {
    // The isfinite test is needed for NaN, which would pass the second test because NaN <= 0 is
    // false.
    if (!std::isfinite(v) || v <= 0.0f)
        return load_fail("granite_nar: %s = %g must be finite and greater than 0", key, static_cast<double>(v));
    return ORVEL_STATUS_OK;
}

// Ranges come first, relations second. The table proves that downsample_rate and n_kv_heads are at
// least 1, so the remainders taken by them further down cannot divide by zero. Moving those tests
// above the loop would lose that.
orvel_status check_bounds(const GraniteNarHParams& hp) {
    // Held in 64 bits so that the products with it below are computed without overflow; two
    // int32_t factors stay within 2^62.
    const int64_t E = hp.enc_hidden;
    // All rows are filled before the first one is checked, so products and limits are computed
    // from raw file values, hence the 64-bit casts. Rows whose name holds a "*" bound a product,
    // not a key: 65536 heads of width 65536 pass one by one, but their product 4294967296 is far
    // above kMaxWidth. A row with equal bounds, such as encoder_dim with E and E, demands
    // equality.
    const struct {
        const char* key;
        int64_t value, lo, hi;
    } ranges[] = {
        // Fewer than two blocks leave no middle block for the character
        // head, so neither blank probabilities nor a first hypothesis.
        {"stt.granite_nar.encoder.n_layers", hp.enc_n_layers, 2, kMaxEncoderLayers},
        {"stt.granite_nar.encoder.hidden", E, 1, kMaxWidth},
        {"stt.granite_nar.encoder.n_heads", hp.enc_n_heads, 1, kMaxWidth},
        {"stt.granite_nar.encoder.head_dim", hp.enc_head_dim, 1, kMaxWidth},
        {"stt.granite_nar.encoder.n_heads * head_dim", static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim, 1,
         kMaxWidth},
        {"stt.granite_nar.encoder.input_dim", hp.enc_input_dim, 1, kMaxWidth},
        {"stt.granite_nar.encoder.output_dim", hp.enc_output_dim, 1, kMaxVocab},
        // A missing subword head or an empty pooling window would make every
        // run an empty transcript reported as a success.
        {"stt.granite_nar.encoder.bpe_output_dim", hp.enc_bpe_output_dim, 1, kMaxVocab},
        {"stt.granite_nar.encoder.bpe_pool_window", hp.enc_bpe_pool_window, 1, kMaxPositions},
        {"stt.granite_nar.encoder.bpe_blank_id", hp.enc_bpe_blank_id, 0,
         static_cast<int64_t>(hp.enc_bpe_output_dim) - 1},
        {"stt.granite_nar.encoder.feedforward_mult", hp.enc_feedforward_mult, 1, kMaxWidth},
        {"stt.granite_nar.encoder.hidden * feedforward_mult", E * hp.enc_feedforward_mult, 1, kMaxProduct},
        {"stt.granite_nar.encoder.conv_kernel_size", hp.enc_conv_kernel_size, 1, kMaxContext},
        {"stt.granite_nar.encoder.conv_expansion", hp.enc_conv_expansion, 1, kMaxWidth},
        {"stt.granite_nar.encoder.hidden * conv_expansion", E * hp.enc_conv_expansion, 1, kMaxProduct},
        {"stt.granite_nar.encoder.max_pos_emb", hp.enc_max_pos_emb, 1, kMaxPositions},
        // Distances inside a block run up to context_size - 1 either way and
        // must stay inside the 2 * max_pos_emb + 1 rows of the table.
        {"stt.granite_nar.encoder.context_size", hp.enc_context_size, 1,
         hp.enc_max_pos_emb < kMaxContext ? hp.enc_max_pos_emb : kMaxContext},
        {"stt.granite_nar.projector.n_layers", hp.prj_n_layers, 1, kMaxProjectorLayers},
        {"stt.granite_nar.projector.hidden", hp.prj_hidden, 1, kMaxWidth},
        {"stt.granite_nar.projector.mlp_ratio", hp.prj_mlp_ratio, 1, kMaxWidth},
        {"stt.granite_nar.projector.hidden * mlp_ratio", static_cast<int64_t>(hp.prj_hidden) * hp.prj_mlp_ratio, 1,
         kMaxProduct},
        {"stt.granite_nar.projector.n_heads", hp.prj_n_heads, 1, kMaxWidth},
        // The concatenated encoder output is uploaded into the projector's
        // input as it stands.
        {"stt.granite_nar.projector.encoder_dim", hp.prj_encoder_dim, E, E},
        {"stt.granite_nar.projector.encoder_dim * num_encoder_layers",
         static_cast<int64_t>(hp.prj_encoder_dim) * hp.prj_num_encoder_layers, 1, kMaxProduct},
        {"stt.granite_nar.projector.block_size", hp.prj_block_size, 1, kMaxContext},
        {"stt.granite_nar.projector.downsample_rate", hp.prj_downsample_rate, 1, hp.prj_block_size},
        {"stt.granite_nar.projector.llm_dim", hp.prj_llm_dim, 1, kMaxWidth},
        {"stt.granite_nar.text.n_layers", hp.dec_n_layers, 1, kMaxTextLayers},
        {"stt.granite_nar.text.hidden", hp.dec_hidden, 1, kMaxWidth},
        {"stt.granite_nar.text.intermediate", hp.dec_intermediate, 1, kMaxProduct},
        {"stt.granite_nar.text.n_heads", hp.dec_n_heads, 1, kMaxWidth},
        {"stt.granite_nar.text.n_kv_heads", hp.dec_n_kv_heads, 1, kMaxWidth},
        {"stt.granite_nar.text.head_dim", hp.dec_head_dim, 1, kMaxWidth},
        {"stt.granite_nar.text.n_heads * head_dim", static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim, 1,
         kMaxWidth},
        {"stt.granite_nar.text.max_position_embeddings", hp.dec_max_position_embeddings, 1, kMaxPositions},
        {"stt.granite_nar.text.vocab_size", hp.dec_vocab_size, 1, kMaxVocab},
    };
    // Rows are checked from top to bottom, and some limits lean on earlier rows: bpe_output_dim is
    // known to be at least 1 before it bounds the blank id, and block_size before it bounds
    // downsample_rate. Keep that order when adding rows, so that the error names the value at
    // fault.
    for (const auto& r : ranges) ORVEL_TRY(check_kv_range(kTag, r.key, r.value, r.lo, r.hi));

    // The depthwise output of an even kernel is one frame short of the
    // residual it is added to.
    if (hp.enc_conv_kernel_size % 2 == 0)
        return load_fail("granite_nar: stt.granite_nar.encoder.conv_kernel_size (%d) must be odd",
                         hp.enc_conv_kernel_size);
    // Each stacked row holds two mel frames.
    if (static_cast<int64_t>(hp.enc_input_dim) != 2 * static_cast<int64_t>(hp.num_mels))
        return load_fail("granite_nar: stt.granite_nar.encoder.input_dim (%d) != 2 * stt.frontend.num_mels (%d)",
                         hp.enc_input_dim, hp.num_mels);
    // Both ends are allowed: with 12 blocks, -12 to 12 pass. One step further, -13, would make
    // capture_block return block -1.
    for (int32_t k : hp.enc_layer_indices)
        if (k < -hp.enc_n_layers || k > hp.enc_n_layers)
            return load_fail("granite_nar: stt.granite_nar.encoder.layer_indices holds %d, outside [-%d, %d]", k,
                             hp.enc_n_layers, hp.enc_n_layers);
    // Pooling takes whole groups of downsample_rate frames per query.
    if (hp.prj_block_size % hp.prj_downsample_rate != 0)
        return load_fail("granite_nar: stt.granite_nar.projector.block_size (%d) is not a multiple of "
                         "downsample_rate (%d)",
                         hp.prj_block_size, hp.prj_downsample_rate);
    // Each key/value head serves n_heads / n_kv_heads query heads: 16 heads with 4 key/value heads
    // give 4 each, while 16 with 5 leave a remainder and are refused.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return load_fail("granite_nar: stt.granite_nar.text.n_heads (%d) is not a multiple of n_kv_heads (%d)",
                         hp.dec_n_heads, hp.dec_n_kv_heads);
    // ggml's CPU RoPE rotates pairs of values.
    if (hp.dec_head_dim % 2 != 0)
        return load_fail("granite_nar: stt.granite_nar.text.head_dim (%d) must be even", hp.dec_head_dim);
    // Every subword label the first hypothesis can emit becomes a slot id
    // looked up in the token embedding.
    const int64_t max_emitted = hp.enc_bpe_blank_id == 0 ? static_cast<int64_t>(hp.enc_bpe_output_dim) - 2
                                                         : static_cast<int64_t>(hp.enc_bpe_output_dim) - 1;
    // With blank 0 the labels shift down by one, so the head may be one wider than the vocabulary:
    // 1001 outputs emit at most id 999, which fits 1000 tokens. With another blank there is no
    // shift, 1001 outputs count as reaching id 1000, and the file is refused.
    if (max_emitted >= hp.dec_vocab_size)
        return load_fail("granite_nar: stt.granite_nar.encoder.bpe_output_dim (%d) emits id %lld, outside the "
                         "text vocabulary of %d",
                         hp.enc_bpe_output_dim, static_cast<long long>(max_emitted), hp.dec_vocab_size);

    // Kept apart from the range table, whose int64_t columns would cut an epsilon such as 1e-5
    // down to 0.
    const std::pair<const char*, float> floats[] = {
        {"stt.granite_nar.projector.layernorm_eps", hp.prj_layernorm_eps},
        {"stt.granite_nar.text.rms_norm_eps", hp.dec_rms_norm_eps},
        {"stt.granite_nar.text.rope_theta", hp.dec_rope_theta},
        {"stt.granite_nar.text.embedding_multiplier", hp.dec_embedding_multiplier},
        {"stt.granite_nar.text.logits_scaling", hp.dec_logits_scaling},
        {"stt.granite_nar.text.attention_multiplier", hp.dec_attention_multiplier},
        {"stt.granite_nar.text.residual_multiplier", hp.dec_residual_multiplier},
    };
    for (const auto& [key, v] : floats) ORVEL_TRY(check_positive_f(key, v));
    return ORVEL_STATUS_OK;
}

} // namespace

// Positive indices count from 1 and negative ones from the end. With 16 blocks, 1 gives 0, 16
// gives 15, -1 gives 15 and -16 gives 0, so 0, 1 and -n_layers all name the first block. Nothing
// is clamped here.
int32_t capture_block(int32_t index, int32_t n_layers) {
    if (index >= 1) return index - 1;
    if (index == 0) return 0;
    return n_layers + index;
}

// Writes into hp as it reads, so after a failure the struct is partly filled and must not be used.
orvel_status read_granite_nar_hparams(const gguf_context* ctx, GraniteNarHParams& hp) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;

    // Each table pairs a key with the address of its field. A new integer that sizes something
    // needs an entry here and a row in check_bounds.
    const std::pair<const char*, int32_t*> enc_a[] = {
        {"stt.granite_nar.encoder.n_layers", &hp.enc_n_layers},
        {"stt.granite_nar.encoder.hidden", &hp.enc_hidden},
        {"stt.granite_nar.encoder.n_heads", &hp.enc_n_heads},
        {"stt.granite_nar.encoder.head_dim", &hp.enc_head_dim},
        {"stt.granite_nar.encoder.input_dim", &hp.enc_input_dim},
        {"stt.granite_nar.encoder.output_dim", &hp.enc_output_dim},
        {"stt.granite_nar.encoder.bpe_output_dim", &hp.enc_bpe_output_dim},
        {"stt.granite_nar.encoder.bpe_pool_window", &hp.enc_bpe_pool_window},
    };
    ORVEL_TRY(read_u32_list(ctx, enc_a, std::size(enc_a)));
    uint32_t blank = 0;
    // A file without the key gets blank 0, which also selects the shift of emitted labels that
    // check_bounds allows for.
    hp.enc_bpe_blank_id = 0;
    // A value above 2147483647 turns negative in the cast and is then refused by the blank id's
    // range, which starts at 0.
    if (read_uint32_kv(ctx, "stt.granite_nar.encoder.bpe_blank_id", blank) == KvResult::Ok)
        hp.enc_bpe_blank_id = static_cast<int32_t>(blank);
    const std::pair<const char*, int32_t*> enc_b[] = {
        {"stt.granite_nar.encoder.self_cond_layer", &hp.enc_self_cond_layer},
        {"stt.granite_nar.encoder.feedforward_mult", &hp.enc_feedforward_mult},
        {"stt.granite_nar.encoder.conv_kernel_size", &hp.enc_conv_kernel_size},
        {"stt.granite_nar.encoder.conv_expansion", &hp.enc_conv_expansion},
        {"stt.granite_nar.encoder.max_pos_emb", &hp.enc_max_pos_emb},
        {"stt.granite_nar.encoder.context_size", &hp.enc_context_size},
    };
    ORVEL_TRY(read_u32_list(ctx, enc_b, std::size(enc_b)));
    // Absence is accepted but a wrong type is not, since falling back there would capture other
    // blocks than the file asks for.
    switch (read_int32_array_kv(ctx, "stt.granite_nar.encoder.layer_indices", hp.enc_layer_indices)) {
    // -1 names the last block. The list then has one entry, so num_encoder_layers must be 1 to
    // pass the count test below.
    case KvResult::Missing: hp.enc_layer_indices = {-1}; break;
    case KvResult::WrongType: return load_fail("%s: encoder.layer_indices wrong type", kTag);
    case KvResult::Ok: break;
    }

    // num_encoder_layers has no range row of its own. Its product with encoder_dim bounds it: at
    // encoder_dim 1024, kMaxProduct leaves room for 1024 layers.
    const std::pair<const char*, int32_t*> prj[] = {
        {"stt.granite_nar.projector.n_layers", &hp.prj_n_layers},
        {"stt.granite_nar.projector.hidden", &hp.prj_hidden},
        {"stt.granite_nar.projector.mlp_ratio", &hp.prj_mlp_ratio},
        {"stt.granite_nar.projector.n_heads", &hp.prj_n_heads},
        {"stt.granite_nar.projector.encoder_dim", &hp.prj_encoder_dim},
        {"stt.granite_nar.projector.num_encoder_layers", &hp.prj_num_encoder_layers},
        {"stt.granite_nar.projector.block_size", &hp.prj_block_size},
        {"stt.granite_nar.projector.downsample_rate", &hp.prj_downsample_rate},
        {"stt.granite_nar.projector.llm_dim", &hp.prj_llm_dim},
    };
    ORVEL_TRY(read_u32_list(ctx, prj, std::size(prj)));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.granite_nar.projector.layernorm_eps", kTag, hp.prj_layernorm_eps));
    // Absent flags count as true, so a file has to store false to switch one of these off.
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.granite_nar.projector.attn_bias", kTag, true, hp.prj_attn_bias));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.granite_nar.projector.mlp_bias", kTag, true, hp.prj_mlp_bias));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.granite_nar.scale_projected_embeddings", kTag, true,
                                    hp.scale_projected_embeddings));

    const std::pair<const char*, int32_t*> text[] = {
        {"stt.granite_nar.text.n_layers", &hp.dec_n_layers},
        {"stt.granite_nar.text.hidden", &hp.dec_hidden},
        {"stt.granite_nar.text.intermediate", &hp.dec_intermediate},
        {"stt.granite_nar.text.n_heads", &hp.dec_n_heads},
        {"stt.granite_nar.text.n_kv_heads", &hp.dec_n_kv_heads},
        {"stt.granite_nar.text.head_dim", &hp.dec_head_dim},
    };
    ORVEL_TRY(read_u32_list(ctx, text, std::size(text)));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.granite_nar.text.hidden_act", kTag, hp.dec_hidden_act));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.granite_nar.text.rms_norm_eps", kTag, hp.dec_rms_norm_eps));
    ORVEL_TRY(read_required_f32_kv(ctx, "stt.granite_nar.text.rope_theta", kTag, hp.dec_rope_theta));
    ORVEL_TRY(read_u32(ctx, "stt.granite_nar.text.max_position_embeddings", hp.dec_max_position_embeddings));
    ORVEL_TRY(read_optional_bool_kv(ctx, "stt.granite_nar.text.tie_word_embeddings", kTag, true,
                                    hp.dec_tie_word_embeddings));
    ORVEL_TRY(read_u32(ctx, "stt.granite_nar.text.vocab_size", hp.dec_vocab_size));
    const std::pair<const char*, float*> mult[] = {
        {"stt.granite_nar.text.embedding_multiplier", &hp.dec_embedding_multiplier},
        {"stt.granite_nar.text.logits_scaling", &hp.dec_logits_scaling},
        {"stt.granite_nar.text.attention_multiplier", &hp.dec_attention_multiplier},
        {"stt.granite_nar.text.residual_multiplier", &hp.dec_residual_multiplier},
    };
    // These factors have no fallback: a file that leaves one out is refused rather than run at a
    // guessed scale. Their sign and finiteness are tested later, in check_bounds.
    for (const auto& [key, field] : mult) ORVEL_TRY(read_required_f32_kv(ctx, key, kTag, *field));
    // load later replaces bos_id and eos_id with the tokenizer's ids; pad_id stays as read here.
    const std::pair<const char*, int32_t*> ids[] = {
        {"stt.granite_nar.text.bos_id", &hp.bos_id},
        {"stt.granite_nar.text.eos_id", &hp.eos_id},
        {"stt.granite_nar.text.pad_id", &hp.pad_id},
    };
    ORVEL_TRY(read_u32_list(ctx, ids, std::size(ids)));

    ORVEL_TRY(read_required_string_kv(ctx, "stt.frontend.type", kTag, hp.frontend_type));
    // num_mels is bounded only indirectly: input_dim must be twice num_mels and at most 65536, so
    // num_mels ends at 32768.
    const std::pair<const char*, int32_t*> fe[] = {
        {"stt.frontend.sample_rate", &hp.sample_rate}, {"stt.frontend.num_mels", &hp.num_mels},
        {"stt.frontend.n_fft", &hp.n_fft},             {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length},
    };
    ORVEL_TRY(read_u32_list(ctx, fe, std::size(fe)));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.frontend.window", kTag, hp.window));
    ORVEL_TRY(read_required_string_kv(ctx, "stt.frontend.normalize", kTag, hp.normalize));
    // A file without these two keys gets the fallback text given in the call, not an error.
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.frontend.pad_mode", kTag, "reflect", hp.pad_mode));
    ORVEL_TRY(read_optional_string_kv(ctx, "stt.frontend.mel_norm", kTag, "htk", hp.mel_norm));

    // The character list is optional. Clearing it when the key is missing keeps entries from an
    // earlier use of hp from surviving.
    switch (read_string_array_kv(ctx, "stt.granite_nar.ctc_chars", hp.ctc_chars)) {
    case KvResult::Missing: hp.ctc_chars.clear(); break;
    case KvResult::WrongType: return load_fail("%s: ctc_chars wrong type", kTag);
    case KvResult::Ok: break;
    }

    // The cast turns a negative count into a huge one, which cannot match. An empty list with
    // count 0 passes here but fails in check_bounds, where encoder_dim * 0 is below the minimum of
    // 1.
    if (static_cast<size_t>(hp.prj_num_encoder_layers) != hp.enc_layer_indices.size())
        return load_fail("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kTag,
                         hp.prj_num_encoder_layers, hp.enc_layer_indices.size());
    // The projector's output width and the text model's hidden width are stored under separate
    // keys and must agree.
    if (hp.dec_hidden != hp.prj_llm_dim)
        return load_fail("%s: dec_hidden (%d) != prj_llm_dim (%d)", kTag, hp.dec_hidden, hp.prj_llm_dim);
    // Has to follow all the reads, because it compares across groups: input_dim with num_mels, and
    // the subword head with the text vocabulary.
    ORVEL_TRY(check_bounds(hp));
    // The hop has no row in the range table, so it gets this check of its own, whose status
    // becomes the reader's result.
    return check_min_hop(kTag, hp.hop_length);
}

} // namespace orvel::granite_nar
