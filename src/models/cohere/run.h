// Cohere ASR's prompt, offline run and batch run: Canary's runs in this
// family's style (a fixed prompt of text pieces, no language tables, every
// decoded token kept, its own messages and dumps).
#pragma once

#include <cstdint>
#include <vector>

#include "models/cohere/model.h"
#include "orvel.h"

namespace orvel::cohere {

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params);
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                       const orvel_run_params* params);

// "▁", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
// the language piece "<|" + language + "|>" twice, "<|pnc|>", "<|noitn|>",
// "<|notimestamp|>", "<|nodiarize|>"; the language is the parameters' or
// "en". 1 for a piece the tokenizer does not know or whose id has no row in
// the token embedding (logged under `log` unless it is null).
orvel_status build_prompt(const CohereModel& m, const orvel_run_params* params, std::vector<int32_t>& prompt,
                          const char* log);

// Encoder frames of n mel frames after s-fold subsampling.
int32_t cohere_predict_t_enc(int32_t n, int32_t s);

} // namespace orvel::cohere
