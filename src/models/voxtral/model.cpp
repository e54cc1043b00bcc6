/*
 * Loads a Voxtral file into a VoxtralModel and prepares sessions on it. load is a chain in which
 * each step relies on the ones before: header and tokenizer, hyper-parameters, limits, agreement
 * with tokenizer and front-end, weights, then the packed decoder gate and up matrices. The model
 * stays in a unique_ptr until the last step succeeds, so an early return destroys what was built.
 * init_context passes a setup callback that picks the attention modes and allocates the decoder
 * cache. Both destructors leave the release of resources to lm_session.
 */
#include "models/voxtral/model.h"

#include <exception>
#include <memory>

#include "core/env.h"
#include "core/family_setup.h"
#include "core/kv.h"
#include "core/loader.h"
#include "layers/host_ops.h"
#include "layers/lm_session.h"
#include "core/log.h"
#include "core/weights.h"
#include "gguf.h"

namespace orvel::voxtral {

namespace {

constexpr const char* kTag = "voxtral";
constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;

// The context-limit data, from the same chunk figures as the longest audio.
void publish_limits(VoxtralModel& m) {
    const VoxtralHParams& hp = m.hparams;
    // Returning here leaves the limits untouched, with ctx_limited not set. A downsample_factor
    // above max_source_positions is refused because tokens_per_chunk would be 0 and is a divisor
    // below.
    if (hp.max_source_positions < 1 || hp.downsample_factor < 1 || hp.downsample_factor > hp.max_source_positions ||
        hp.max_position_embeddings < 1 || hp.nb_max_frames < 1 || hp.hop_length < 1 || hp.sample_rate < 1)
        return;
    const int64_t tokens_per_chunk = hp.max_source_positions / hp.downsample_factor;
    m.limits.ctx_limited = true;
    m.limits.max_ctx = hp.max_position_embeddings;
    m.limits.prompt_reserve = k_prompt_overhead;
    m.limits.gen_reserve = k_gen_reserve;
    // 3000 frames x 160 samples at 16000 Hz last 30000 ms; spread over 375 tokens, that is 80 ms
    // of audio per token.
    m.limits.ms_per_token = static_cast<double>(hp.nb_max_frames) * hp.hop_length * 1000.0 /
                            static_cast<double>(hp.sample_rate) / static_cast<double>(tokens_per_chunk);
    // The 2 counts keys and values. 8 key/value heads x 128 x 30 layers come to 61440 elements per
    // position.
    m.limits.kv_elems_per_pos = 2 * static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim * hp.n_layers;
}

// The runs cut the audio into chunks of this geometry and hand each chunk's
// frames to the encoder, which takes exactly 2 x max_source_positions of
// them: a file whose figures disagree would fail every run, or silently
// encode frames that belong to other samples.
orvel_status check_chunk_geometry(const VoxtralHParams& hp) {
    const ChunkGeometry g = chunk_geometry(hp);
    // The factor 2 undoes the encoder's stride-2 convolution: 1500 positions need 3000 mel frames.
    const int64_t want = 2 * static_cast<int64_t>(hp.max_source_positions);
    if (g.frames_per_chunk != want)
        return load_fail("voxtral: frames per chunk (%lld) != 2 * max_source_positions (%lld)",
                         static_cast<long long>(g.frames_per_chunk), static_cast<long long>(want));
    // Multiplying back exposes a remainder that chunk_geometry rounded away: 480100 samples at a
    // hop of 160 also give 3000 frames, but these cover only 480000.
    const int64_t covered = g.frames_per_chunk * hp.hop_length;
    if (covered != g.chunk_samples)
        return load_fail("voxtral: frames per chunk (%lld) x hop_length (%d) = %lld != samples per chunk (%lld)",
                         static_cast<long long>(g.frames_per_chunk), hp.hop_length, static_cast<long long>(covered),
                         static_cast<long long>(g.chunk_samples));
    if (hp.num_mels != hp.num_mel_bins)
        return load_fail("voxtral: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels,
                         hp.num_mel_bins);
    return ORVEL_STATUS_OK;
}

} // namespace

// The right-hand side is qualified because inside the class plain arch names the member being
// assigned.
VoxtralModel::VoxtralModel() { arch = &orvel::voxtral::arch; }

// Also runs for a model whose load stopped halfway, when raw handles such as weight_ctx may still
// be null.
VoxtralModel::~VoxtralModel() {
    lm_session::release_model(*this);
}

VoxtralSession::~VoxtralSession() {
    lm_session::release_session(*this);
}

void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamp_kind = 0;
    model.caps.translate = true;
    // Or-ing sets bits 0 and 3 and keeps any feature bits that are already there.
    model.features |= 9;
}

