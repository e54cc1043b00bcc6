// Canary's task prompt: the language table look-ups, the advertised
// translation pairs, the two prompt layouts ("canary" and "canary2") and the
// encoder length a feature count yields.
#pragma once

#include <cstdint>
#include <vector>

#include "models/canary/hparams.h"

namespace orvel::canary {

class CanaryModel;

// The token of a language code (exact, case-sensitive); -1 when unknown or null.
int32_t find_language_id(const CanaryHParams& hp, const char* code);

// An empty pair list allows every pair; otherwise "src>tgt" must be listed.
bool translation_pair_allowed(const CanaryHParams& hp, const char* src, const char* tgt);

// startoftranscript, source, task, target, punctuation. Translation (task
// "translate" or differing languages) needs the translate token; empty when
// any id is missing.
std::vector<int32_t> build_prompt_canary(const CanaryHParams& hp, int32_t src_id, int32_t tgt_id,
                                         const char* task, bool pnc);

// ["▁"], startofcontext, startoftranscript, <|emo:undefined|>, source, target,
// punctuation, noitn, notimestamp, nodiarize; empty when any id is missing.
std::vector<int32_t> build_prompt_canary2(const CanaryModel& model, const CanaryHParams& hp, int32_t src_id,
                                          int32_t tgt_id, bool pnc);

// Encoder frames of n mel frames after s-fold subsampling.
int32_t canary_predict_t_enc(int32_t n, int32_t s);

} // namespace orvel::canary
