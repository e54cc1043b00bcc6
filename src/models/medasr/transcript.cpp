/*
 * Turns CTC logits into text on the host: takes the best id of each frame, merges repeats, drops
 * blanks, and stores the decoded text and timed tokens in the session.
 */
#include "models/medasr/transcript.h"

#include "core/model.h"
#include "text/tokenizer.h"

namespace orvel::medasr {

void decode_ctc_greedy(const float* logits, int V, int T, int blank, std::vector<int>& ids,
                       std::vector<int>& frames) {
    ids.clear();
    frames.clear();
    if (logits == nullptr || V < 1) return;
    int prev = -1;
    for (int t = 0; t < T; ++t) {
        // Widened before the multiplication, as t * V can exceed an int.
        const float* row = logits + static_cast<int64_t>(t) * V;
        int y = 0;
        if (V >= 2) {
            for (int v = 1; v < V; ++v)
                if (row[v] > row[y]) y = v;
        }
        // Forgetting the previous id lets a token repeat after a blank: with blank 0, best ids 7 7
        // 0 7 give 7 at frame 0 and 7 at frame 3.
        if (y == blank) {
            prev = -1;
            continue;
        }
        if (y != prev && (y < 1 || y > 3)) {
            ids.push_back(y);
            frames.push_back(t);
        }
        prev = y;
    }
}

void fill_transcript(orvel_session& s, const orvel::Tokenizer& tok, const std::vector<int>& ids,
                     const std::vector<int>& frames, int64_t frame_ms) {
    std::string text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    s.text = std::move(text);
    s.timestamp_kind = ORVEL_TIMESTAMPS_TOKEN;
    s.has_result = true;
    s.tokens.clear();
    s.tokens.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        orvel_session::TokenEntry e;
        e.id = ids[i];
        e.text = tok.token(ids[i]);
        e.confidence = 0.0f;
        // At 40 ms per frame, frame 25 covers 1000 to 1040 ms.
        e.t0_ms = static_cast<int64_t>(frames[i]) * frame_ms;
        e.t1_ms = e.t0_ms + frame_ms;
        e.segment = 0;
        e.word = -1;
        s.tokens.push_back(std::move(e));
    }
}

} // namespace orvel::medasr
