// Pieces the offline and the batch runs share.
#pragma once

#include <string>
#include <vector>

#include "ggml-backend.h"
#include "models/moonshine/graphs.h"
#include "models/moonshine/model.h"

namespace orvel::moonshine {

// The session's scheduler over its own backends, created on first use; null
// after a logged error.
ggml_backend_sched_t session_sched(MoonshineSession& s, const MoonshineModel& m, const char* tag);
// The samples and the positions 0 .. T_enc - 1.
void upload_encoder_inputs(const MoonshineEncoderGraph& eg, const float* samples, int32_t n);
// The decoded text, one leading space removed.
std::string decode_text(const orvel::Tokenizer& tok, const std::vector<int32_t>& tokens);
inline std::string decode_text(const MoonshineModel& m, const std::vector<int32_t>& tokens) {
    return decode_text(m.tok, tokens);
}
// A batch entry that decoded: 18 when truncated, else 0; its text as one
// segment when there are tokens; the batch's encode and decode time shared
// out evenly.
orvel_session::ResultSet batch_result(const orvel::Tokenizer& tok, const std::vector<int32_t>& tokens,
                                      bool truncated, int64_t encode_us, int64_t decode_us);
// One segment holding the whole text (times 0), when there are tokens.
void publish_text(MoonshineSession& s, const MoonshineModel& m, const std::vector<int32_t>& tokens);

} // namespace orvel::moonshine
