// MedASR's offline and batch runs, and the encoder pass both share.
#pragma once

#include <cstdint>
#include <vector>

#include "models/medasr/encoder.h"
#include "orvel.h"

struct orvel_session;

namespace orvel::medasr {

class MedAsrModel;
class MedAsrSession;

orvel_status run(orvel_session* session, const float* samples, int n, const orvel_run_params* params);
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* lengths, int n,
                       const orvel_run_params* params);

// Builds the encoder graph over the session's frame-major features (batch
// items of T frames), allocates it on the session's scheduler and uploads
// the features, positions and folded batch norms; the masks are the caller's.
// 7 after a logged out-of-memory message, 4 for a graph that could not be
// built.
orvel_status prepare_encoder(MedAsrSession& s, const MedAsrModel& m, int32_t T, int32_t batch, bool with_masks,
                             EncoderBuild& eb);

// Band-major M x F features to frame-major F x M.
void to_frame_major(const std::vector<float>& band_major, int32_t M, int32_t F, float* out);

} // namespace orvel::medasr
