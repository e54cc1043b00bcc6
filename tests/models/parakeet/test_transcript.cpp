// Decoded tokens into the result: timestamps, words, the segment and its
// text, granularities, special-token stripping, whitespace, and the language
// prompt's resolution and one-hot.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/model.h"
#include "gguf.h"
#include "models/parakeet/transcript.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::parakeet::TdtToken;
using orvel::test::FixtureSpec;
using orvel::test::TempDir;

// Vocabulary of the tests below; ids are the comments' numbers.
const std::vector<std::string> kPieces = {
    "\xE2\x96\x81hel",     // 0
    "lo",                  // 1
    "\xE2\x96\x81wor",     // 2
    "ld",                  // 3
    "<en-US>",             // 4
    "<abcd-US>",           // 5
    "<en-U>",              // 6
    "<ctl>",               // 7 (control)
    "\xE2\x96\x81",        // 8
    "<en-\xC3\xA9\xC3\xA9>", // 9: letters outside ASCII after the hyphen
    "<fra-Latn>",          // 10
    "<EN-US>",             // 11
    "<blank>",             // 12
};

// Holds a tokenizer loaded from a small GGUF file, plus one session that each test fills through
// populate_result and then inspects directly.
class Transcript : public ::testing::Test {
protected:
    void SetUp() override {
        FixtureSpec f("parakeet");
        std::vector<int32_t> types(kPieces.size(), 1);
        // Only id 7 is typed as control. The other bracketed pieces keep the ordinary type 1, so
        // whatever stripping they get rests on their spelling alone.
        types[7] = 3;
        f.set_str("tokenizer.ggml.model", "unigram").set_arr_str("tokenizer.ggml.tokens", kPieces);
        f.set_arr_i32("tokenizer.ggml.token_type", types);
        const auto path = dir_ / "tok.gguf";
        ASSERT_TRUE(f.write(path));
        gguf_init_params gp{};
        // Only the metadata is wanted, so no tensor data is allocated.
        gp.no_alloc = true;
        gguf_context* g = gguf_init_from_file(path.c_str(), gp);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(tok_.load(g), ORVEL_STATUS_OK);
        // Freed before a test body runs, so tok_ is used from here on without the context it was
        // loaded from.
        gguf_free(g);
        orvel_run_params_init(&params_);
    }

    // Each triple is token id, start frame and duration in frames; the 0.5f is the same for every
    // token and no test looks at it.
    static std::vector<TdtToken> toks(std::initializer_list<std::array<int32_t, 3>> v) {
        std::vector<TdtToken> out;
        for (const auto& t : v) out.push_back({t[0], 0.5f, t[1], t[2]});
        return out;
    }

    // Writes into the same s_ on every call, so a second call in one test has to replace the first
    // result completely. Tests choose the granularity through params_.timestamp_kind, while the
    // level passed here stays at token.
    orvel_status fill(const std::vector<TdtToken>& t, double frame_ms = 80.0) {
        return orvel::parakeet::populate_result(s_, tok_, t, frame_ms, ORVEL_TIMESTAMPS_TOKEN, params_);
    }

    TempDir dir_;
    orvel::Tokenizer tok_;
    orvel_session s_;
    orvel_run_params params_{};
};

