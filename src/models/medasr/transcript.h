// MedASR's greedy CTC decoder and the transcript filled from its tokens.
#pragma once

#include <cstdint>
#include <vector>

#include "orvel.h"

struct orvel_session;

namespace orvel {
class Tokenizer;
}

namespace orvel::medasr {

// Frame-major logits (T frames of V values). A blank resets the previous
// symbol; ids 1 to 3 are never emitted but still count as the previous
// symbol. The argmax keeps the first of equal maxima; V < 2 gives id 0.
void decode_ctc_greedy(const float* logits, int V, int T, int blank, std::vector<int>& ids,
                       std::vector<int>& frames);

// The session's text (one leading space dropped), timestamp kind 4 and one
// token entry per id, frame_ms per encoder frame.
void fill_transcript(orvel_session& s, const orvel::Tokenizer& tok, const std::vector<int>& ids,
                     const std::vector<int>& frames, int64_t frame_ms);

} // namespace orvel::medasr
