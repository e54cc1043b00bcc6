// Granite Speech NAR's offline run: the encoder and its first hypothesis,
// the projector, one pass of the text model over audio rows and slots, and
// the host pieces between them.
#pragma once

#include <cstdint>
#include <vector>

#include "orvel.h"

struct orvel_session;

namespace orvel::granite_nar {

// max(2N + 1, 8) copies of eos_id with hypothesis id i at slot 2i + 1.
void add_insertion_slots(const std::vector<int32_t>& hypothesis, int32_t eos_id, std::vector<int32_t>& slots);

// Per slot the index of its largest logit (the last of equal maxima; 0 when
// V < 2), appended unless it is eos_id or repeats the previous slot's.
void argmax_collapse_drop_eos(const std::vector<float>& logits, int32_t V, int32_t n_slots, int32_t eos_id,
                              std::vector<int32_t>& ids);

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params);

} // namespace orvel::granite_nar