TEST_F(Transcript, TokensWordsAndSegment) {
    // "hello world": frame 3 with duration 2 spans 240-400 ms
    ASSERT_EQ(fill(toks({{0, 3, 2}, {1, 5, 1}, {2, 7, 0}, {3, 9, 3}})), ORVEL_STATUS_OK);
    ASSERT_EQ(s_.tokens.size(), 4u);
    // A start is frame * 80 and an end is (frame + duration) * 80. The zero duration at frame 7
    // therefore gives 560 twice, and the last token ends at (9 + 3) * 80 = 960.
    const int64_t t0[] = {240, 400, 560, 720}, t1[] = {400, 480, 560, 960};
    // A piece that begins with the word mark opens a new word, here ids 0 and 2; the others join
    // the word before them.
    const int32_t word[] = {0, 0, 1, 1};
    // A token keeps the space its word mark decodes to, while the word and segment texts below
    // drop the leading one.
    const char* text[] = {" hel", "lo", " wor", "ld"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s_.tokens[i].t0_ms, t0[i]);
        EXPECT_EQ(s_.tokens[i].t1_ms, t1[i]);
        EXPECT_EQ(s_.tokens[i].word, word[i]);
        EXPECT_EQ(s_.tokens[i].text, text[i]);
        EXPECT_EQ(s_.tokens[i].segment, 0);
    }
    ASSERT_EQ(s_.words.size(), 2u);
    EXPECT_EQ(s_.words[0].text, "hello");
    EXPECT_EQ(s_.words[1].text, "world");
    // A word runs from the start of its first token to the end of its last: frame 3 to frame 5 +
    // 1, so 240 to 480 ms.
    EXPECT_EQ(s_.words[0].t0_ms, 240);
    EXPECT_EQ(s_.words[0].t1_ms, 480);
    EXPECT_EQ(s_.words[1].t0_ms, 560);
    EXPECT_EQ(s_.words[1].t1_ms, 960);
    // An index into s_.tokens, so the second word starts at the third token.
    EXPECT_EQ(s_.words[1].first_token, 2);
    EXPECT_EQ(s_.words[1].n_tokens, 2);
    ASSERT_EQ(s_.segments.size(), 1u);
    EXPECT_EQ(s_.segments[0].text, "hello world");
    EXPECT_EQ(s_.text, "hello world");
    EXPECT_EQ(s_.segments[0].t0_ms, 240);
    EXPECT_EQ(s_.segments[0].t1_ms, 960);
    EXPECT_EQ(s_.segments[0].n_words, 2);
    EXPECT_EQ(s_.segments[0].n_tokens, 4);
    EXPECT_EQ(s_.timestamp_kind, ORVEL_TIMESTAMPS_TOKEN);
    EXPECT_TRUE(s_.has_result);
}

TEST_F(Transcript, MillisecondsRoundHalvesAwayFromZero) {
    // 62.5 ms frames: 1 -> 62.5, 3 -> 187.5, 5 -> 312.5
    ASSERT_EQ(fill(toks({{0, 1, 2}, {2, 5, 0}}), 62.5), ORVEL_STATUS_OK);
    // Rounding halves to even would give 62 here and 312 below, and truncation would also turn
    // 187.5 into 187, so these values pin the rule down.
    EXPECT_EQ(s_.tokens[0].t0_ms, 63);
    EXPECT_EQ(s_.tokens[0].t1_ms, 188);
    EXPECT_EQ(s_.tokens[1].t0_ms, 313);
    EXPECT_EQ(s_.tokens[1].t1_ms, 313);
}

