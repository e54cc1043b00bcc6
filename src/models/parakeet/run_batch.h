// Parakeet's batch run: padded encoder graphs over groups of utterances of
// similar length, the utterances then decoded side by side.
#pragma once

#include <cstdint>
#include <vector>

#include "orvel.h"

struct orvel_session;

namespace orvel::parakeet {

struct ParakeetHParams;

// Descriptor entry point: n utterances of 16 kHz samples, one ResultSet each
// in the session's batch results.
orvel_status run_batch(orvel_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orvel_run_params* params);

// The batch's utterances in groups that share one encoder graph, by their
// mel-frame counts: longest first, an utterance joins the current group
// while the group's padding stays within an eighth of its real frames.
// Each group lists utterance indices in increasing order.
std::vector<std::vector<int32_t>> length_groups(const std::vector<int32_t>& frames);

// Frames after `stages` stride-2 stages of the pre-encoder for `mel_frames`
// input frames, following the model's padding: causal stages keep every
// frame (T -> T/2 + 1), symmetric ones give (T - 1)/2 + 1.
int32_t pre_encode_frames(const ParakeetHParams& hp, int32_t mel_frames, int32_t stages);

// Row b of an n x T_s buffer: 1 for the first frames utterance b keeps after
// `stage` stride-2 stages, 0 after them.
std::vector<float> stage_valid_mask(const ParakeetHParams& hp, const std::vector<int32_t>& mel_frames,
                                    int64_t T_s, int32_t stage);

} // namespace orvel::parakeet