// Ids are stored as they are found, so after a failure out may be partly filled.
orvel_status resolve_specials(const Tokenizer& tok, const VoxtralHParams&, PromptSpecials& out) {
    const struct {
        const char* piece;
        int32_t* id;
    } pieces[] = {
        {"[INST]", &out.inst},
        {"[BEGIN_AUDIO]", &out.begin_audio},
        {"[/INST]", &out.inst_end},
        {"[TRANSCRIBE]", &out.task_token},
    };
    for (const auto& p : pieces) {
        *p.id = tok.find(p.piece);
        if (*p.id < 0) return load_fail("voxtral: control token \"%s\" not in tokenizer", p.piece);
    }
    // bos and eos come from the ids the tokenizer recorded, not from a lookup by text like the
    // four pieces above.
    out.bos = tok.bos_id;
    out.eos = tok.eos_id;
    if (out.bos < 0 || out.eos < 0) return load_fail("voxtral: tokenizer missing bos/eos id");
    return ORVEL_STATUS_OK;
}

int64_t voxtral_max_audio_ms(const VoxtralHParams& hp) {
    // The last condition asks for at least 465 positions, 16 + 448 + 1, so one audio row remains
    // and the unsigned subtraction below cannot wrap.
    if (hp.max_source_positions < 1 || hp.downsample_factor < 1 || hp.downsample_factor > hp.max_source_positions ||
        hp.nb_max_frames < 1 || hp.hop_length < 1 || hp.sample_rate < 1 ||
        hp.max_position_embeddings < k_prompt_overhead + k_gen_reserve + 1)
        return 0;
    const uint64_t chunk_ms = static_cast<uint64_t>(hp.nb_max_frames) * static_cast<uint64_t>(hp.hop_length) * 1000u /
                              static_cast<uint64_t>(hp.sample_rate);
    const uint64_t tokens_per_chunk =
        static_cast<uint64_t>(hp.max_source_positions) / static_cast<uint64_t>(hp.downsample_factor);
    // A context of 131072 leaves 130608 rows. At 375 rows per chunk that is 348 whole chunks, or
    // 10440000 ms at 30 seconds each.
    const uint64_t rows = static_cast<uint64_t>(hp.max_position_embeddings) - (k_prompt_overhead + k_gen_reserve);
    // Audio is padded to whole chunks, so only whole chunks fit.
    return static_cast<int64_t>(rows / tokens_per_chunk * chunk_ms);
}