// A coarser request empties the finer lists and zeroes the counts and indices that refer to them,
// but the text and the single segment remain.
TEST_F(Transcript, Granularities) {
    // kind is the level reported back, which for the default request is the token level, 4. The
    // seg_ and word_ fields are the expected values inside the segment and inside each word.
    struct Case {
        int32_t requested, kind;
        size_t tokens, words;
        int64_t seg_t0, seg_t1;
        int32_t seg_words, seg_tokens, word_tokens;
    };
    const Case cases[] = {
        {ORVEL_TIMESTAMPS_DEFAULT, 4, 4, 2, 240, 960, 2, 4, 2},
        {ORVEL_TIMESTAMPS_TOKEN, 4, 4, 2, 240, 960, 2, 4, 2},
        {ORVEL_TIMESTAMPS_WORD, 3, 0, 2, 240, 960, 2, 0, 0},
        {ORVEL_TIMESTAMPS_SEGMENT, 2, 0, 0, 240, 960, 0, 0, 0},
        {ORVEL_TIMESTAMPS_NONE, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        params_.timestamp_kind = c.requested;
        // The rows share one session and run from fine to coarse, so a list left over from the row
        // before would show up as a wrong size.
        ASSERT_EQ(fill(toks({{0, 3, 2}, {1, 5, 1}, {2, 7, 0}, {3, 9, 3}})), ORVEL_STATUS_OK);
        EXPECT_EQ(s_.timestamp_kind, c.kind);
        EXPECT_EQ(s_.tokens.size(), c.tokens);
        ASSERT_EQ(s_.words.size(), c.words);
        for (const auto& w : s_.words) {
            EXPECT_EQ(w.n_tokens, c.word_tokens);
            // Without a token list there is nothing to index, so the second word must report 0 and
            // not its usual 2.
            if (c.word_tokens == 0) {
                EXPECT_EQ(w.first_token, 0);
            }
        }
        // Even with timestamps off there is one segment carrying the text; only its times and
        // counts are zero.
        ASSERT_EQ(s_.segments.size(), 1u);
        const auto& sg = s_.segments[0];
        EXPECT_EQ(sg.text, "hello world");
        EXPECT_EQ(sg.t0_ms, c.seg_t0);
        EXPECT_EQ(sg.t1_ms, c.seg_t1);
        EXPECT_EQ(sg.n_words, c.seg_words);
        EXPECT_EQ(sg.n_tokens, c.seg_tokens);
        EXPECT_EQ(sg.first_word, 0);
        EXPECT_EQ(sg.first_token, 0);
        EXPECT_TRUE(s_.has_result);
    }
}

// A piece qualifies either by its control type, as "<ctl>" does without any hyphen, or by looking
// like a language tag. The rows accept two or three lower-case letters before the hyphen and two
// or four letters after it. Ids outside the 13 pieces, such as -1 and 999, must answer false.
TEST_F(Transcript, SpecialPieceClasses) {
    const struct {
        int32_t id;
        bool strippable;
    } cases[] = {
        {4, true},   // <en-US>
        {10, true},  // <fra-Latn>
        {7, true},   // control token
        {5, false},  // four letters before the hyphen
        {6, false},  // one letter after it
        {9, false},  // UTF-8 bytes are not letters
        {11, false}, // upper-case language
        {0, false},
        {-1, false},
        {999, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(orvel::parakeet::is_strippable_special(tok_, c.id), c.strippable);
    }
}

TEST_F(Transcript, SpecialTokensStrippedUnlessKept) {
    // Ids 4 and 7 are strippable. Ids 5 and 6 only resemble language tags, so they stay and,
    // having no word mark, are appended directly to "hello".
    const auto in = toks({{4, 0, 1}, {0, 1, 1}, {1, 2, 1}, {7, 3, 1}, {5, 4, 1}, {6, 5, 1}});
    ASSERT_EQ(fill(in), ORVEL_STATUS_OK);
    std::vector<int32_t> ids;
    for (const auto& t : s_.tokens) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 5, 6}));
    EXPECT_EQ(s_.text, "hello<abcd-US><en-U>");
    EXPECT_EQ(s_.tokens[0].t0_ms, 80); // times come from the kept tokens

    params_.keep_special_tokens = true;
    ASSERT_EQ(fill(in), ORVEL_STATUS_OK);
    EXPECT_EQ(s_.tokens.size(), in.size());
    // With "<en-US>" kept, the segment starts at frame 0 instead of frame 1.
    EXPECT_EQ(s_.segments[0].t0_ms, 0);

    // nothing left: no result at all
    params_.keep_special_tokens = false;
    // s_ still holds the six tokens of the previous call, so the checks below also show that an
    // empty outcome clears the old result.
    ASSERT_EQ(fill(toks({{4, 0, 1}, {7, 1, 1}})), ORVEL_STATUS_OK);
    EXPECT_TRUE(s_.tokens.empty());
    EXPECT_TRUE(s_.words.empty());
    EXPECT_TRUE(s_.segments.empty());
    EXPECT_EQ(s_.text, "");
    // The level is 0 here although the same default request reports token level when there are
    // tokens.
    EXPECT_EQ(s_.timestamp_kind, 0);
    EXPECT_FALSE(s_.has_result);
}

TEST_F(Transcript, TextSpacesCollapse) {
    // decodes as "  hel   wor " (pieces 8 are lone word marks)
    ASSERT_EQ(fill(toks({{8, 0, 1}, {0, 1, 1}, {8, 2, 1}, {8, 3, 1}, {2, 4, 1}, {8, 5, 1}})), ORVEL_STATUS_OK);
    EXPECT_EQ(s_.text, "hel wor");
    EXPECT_EQ(s_.segments[0].text, "hel wor");
    // All six pieces start with a word mark, so each lone mark counts as a word and "hel" is word
    // 1. Collapsing spaces affects the joined text, not the word list.
    ASSERT_EQ(s_.words.size(), 6u);
    EXPECT_EQ(s_.words[1].text, "hel"); // one leading space removed
}

