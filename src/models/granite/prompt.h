// Granite Speech's chat prompt around the audio rows (the instruction chosen
// by variant, task and timestamp request; a system prompt; role markers when
// the chat template uses them), and the reading of end-time tags ("[T:45]")
// out of a transcript into timed words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/model.h"
#include "orvel.h"

namespace orvel::granite {

class GraniteModel;

// The instruction language for a translation target (matched lower-cased),
// or null when the target is not one the instruction can name.
const char* translation_target_name(const char* target);

// The token ids before and after the audio rows (both arrive empty). 0; 1
// for a translation without a usable target; else the tokenizer's status.
orvel_status build_granite_affixes(const GraniteModel& model, const orvel_run_params* params,
                                   std::vector<int32_t>& prefix, std::vector<int32_t>& suffix);

// The transcript without its tags; the words it times are appended to
// `words`, and one segment over them to `segments` when there are any.
std::string parse_granite_word_timestamps(const std::string& text, int64_t duration_ms,
                                          std::vector<orvel_session::WordEntry>& words,
                                          std::vector<orvel_session::SegmentEntry>& segments);

} // namespace orvel::granite