orvel_status reset_compute_ctx(VoxtralSession& session, int32_t mib) {
    // The count is widened before the shift because 2048 MiB is already 2^31 bytes, too large for
    // int32_t. A count below 1 is passed on as 0 bytes.
    return lm_session::reset_graph_ctx(session.compute_ctx, mib < 1 ? 0 : static_cast<size_t>(mib) << 20);
}

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    // out is cleared before any work, so a caller sees null after every later failure.
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<VoxtralModel>();
    const gguf_context* meta = loader.gguf;

    ORVEL_TRY(load_common::read_model_header(loader, k_default_variant, &apply_family_invariants, *model, model->tok));
    VoxtralHParams& hp = model->hparams;
    ORVEL_TRY(read_voxtral_hparams(meta, hp));
    model->caps.max_audio_ms = voxtral_max_audio_ms(hp);
    publish_limits(*model);

    hp.n_vocab = static_cast<int32_t>(model->tok.n_tokens());
    hp.bos_id = model->tok.bos_id;
    hp.eos_id = model->tok.eos_id;
    // Equal sizes keep each token id below n_vocab inside the decoder's vocabulary, and
    // resolve_specials then looks ids up in a tokenizer known to match.
    if (hp.vocab_size != hp.n_vocab)
        return load_fail("voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
    if (hp.eos_id < 0) return load_fail("voxtral: GGUF tokenizer has no eos_token_id");
    ORVEL_TRY(resolve_specials(model->tok, hp, model->specials));

    // Validated before the chunk geometry (which divides by the hop), the
    // override tensors (whose expected sizes are products of these values)
    // and the front-end (whose constructor throws on what validate refuses).
    MelConfig mel = mel_config_of(hp);
    ORVEL_TRY(MelFrontend::validate(mel, kTag));
    ORVEL_TRY(check_chunk_geometry(hp));
    // The overrides go into mel, so they must be read before the front-end is constructed from it.
    ORVEL_TRY(load_common::read_mel_overrides(meta, loader.path.c_str(), hp.num_mels, hp.n_fft, hp.win_length, kTag,
                                              mel));
    // Turns a constructor exception into a status, so callers of load get an error code for it.
    try {
        model->frontend = std::make_unique<MelFrontend>(mel);
    } catch (const std::exception& e) {
        return load_fail("voxtral: front-end refused: %s", e.what());
    }

    const auto build = [&](ggml_context* ctx) { return build_voxtral_weights(ctx, hp, model->weights); };
    ORVEL_TRY(load_common::load_weights(loader.path.c_str(), params, kTag, build, &model->weight_ctx,
                                        &model->weight_buf, model->backends));
    load_common::adopt_primary_backend(*model, model->backends);
    // True only when the host backend is the sole one; a second backend in the plan turns it off.
    model->weights.host_kernels =
        model->backends.backends.size() == 1 && host_ops::runs_on_host(model->backend_name.c_str());

    std::vector<causal_lm::GateUpEntry> entries;
    entries.reserve(model->weights.dec_blocks.size());
    // Each entry carries the address of the block's gate_up for the packing to fill, so dec_blocks
    // must not be resized while entries is in use.
    for (VoxtralDecBlock& b : model->weights.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    // Runs after load_weights because it packs tensors that must already hold their data.
    if (!causal_lm::pack_gate_up(model->backends.primary, hp.hidden_size, hp.intermediate_size, entries,
                                 model->packed, kTag)) {
        model->packed.free();
        return kBad;
    }
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    const auto setup = [model, params](VoxtralSession& session) {
        const auto* m = static_cast<VoxtralModel*>(model);
        // struct_size tells how much of the struct the caller knows. Below 20 bytes n_ctx is not
        // read and counts as 0; with null params the session keeps its own value.
        if (params != nullptr) session.n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
        session.enc_flash = true;
        session.dec_flash = true;
        // The defaults are set first because the overrides change the two flags in place.
        flash::apply_env_overrides(session.enc_flash, session.dec_flash);
        const VoxtralHParams& hp = m->hparams;
        // Only an explicit F32 request gets full precision; every other setting uses F16 at half
        // the memory. At 61440 elements per position, 4096 positions take 480 MiB in F16 and 960
        // MiB in F32. session.precision must be set before this callback runs.
        const ggml_type type = session.precision == ORVEL_PRECISION_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        // The cache starts at k_initial_kv positions whatever n_ctx says. The message below spells
        // out 4096, so it has to change together with that constant.
        if (!causal_lm::kv_init(session.kv, m->backends.primary, k_initial_kv, hp.n_kv_heads, hp.head_dim,
                                hp.n_layers, type)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "voxtral init_context: KV cache allocation failed (n_ctx=4096, %d kv-heads x %d head-dim x %d "
                    "layers) — out of memory.",
                    hp.n_kv_heads, hp.head_dim, hp.n_layers);
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
        return ORVEL_STATUS_OK;
    };
    return load_common::new_session<VoxtralSession>(model, orvel::voxtral::arch, params, out, setup);
}

} // namespace orvel::voxtral
