// Cohere ASR's runs: Canary's, given this family's prompt, messages and dumps.
#include "models/cohere/run.h"

#include <cstdio>
#include <string>

#include "core/debug.h"
#include "core/log.h"
#include "models/canary/prompt.h"
#include "models/canary/run.h"
#include "models/cohere/graphs.h"

namespace orvel::cohere {

namespace {

// The block indices only label the dumps; the tensors are the ones the graph builder left in eg.
// Taps that are null are passed over, so a graph built without them still dumps what it has.
void dump_encoder(const EncoderGraph& eg, const canary::EncDecHParams& hp) {
    char name[64];
    debug::dump_tensor("enc.pre_encode.out", eg.pre_encode_out, "encoder.pre_encode");
    const int32_t n = hp.enc_n_layers;
    // The middle index is the last block of the first half: 48 layers give 0, 23 and 47. With 2 or
    // 3 layers it comes out as 0, and the guard keeps a single layer from giving -1.
    const int32_t taps[3] = {0, n / 2 >= 1 ? n / 2 - 1 : 0, n - 1};
    const ggml_tensor* outs[3] = {eg.block0_out, eg.mid_out, eg.last_out};
    const char* stages[3] = {"encoder.block0.out", "encoder.block_mid.out", "encoder.block_last.out"};
    for (int i = 0; i < 3; ++i) {
        if (outs[i] == nullptr) continue;
        std::snprintf(name, sizeof name, "enc.block.%d.out", taps[i]);
        debug::dump_tensor(name, outs[i], stages[i]);
    }
    if (eg.native != nullptr) debug::dump_tensor("enc.final", eg.native, "encoder.final");
    if (eg.final != nullptr) debug::dump_tensor("enc_dec_proj.out", eg.final, "encoder.enc_dec_proj");
}

// The second parameter is unused and is there so the function fits the style's dump callback,
// which shares its shape with the encoder's.
void dump_decoder(const DecoderGraph& dg, const canary::EncDecHParams&) {
    char name[64], stage[64];
    if (dg.tok_emb != nullptr) debug::dump_tensor("dec.token_emb", dg.tok_emb, "decoder.embedding");
    if (dg.pos_emb != nullptr) debug::dump_tensor("dec.pos_emb", dg.pos_emb, "decoder.position_embedding");
    if (dg.embed_norm != nullptr) debug::dump_tensor("dec.embed_norm", dg.embed_norm, "decoder.embed_norm");
    // The loop runs to the fixed number of tap slots, not to the model's layer count, so the null
    // test is what picks out the blocks that were really tapped. Layer 3, for example, is dumped
    // as "dec.block.3.out" under the stage "decoder.block3.out".
    for (int32_t l = 0; l < canary::kMaxDumpLayers; ++l) {
        if (dg.block_out[l] == nullptr) continue;
        std::snprintf(name, sizeof name, "dec.block.%d.out", l);
        std::snprintf(stage, sizeof stage, "decoder.block%d.out", l);
        debug::dump_tensor(name, dg.block_out[l], stage);
    }
    if (dg.out_before_head != nullptr)
        debug::dump_tensor("dec.out_before_head", dg.out_before_head, "decoder.out_before_head");
    if (dg.logits_raw != nullptr) debug::dump_tensor("dec.logits_raw", dg.logits_raw, "decoder.logits_raw");
    debug::dump_tensor("dec.logits", dg.logits, "decoder.logits");
}

// Adapts build_prompt to the callback type, which knows the model only by its shared base class.
// The static_cast is valid because run and run_batch have already proved the model to be a
// CohereModel with a dynamic_cast before they pass this style on.
orvel_status prompt_of(const canary::EncDecModel& m, const orvel_run_params* params, std::vector<int32_t>& prompt,
                       const char* log) {
    return build_prompt(static_cast<const CohereModel&>(m), params, prompt, log);
}

// The initialisers are positional and must follow the field order of canary::RunStyle. Many
// neighbours have the same type (the message strings, the three flags), so a swapped pair would
// still compile and show up only as a wrong message or a changed behaviour.
const canary::RunStyle kCohereRun = {
    "cohere run",
    "cohere run_batch",
    "cohere encode_one_to_host",
    &kCohereGraphs,
    " (only F16/F32)",
    "model has no MelFrontend (load skipped?)",
    "ggml_init for compute_ctx failed",
    "ggml_init failed",
    "encoder graph compute failed",
    "ggml_init for cross_kv failed",
    "cross_kv graph allocation failed",
    "ggml_init for decoder prompt failed",
    "decoder prompt graph allocation failed",
    "new_compute_ctx failed (step)",
    false,
    true,
    true,
    &prompt_of,
    &dump_encoder,
    &dump_decoder,
};

// The model only transcribes, whatever its file claims: a translation
// request is refused rather than answered with a transcription.
bool refuses_translation(const orvel_run_params* params, const char* tag) {
    // Null parameters ask for no particular task and pass. The tag is the caller's, so the log
    // tells a refused single run from a refused batch.
    if (params == nullptr || params->task != ORVEL_TASK_TRANSLATION) return false;
    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: the model transcribes only; translation is not supported", tag);
    return true;
}

} // namespace

int32_t cohere_predict_t_enc(int32_t n, int32_t s) { return canary::canary_predict_t_enc(n, s); }

// Looks up ten text pieces in a fixed order and appends their ids. The vector is emptied first and
// again on each failure, so the caller gets either all ten ids or none, never a partial prompt.
orvel_status build_prompt(const CohereModel& m, const orvel_run_params* params, std::vector<int32_t>& prompt,
                          const char* log) {
    prompt.clear();
    // The language is not checked against a list here. "de" becomes the piece "<|de|>", and a
    // language without such a piece is caught by the tokenizer lookup below as an unknown prompt
    // token.
    const char* lang = params != nullptr && params->language != nullptr ? params->language : "en";
    const std::string lang_piece = std::string("<|") + lang + "|>";
    const std::string pieces[10] = {"\xe2\x96\x81",      "<|startofcontext|>", "<|startoftranscript|>",
                                    "<|emo:undefined|>", lang_piece,           lang_piece,
                                    "<|pnc|>",           "<|noitn|>",          "<|notimestamp|>",
                                    "<|nodiarize|>"};
    // Ids index the token embedding, which may be longer than the
    // vocabulary but never shorter than an id the graph looks up.
    const int64_t rows = m.weights.tok_emb != nullptr ? m.weights.tok_emb->ne[1] : 0;
    // The language piece occurs twice in the list, so it is looked up and pushed twice; the ids
    // are not meant to be unique.
    for (const std::string& piece : pieces) {
        const int32_t id = m.tok.find(piece);
        if (id < 0) {
            if (log != nullptr) log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: unknown prompt token '%s'", log, piece.c_str());
            prompt.clear();
            return ORVEL_STATUS_INVALID_ARGUMENT;
        }
        // Ids count from 0, so an id equal to the row count is already out of range: with 1000
        // rows the last usable id is 999. When the embedding is not bound, rows is 0 and the first
        // piece found fails here.
        if (id >= rows) {
            if (log != nullptr)
                log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: prompt token '%s' (id %d) has no row in the %lld-row token embedding",
                        log, piece.c_str(), id, static_cast<long long>(rows));
            prompt.clear();
            return ORVEL_STATUS_INVALID_ARGUMENT;
        }
        prompt.push_back(id);
    }
    return ORVEL_STATUS_OK;
}

// The pointers are tested before session is dereferenced. The casts then turn away a session or
// model of another family, and a null model as well, since dynamic_cast gives null for null. The
// translation test comes last but before any audio work.
orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<CohereModel*>(session->model);
    auto* s = dynamic_cast<CohereSession*>(session);
    if (m == nullptr || s == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (refuses_translation(params, kCohereRun.run_tag)) return ORVEL_STATUS_UNSUPPORTED_TASK;
    return canary::run_offline(*s, *m, m->hparams, samples, n_samples, params, kCohereRun);
}

// The parameters are shared by the whole batch, so a translation request refuses all its clips at
// once and none is run. The sample arrays and their count go on to the shared batch run as they
// came.
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                       const orvel_run_params* params) {
    if (session == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<CohereModel*>(session->model);
    auto* s = dynamic_cast<CohereSession*>(session);
    if (m == nullptr || s == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (refuses_translation(params, kCohereRun.batch_tag)) return ORVEL_STATUS_UNSUPPORTED_TASK;
    return canary::run_batch_all(*s, *m, m->hparams, samples, n_samples, n, params, kCohereRun);
}

} // namespace orvel::cohere
