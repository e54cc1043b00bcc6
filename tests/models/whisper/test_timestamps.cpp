// The timestamp rules on one step's logits, the cut of a window's tokens into
// timed segments, and the compression ratio against Python's zlib.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "graph_harness.h"
#include "models/whisper/timestamps.h"

namespace {

using namespace orvel::whisper;
constexpr float kInf = std::numeric_limits<float>::infinity();

const orvel::test::WhisperIds kIds = orvel::test::whisper_ids(true);
// In the multilingual layout TS is 50364 and V is 51865, which leaves 1501 timestamp ids, from
// 0.00 to 30.00 s.
const int32_t TS = kIds.ts_begin;
const int64_t V = kIds.vocab;
int32_t ts(int k) { return TS + k; } // k * 20 ms

// What a rule leaves possible: ranges of ids that stay finite, the rest barred.
struct Span {
    int64_t lo, hi; // [lo, hi)
};

TEST(WhisperTimestamps, Rules) {
    struct Case {
        const char* what;
        std::vector<int32_t> tokens;
        bool want_ts;
        int32_t max_initial;
        float text_logit, ts_logit; // every text id, every timestamp id
        std::vector<Span> open;     // the ids left finite; every other id is -inf
    };
    // nts is 50363, directly below TS, so the spans from nts + 1 to TS in the rows are empty and
    // only mark nts itself as barred.
    const int32_t eot = kIds.eot, nts = kIds.no_timestamps;
    // The initial limit is inclusive: 50 leaves the 51 ids from 0.00 to 1.00 s. INT32_MAX added to
    // TS does not fit 32 bits, hence its own row. After text, a lone closing timestamp may be
    // repeated, so ts(50) stays open there, while 0.00 after [0.00, text] does not. Rows with a
    // text logit of 10 keep text above the timestamp mass, so that only the pairing rules act.
    const Case cases[] = {
        {"no timestamps wanted: nothing changes", {}, false, 50, 1.0f, 0.0f, {{0, V}}},
        {"first step, limit 50", {}, true, 50, 1.0f, 0.0f, {{TS, TS + 51}}},
        {"first step, no limit", {}, true, -1, 1.0f, 0.0f, {{TS, V}}},
        {"first step, a limit past the vocabulary does not wrap", {}, true, INT32_MAX, 1.0f, 0.0f, {{TS, V}}},
        {"after [0.00, text]: 0.00 cannot follow", {ts(0), 400}, true, 50, 10.0f, 0.0f, {{0, nts}, {nts + 1, TS}, {TS + 1, V}}},
        {"after [0.00, text, 1.00]: close it or end", {ts(0), 400, ts(50)}, true, 50, 10.0f, 0.0f,
         {{eot, nts}, {nts + 1, TS}, {ts(50), V}}},
        {"after [0.00, text, 1.00, 1.00]: text must follow", {ts(0), 400, ts(50), ts(50)}, true, 50, 10.0f, 0.0f,
         {{0, nts}, {nts + 1, TS}}},
        // The timestamp mass of about 1500 ids at 0 is log(1500) = 7.3.
        {"timestamp mass above every text logit bars text", {ts(0), 400}, true, 50, 0.0f, 0.0f, {{TS + 1, V}}},
        {"timestamp mass below the best text logit keeps text", {ts(0), 400}, true, 50, 8.0f, 0.0f,
         {{0, nts}, {nts + 1, TS}, {TS + 1, V}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> logits(static_cast<size_t>(V));
        for (int64_t i = 0; i < V; ++i) logits[static_cast<size_t>(i)] = i < TS ? c.text_logit : c.ts_logit;
        apply_whisper_timestamp_rules(logits, c.tokens, c.want_ts, nts, TS, V, eot, c.max_initial);
        // Mismatches are counted and the first id kept, so a broken rule gives one failure instead
        // of one for each of 51865 ids.
        int64_t bad = 0, first_bad = -1;
        for (int64_t i = 0; i < V; ++i) {
            bool open = false;
            for (const Span& s : c.open) open = open || (i >= s.lo && i < s.hi);
            const bool finite = std::isfinite(logits[static_cast<size_t>(i)]);
            if (open != finite) {
                if (first_bad < 0) first_bad = i;
                ++bad;
            }
        }
        EXPECT_EQ(bad, 0) << "first wrong id " << first_bad;
    }
    // A vocabulary larger than the logits held is cut to them.
    std::vector<float> short_logits(10, 0.0f);
    // Here the no-timestamps id is 3, timestamps start at 4 and the vocabulary claims 1000 ids,
    // but only ids 0 to 9 exist. On a first step id 3 is barred and id 9, a timestamp, stays
    // finite.
    apply_whisper_timestamp_rules(short_logits, {}, true, 3, 4, 1000, 2, -1);
    EXPECT_TRUE(std::isinf(short_logits[3]));
    EXPECT_TRUE(std::isfinite(short_logits[9]));
}

// Built on the first call and kept for the rest of the run. One layer on each side is enough,
// since the segment test takes only the tokenizer from it; the lambda lets the geometry be set
// before the harness is constructed.
orvel::test::WhisperHarness& model() {
    static orvel::test::WhisperHarness h([] {
        orvel::test::WhisperGeometry g;
        g.enc_layers = g.dec_layers = 1;
        return g;
    }());
    return h;
}

TEST(WhisperTimestamps, Segments) {
    auto& h = model();
    ASSERT_TRUE(h.error.empty()) << h.error;
    const int32_t a = 'a', b = 'b', c = 'c', sp = ' '; // the fixture's first 256 pieces are the bytes
    struct Seg {
        int64_t t0, t1;
        std::string text;
    };
    struct Case {
        const char* what;
        std::vector<int32_t> tokens;
        // Milliseconds added to both ends of a segment: with 30000, ts(100) becomes 30000 + 100 *
        // 20 = 32000.
        int64_t offset;
        bool want_ts;
        std::vector<Seg> segments;
        // The token slices, kept even where no segment results, as when the text is empty or
        // timestamps are off.
        std::vector<std::vector<int32_t>> lists;
        // Counted in steps of 10 ms: a tail that starts at 2.00 s gives 200, and a window used up
        // whole gives 3000.
        int32_t seek;
    };
    // A cut falls between two adjacent timestamps: the first closes one slice, the second opens
    // the next. If the tokens end in unfinished text, the last complete slice keeps both
    // timestamps of its pair, and the text after it is left for the next window. In the row with
    // the early end, ts(4) is 80 ms and ts(2) is 40 ms, so the first segment becomes 80 to 80, yet
    // the next still starts at 40. Id 50256 lies just below eot, so it counts as text and decodes
    // to its piece w50256.
    const Case cases[] = {
        {"two segments, single ending",
         {ts(0), a, b, ts(100), ts(100), c, ts(150)},
         30000,
         true,
         {{30000, 32000, "ab"}, {32000, 33000, "c"}},
         {{ts(0), a, b, ts(100)}, {ts(100), c, ts(150)}},
         3000},
        {"unfinished tail: dropped, seek to its start",
         {ts(0), a, ts(100), ts(100), b},
         0,
         true,
         {{0, 2000, "a"}},
         {{ts(0), a, ts(100), ts(100)}},
         200},
        {"no timestamps: the whole window", {sp, a, sp, b, sp}, 1000, true, {{1000, 31000, "a b"}}, {{sp, a, sp, b, sp}}, 3000},
        {"only <|0.00|>: ends at the window end", {ts(0), a, b}, 0, true, {{0, 30000, "ab"}}, {{ts(0), a, b}}, 3000},
        {"no slice point: the last timestamp ends it", {ts(0), a, ts(40), b}, 0, true, {{0, 800, "ab"}},
         {{ts(0), a, ts(40), b}}, 3000},
        {"a slice opened by text is skipped",
         {a, ts(100), ts(100), b, ts(150)},
         0,
         true,
         {{2000, 3000, "b"}},
         {{ts(100), b, ts(150)}},
         3000},
        {"timestamps off: token lists only",
         {ts(0), a, b, ts(100), ts(100), c, ts(150)},
         0,
         false,
         {},
         {{ts(0), a, b, ts(100)}, {ts(100), c, ts(150)}},
         3000},
        {"nothing decoded", {}, 0, true, {}, {}, 3000},
        {"one timestamp: no text, no segment", {ts(5)}, 0, true, {}, {{ts(5)}}, 3000},
        {"an end before the start ends at the start",
         {ts(4), a, ts(2), ts(2), b, ts(3)},
         0,
         true,
         {{80, 80, "a"}, {40, 60, "b"}},
         {{ts(4), a, ts(2)}, {ts(2), b, ts(3)}},
         3000},
        {"special ids are not text", {ts(0), a, kIds.first_language, kIds.eot, 50256, ts(10)}, 0, true,
         {{0, 200, "aw50256"}}, {{ts(0), a, kIds.first_language, kIds.eot, 50256, ts(10)}}, 3000},
        {"a slice of only spaces gives no segment",
         {ts(0), sp, ts(10), ts(10), a, ts(20)},
         0,
         true,
         {{200, 400, "a"}},
         {{ts(0), sp, ts(10)}, {ts(10), a, ts(20)}},
         3000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const WhisperSegmentResult r = whisper_retrieve_segment(k.tokens, h.m().tok, k.offset, 3000, k.want_ts, TS, V);
        // Stops the test on a wrong count, because the loop indexes the result by the expected
        // size.
        ASSERT_EQ(r.segments.size(), k.segments.size());
        for (size_t i = 0; i < k.segments.size(); ++i) {
            EXPECT_EQ(r.segments[i].t0_ms, k.segments[i].t0) << i;
            EXPECT_EQ(r.segments[i].t1_ms, k.segments[i].t1) << i;
            EXPECT_EQ(r.segments[i].text, k.segments[i].text) << i;
            EXPECT_EQ(r.segments[i].n_words, 0);
        }
        EXPECT_EQ(r.token_lists, k.lists);
        EXPECT_EQ(r.seek_delta, k.seek);
    }
}

TEST(WhisperTimestamps, CompressionRatioMatchesPythonZlib) {
    struct Case {
        int64_t vocab;
        std::vector<int32_t> ids;
    };
    std::vector<Case> cases;
    // The ids are written to a file that the script reads, so both sides see the same values even
    // where a library's distribution maps the seed differently.
    std::mt19937 rng(11);
    // The sizes sit around the limits of byte width: 256 values fit one byte and 65536 fit two.
    for (int64_t vocab : {255, 256, 51865, 65536}) {
        std::uniform_int_distribution<int32_t> pick(0, static_cast<int32_t>(vocab - 1));
        std::vector<int32_t> random(300), text(200);
        for (int32_t& v : random) v = pick(rng);
        // Cycles through 13 different ids, since 7 and 13 share no factor. With a vocabulary of
        // 255 the step is 19 and the largest id 12 * 19 = 228, still in range.
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<int32_t>((i * 7 % 13) * (vocab / 13));
        cases.push_back({vocab, {}});
        cases.push_back({vocab, {static_cast<int32_t>(vocab - 1)}});
        cases.push_back({vocab, std::vector<int32_t>(500, static_cast<int32_t>(vocab / 3))});
        cases.push_back({vocab, random});
        cases.push_back({vocab, text});
    }
    orvel::test::TempDir dir;
    {
        // The inner block destroys the stream, which flushes and closes the file before the script
        // opens it.
        std::ofstream f(dir / "cases.txt");
        for (const Case& c : cases) {
            // One line per case: the vocabulary size, then the ids. The empty case is a line with
            // the size alone.
            f << c.vocab;
            for (int32_t id : c.ids) f << ' ' << id;
            f << '\n';
        }
    }
    std::string out;
    ASSERT_EQ(orvel::test::run_python("models/whisper/zlib_ratio.py", {(dir / "cases.txt").string()}, &out), 0)
        << out;
    std::istringstream lines(out);
    for (const Case& c : cases) {
        // The script's answers are read in the order the cases were written; a missing number
        // stops the test.
        double want = -1.0;
        ASSERT_TRUE(lines >> want);
        SCOPED_TRACE("vocab " + std::to_string(c.vocab) + ", " + std::to_string(c.ids.size()) + " ids");
        // The script's value is narrowed to float and compared with no tolerance, so even a slight
        // difference in the compression shows.
        EXPECT_EQ(compute_compression_ratio_hf(c.ids, c.vocab), static_cast<float>(want));
    }
    // A long run of one id is far above the acceptance threshold of 2.4.
    EXPECT_GT(compute_compression_ratio_hf(std::vector<int32_t>(500, 1000), 51865), 10.0f);
}

} // namespace
