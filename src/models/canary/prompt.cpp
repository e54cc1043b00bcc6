/*
 * Turns language codes and task choices into the decoder's opening token ids, and predicts the
 * encoder length. A caller looks up both ids with find_language_id(), tests the pair, then calls
 * one of the two builders. A negative id passes through as a refusal: the builders answer it with
 * an empty vector.
 */
#include "models/canary/prompt.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "models/canary/model.h"

namespace orvel::canary {

int32_t find_language_id(const CanaryHParams& hp, const char* code) {
    if (code == nullptr) return -1;
    // Lists of unequal length are read only as far as both reach; a repeated code takes its first
    // id.
    const size_t n = std::min(hp.lang_codes.size(), hp.lang_ids.size());
    for (size_t i = 0; i < n; ++i)
        if (hp.lang_codes[i] == code) return hp.lang_ids[i];
    return -1;
}

bool translation_pair_allowed(const CanaryHParams& hp, const char* src, const char* tgt) {
    if (hp.translation_pairs.empty()) return true;
    if (src == nullptr || tgt == nullptr || *src == '\0' || *tgt == '\0') return false;
    // Direction counts: a list holding only en>de refuses de>en.
    const std::string pair = std::string(src) + ">" + tgt;
    return std::find(hp.translation_pairs.begin(), hp.translation_pairs.end(), pair) != hp.translation_pairs.end();
}

std::vector<int32_t> build_prompt_canary(const CanaryHParams& hp, int32_t src_id, int32_t tgt_id,
                                         const char* task, bool pnc) {
    if (hp.startoftranscript < 0 || src_id < 0 || tgt_id < 0) return {};
    // Differing ids select the translate token even when the task is asr.
    const bool translating = (task != nullptr && std::strcmp(task, "translate") == 0) || src_id != tgt_id;
    // A model without a translate token cannot translate; never hand back a
    // transcription prompt in its place.
    const int32_t task_id = translating ? hp.translate : hp.transcribe;
    const int32_t punct = pnc ? hp.pnc : hp.nopnc;
    if (task_id < 0 || punct < 0) return {};
    return {hp.startoftranscript, src_id, task_id, tgt_id, punct};
}

std::vector<int32_t> build_prompt_canary2(const CanaryModel& model, const CanaryHParams& hp, int32_t src_id,
                                          int32_t tgt_id, bool pnc) {
    if (hp.startofcontext < 0 || hp.startoftranscript < 0 || src_id < 0 || tgt_id < 0) return {};
    const int32_t emo = model.tok.find("<|emo:undefined|>");
    if (emo < 0) return {};
    const int32_t punct = pnc ? hp.pnc : hp.nopnc;
    if (punct < 0 || hp.noitn < 0 || hp.notimestamp < 0 || hp.nodiarize < 0) return {};
    // No task token here: the source and target ids alone tell transcription from translation.
    std::vector<int32_t> p;
    if (hp.single_sp) {
        const int32_t sp = model.tok.find("\xe2\x96\x81");
        if (sp < 0) return {};
        p.push_back(sp);
    }
    p.insert(p.end(), {hp.startofcontext, hp.startoftranscript, emo, src_id, tgt_id, punct, hp.noitn, hp.notimestamp,
                       hp.nodiarize});
    return p;
}

int32_t canary_predict_t_enc(int32_t n, int32_t s) {
    if (n <= 0 || s <= 0) return 0;
    if (s == 1) return n;
    if ((s & (s - 1)) == 0) {
        int32_t shift = 0;
        while ((1 << shift) < s) ++shift;
        // Same as halving with rounding up log2(s) times: n = 1001 and s = 8 give shift 3, 1000 >>
        // 3 = 125, plus 1 = 126.
        return ((n - 1) >> shift) + 1;
    }
    return n / s;
}

} // namespace orvel::canary