// Only the space character is collapsed and trimmed. Tabs and newlines stay, and they also
// separate runs: in "a \t b" each space stands alone, so nothing changes.
TEST(TranscriptText, WhitespaceNormalisation) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a   b ", "a b"}, {"", ""}, {"    ", ""}, {"a", "a"}, {"\ta  b\n", "\ta b\n"}, {"a \t b", "a \t b"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        orvel::parakeet::normalize_transcript_whitespace(s);
        EXPECT_EQ(s, c.out) << '"' << c.in << '"';
    }
}

TEST(TranscriptPrompt, LanguageResolution) {
    orvel::parakeet::ParakeetHParams hp;
    hp.prompt_enabled = true;
    hp.prompt_locales = {"en", "de-DE", "fr"};
    // Runs parallel to prompt_locales: "de-DE" at position 1 maps to prompt 0. Zero is therefore a
    // real answer and only -1 means none, and the leading 4 shows that the mapped value is
    // returned, not the position.
    hp.prompt_indices = {4, 0, 7};
    const struct {
        const char* what;
        bool enabled;
        // -1 stands for no automatic id.
        int32_t auto_id;
        bool empty_dict;
        const char* lang;
        int32_t want;
    } cases[] = {
        {"exact locale", true, -1, false, "fr", 7},
        {"locale with region", true, -1, false, "de-DE", 0},
        {"prefix of a locale", true, -1, false, "de", -1},
        {"longer than a locale", true, -1, false, "en-US", -1},
        {"unknown", true, -1, false, "xx", -1},
        {"null takes the automatic id", true, 2, false, nullptr, 2},
        {"empty takes the automatic id", true, 2, false, "", 2},
        {"null without an automatic id takes the first index", true, -1, false, nullptr, 4},
        {"null with nothing to take", true, -1, true, nullptr, -1},
        {"prompt disabled", false, 2, false, "en", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row changes its own copy, so clearing the lists in one does not affect the next.
        orvel::parakeet::ParakeetHParams h = hp;
        h.prompt_enabled = c.enabled;
        h.prompt_auto_id = c.auto_id;
        if (c.empty_dict) {
            h.prompt_locales.clear();
            h.prompt_indices.clear();
        }
        // A named language must match a locale exactly and gets no fallback. Null tries the
        // automatic id, then the first index, then -1. The disabled switch outranks all of this:
        // "en" is listed and an automatic id is set, yet the answer is -1.
        EXPECT_EQ(orvel::parakeet::resolve_prompt_id(h, c.lang), c.want);
    }
}

// The arguments after v are the one-hot width, the frames per item, the number of items and the
// ids. Each item's row is repeated for all its frames before the next item begins.
TEST(TranscriptPrompt, OneHot) {
    std::vector<float> v;
    ASSERT_TRUE(orvel::parakeet::fill_prompt_one_hot(v, 3, 2, 2, {2}));
    // items past the list reuse the first id
    EXPECT_EQ(v, (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
    // v still holds twelve floats from the call above, so it must be resized to 3 * 1 * 2 = 6 and
    // cleared.
    ASSERT_TRUE(orvel::parakeet::fill_prompt_one_hot(v, 3, 1, 2, {0, 1}));
    EXPECT_EQ(v, (std::vector<float>{1, 0, 0, 0, 1, 0}));
    // Width 3 admits ids 0 to 2, so 3 is just past the end; a negative id and an empty list fail
    // too.
    EXPECT_FALSE(orvel::parakeet::fill_prompt_one_hot(v, 3, 2, 1, {3}));
    EXPECT_FALSE(orvel::parakeet::fill_prompt_one_hot(v, 3, 2, 1, {-1}));
    EXPECT_FALSE(orvel::parakeet::fill_prompt_one_hot(v, 3, 2, 1, {}));
    // the failing item stays zero, the ones before it filled
    EXPECT_FALSE(orvel::parakeet::fill_prompt_one_hot(v, 2, 1, 2, {1, 5}));
    EXPECT_EQ(v, (std::vector<float>{0, 1, 0, 0}));
}

} // namespace
