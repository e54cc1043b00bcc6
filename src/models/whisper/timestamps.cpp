/*
 * Works on token ids where those from ts_begin up to vocab are time marks and lower ones are text
 * or control tokens. Before a token is chosen, the rules edit the logits in place so that marks
 * come in pairs and do not run backwards. Once a window is decoded, its tokens are cut where two
 * marks stand side by side, and the zlib ratio shows how repetitive they are. A mark step is 20
 * ms, or two mel frames, hence the factors 20 for times and 2 for seek_delta.
 */
#include "models/whisper/timestamps.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <zlib.h>

#include "models/whisper/model.h"

namespace orvel::whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The range is half open and clamped to the logits, so callers may pass bounds outside them. An
// empty or reversed range changes nothing.
void bar(std::vector<float>& logits, int64_t from, int64_t to) {
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, static_cast<int64_t>(logits.size()));
    for (int64_t i = from; i < to; ++i) logits[static_cast<size_t>(i)] = kNegInf;
}

std::string trim(const std::string& s) {
    const char* ws = " \t\n\r";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

} // namespace

void apply_whisper_timestamp_rules(std::vector<float>& logits, const std::vector<int32_t>& tokens, bool want_ts,
                                   int32_t no_timestamps, int32_t ts_begin, int64_t vocab, int32_t eot,
                                   int32_t max_initial_index) {
    if (!want_ts) return;
    // Never past the logits the caller holds.
    vocab = std::min<int64_t>(vocab, static_cast<int64_t>(logits.size()));
    const auto is_ts = [&](int32_t t) { return t >= ts_begin && t < vocab; };
    if (no_timestamps >= 0 && no_timestamps < vocab) logits[static_cast<size_t>(no_timestamps)] = kNegInf;

    const size_t n = tokens.size();
    const bool last_is_ts = n >= 1 && is_ts(tokens[n - 1]);
    // With fewer than two tokens the missing one counts as a mark, so a lone opening mark is
    // treated as a finished pair and text must follow it.
    const bool penult_is_ts = n < 2 || is_ts(tokens[n - 2]);
    if (last_is_ts) {
        if (penult_is_ts) {
            bar(logits, ts_begin, vocab);
        } else {
            // A mark straight after text needs a partner or the end of the text, so ids below eot
            // are barred and eot itself stays open.
            bar(logits, 0, std::min<int64_t>(eot, vocab));
        }
    }

    for (size_t i = n; i-- > 0;) {
        if (!is_ts(tokens[i])) continue;
        // The newest mark sets the floor. With ts_begin 100, tokens 100, 7, 110 give 110, so 110
        // may repeat to open the next segment. Tokens 100, 7 give 101, so the closing mark must be
        // later than the opening one.
        int64_t b = (last_is_ts && !penult_is_ts) ? tokens[i] : static_cast<int64_t>(tokens[i]) + 1;
        b = std::min<int64_t>(b, vocab);
        bar(logits, ts_begin, b);
        break;
    }

    // The first token must be a mark. A max_initial_index of 50 leaves ts_begin to ts_begin + 50
    // open.
    if (n == 0) {
        bar(logits, 0, ts_begin);
        // In 64 bits: a hostile index must not wrap below ts_begin.
        if (max_initial_index >= 0) bar(logits, static_cast<int64_t>(ts_begin) + max_initial_index + 1, vocab);
    }

    // This comes last because it must see the bars set above. Marks are weighed by their summed
    // probability against the best single lower id: three marks at 1.0 give 1 + ln 3 = 2.10 and
    // beat a text logit of 2.0, though none does alone. Raw logits can be compared because both
    // sides share one softmax denominator.
    if (ts_begin < vocab && ts_begin >= 0) {
        float m = kNegInf;
        for (int64_t i = ts_begin; i < vocab; ++i) m = std::max(m, logits[static_cast<size_t>(i)]);
        double L = -std::numeric_limits<double>::infinity();
        if (std::isfinite(m)) {
            double sum = 0.0;
            for (int64_t i = ts_begin; i < vocab; ++i) {
                const float x = logits[static_cast<size_t>(i)];
                if (std::isfinite(x)) sum += std::exp(static_cast<double>(x - m));
            }
            if (sum > 0.0) L = static_cast<double>(m) + std::log(sum);
        }
        if (ts_begin >= 1) {
            float text_max = kNegInf;
            for (int64_t i = 0; i < ts_begin; ++i) text_max = std::max(text_max, logits[static_cast<size_t>(i)]);
            if (L > static_cast<double>(text_max)) bar(logits, 0, ts_begin);
        }
    }
}

WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t>& tokens, const Tokenizer& tokenizer,
                                              int64_t time_offset_ms, int32_t window_frames, bool want_ts,
                                              int32_t ts_begin, int64_t vocab) {
    WhisperSegmentResult r;
    // The whole window counts as consumed unless the tokens stop at a closed pair below.
    r.seek_delta = window_frames;
    const int64_t n = static_cast<int64_t>(tokens.size());
    if (n == 0) return r;
    const auto is_ts = [&](int32_t t) { return t >= ts_begin && t < vocab; };
    const auto text_of = [&](int64_t o, int64_t t) {
        std::vector<int32_t> ids;
        for (int64_t i = o; i < t; ++i) {
            const int32_t id = tokens[static_cast<size_t>(i)];
            if (id >= 0 && id <= kLastTextToken && !is_ts(id)) ids.push_back(id);
        }
        if (ids.empty()) return std::string();
        return trim(tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size())));
    };

    std::vector<int64_t> points;
    bool single_ending = false;
    if (n >= 2) {
        // Each point is the index of a pair's second mark, where the next slice begins. With
        // ts_begin 100, tokens 100, 7, 110, 110, 8, 120, 120 give points 3 and 6.
        for (int64_t j = 0; j + 1 < n; ++j)
            if (is_ts(tokens[static_cast<size_t>(j)]) && is_ts(tokens[static_cast<size_t>(j + 1)]))
                points.push_back(j + 1);
        single_ending = is_ts(tokens[static_cast<size_t>(n - 1)]) && !is_ts(tokens[static_cast<size_t>(n - 2)]);
    }

    if (!points.empty()) {
        if (single_ending) {
            points.push_back(n);
        } else {
            // The last slice takes in both marks of its pair, so its end mark sits at t - 2. In
            // the example the slices are 0 to 3 and 3 to 7, timed 0 to 200 ms and 200 to 400 ms.
            points.back() += 1;
        }
        int64_t o = 0;
        for (size_t pi = 0; pi < points.size(); ++pi) {
            const int64_t t = points[pi];
            const bool final_slice = pi + 1 == points.size();
            if (t <= o) continue;
            const int64_t end_idx = (final_slice && !single_ending) ? t - 2 : t - 1;
            const bool ok = is_ts(tokens[static_cast<size_t>(o)]) && end_idx >= o && end_idx < n &&
                            is_ts(tokens[static_cast<size_t>(end_idx)]);
            if (ok) {
                if (want_ts) {
                    const int32_t first = tokens[static_cast<size_t>(o)];
                    const int32_t last = tokens[static_cast<size_t>(end_idx)];
                    orvel_session::SegmentEntry seg;
                    seg.t0_ms = time_offset_ms + 20 * static_cast<int64_t>(first - ts_begin);
                    seg.t1_ms = last < first ? seg.t0_ms : time_offset_ms + 20 * static_cast<int64_t>(last - ts_begin);
                    seg.text = text_of(o, t);
                    if (!seg.text.empty()) r.segments.push_back(std::move(seg));
                }
                // This also runs for slices whose text is empty or when want_ts is off, so the
                // token lists can outnumber the segments.
                r.token_lists.emplace_back(tokens.begin() + o, tokens.begin() + t);
            }
            o = t;
        }
        // Tokens after the last pair were left out of the slices, so the window is consumed only
        // up to that pair's mark. In the example that is 2 * 20 = 40 frames.
        if (!single_ending) {
            const int64_t t = points.back();
            if (t >= 2 && is_ts(tokens[static_cast<size_t>(t - 2)]))
                r.seek_delta = 2 * (tokens[static_cast<size_t>(t - 2)] - ts_begin);
        }
        return r;
    }

    int64_t last_pos = -1;
    for (int64_t i = n; i-- > 0;) {
        const int32_t id = tokens[static_cast<size_t>(i)];
        if (is_ts(id) && id != ts_begin) {
            last_pos = id - ts_begin;
            break;
        }
    }
    // Without a usable mark the segment spans the window: 3000 frames become 1500 steps of 20 ms,
    // or 30 seconds.
    if (last_pos < 0) last_pos = window_frames / 2;
    if (want_ts) {
        orvel_session::SegmentEntry seg;
        seg.t0_ms = time_offset_ms;
        seg.t1_ms = time_offset_ms + 20 * last_pos;
        seg.text = text_of(0, n);
        if (!seg.text.empty()) r.segments.push_back(std::move(seg));
    }
    r.token_lists.push_back(tokens);
    return r;
}

float compute_compression_ratio_hf(const std::vector<int32_t>& tokens, int64_t vocab) {
    if (tokens.empty()) return 0.0f;
    const int B = vocab >= 2 ? static_cast<int>(std::floor(std::log2(static_cast<double>(vocab)) / 8.0)) + 1 : 1;
    std::vector<unsigned char> in;
    in.reserve(tokens.size() * static_cast<size_t>(B));
    for (int32_t id : tokens) {
        const uint32_t u = static_cast<uint32_t>(id);
        // Bytes past the fourth are written as 0, since shifting a 32-bit value by 32 or more is
        // undefined.
        for (int k = 0; k < B; ++k) in.push_back(k < 4 ? static_cast<unsigned char>((u >> (8 * k)) & 0xFFu) : 0);
    }
    // out_len goes in as the buffer's capacity, zlib's worst case for this input, and comes back
    // as the compressed length.
    uLongf out_len = compressBound(static_cast<uLong>(in.size()));
    std::vector<unsigned char> out(out_len);
    if (compress2(out.data(), &out_len, in.data(), static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
        out_len == 0)
        return 0.0f;
    return static_cast<float>(in.size()) / static_cast<float>(out_len);
}

} // namespace orvel::whisper
