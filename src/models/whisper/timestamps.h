// Three pure functions of the Whisper decoder: the timestamp rules applied
// to every step's logits, the cut of one window's tokens into timed
// segments, and the compression ratio of a decoded token sequence.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model.h"
#include "text/tokenizer.h"

namespace orvel::whisper {

struct WhisperSegmentResult {
    std::vector<orvel_session::SegmentEntry> segments;
    std::vector<std::vector<int32_t>> token_lists; // one per accepted slice, timestamps included
    int32_t seek_delta = 0;                         // mel frames (10 ms) of the window consumed
};

// `tokens` are the ids generated so far in the attempt, without the prompt.
// max_initial_index -1: no limit on the first timestamp.
void apply_whisper_timestamp_rules(std::vector<float>& logits, const std::vector<int32_t>& tokens, bool want_ts,
                                   int32_t no_timestamps, int32_t ts_begin, int64_t vocab, int32_t eot,
                                   int32_t max_initial_index);

// `tokens` are one window's kept ids, end-of-text excluded.
WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t>& tokens, const orvel::Tokenizer& tokenizer,
                                              int64_t time_offset_ms, int32_t window_frames, bool want_ts,
                                              int32_t ts_begin, int64_t vocab);

// Bytes of the ids (each its low floor(log2(vocab)/8)+1 bytes, little-endian)
// over their zlib-compressed length at the default level; 0 for no ids or a
// failed compression.
float compute_compression_ratio_hf(const std::vector<int32_t>& tokens, int64_t vocab);

} // namespace orvel::whisper
