// The batched half of SenseVoice's batch run, and what it shares with the
// offline run.
#pragma once

#include <cstdint>
#include <vector>

#include "models/sensevoice/encoder.h"
#include "orvel.h"

namespace orvel::sensevoice {

class SenseVoiceSession;
class SenseVoiceModel;

// Uploads the three prefix index inputs: the language row, the event and
// emotion rows {1, 2}, the normalisation row chosen by itn.
void upload_prefix_rows(const EncoderGraph& g, const SenseVoiceHParams& hp, const orvel_run_params* params);

// One encoder graph over the zero-padded batch, then each utterance's own
// rows decoded into its result set; first_index is the first utterance's
// place in the caller's batch (its logs and dumps are named by it).
orvel_status run_batch_encode(SenseVoiceSession& s, const SenseVoiceModel& m,
                              const std::vector<std::vector<float>>& features, const std::vector<int32_t>& lengths,
                              int32_t T_max, int32_t B, const int* n_samples, int64_t features_us,
                              const orvel_run_params* params, int32_t first_index = 0);

} // namespace orvel::sensevoice
