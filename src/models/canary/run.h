// Canary's offline run and batch run, and the pieces the batch run shares
// with the offline one.
#pragma once

#include <cstdint>
#include <vector>

#include "models/canary/model.h"
#include "orvel.h"

namespace orvel::canary {

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params);
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                       const orvel_run_params* params);

// One utterance's encoder output copied to the host as T_enc rows of the
// decoder width; encode_us accumulates the computation time.
orvel_status encode_one_to_host(CanarySession& s, const CanaryModel& m, const std::vector<float>& mel,
                                int32_t n_mel_frames, std::vector<float>& out, int32_t& T_enc, int64_t& encode_us);

// The prompt of a run's parameters: languages checked, pair checked, format
// applied. 10 (unknown language, refused pair), 11 (translation the model
// cannot do) or 1 (no prompt); `log` names the caller in messages, or null
// for none.
orvel_status make_run_prompt(const CanaryModel& m, const orvel_run_params* params, std::vector<int32_t>& prompt,
                             const char* log);

// The text of decoded ids: control tokens dropped unless kept, one leading
// space removed.
std::string tokens_to_text(const CanaryModel& m, const std::vector<int32_t>& ids, bool keep_special);

namespace testing {
// Makes the k-th decoding step after the prompt pass (1-based) fail its
// computation, in every later run until reset with 0. Tests only.
void set_decode_step_fault(int32_t k);
} // namespace testing

} // namespace orvel::canary
