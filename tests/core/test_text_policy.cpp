/*
 * Drives apply_stream_text_policy, which splits a session's current text into committed text and a
 * tentative rest, and checks both halves and the change flags it returns. A test puts a text, and
 * where needed tokens or committed counts, into a PolicyRig session, then calls the policy with
 * false for a feed or true for finalize. Committed text and hypotheses stay in the session between
 * calls, so the order of feeds matters and table rows start from a new rig. The tables pin exact
 * results; the last test checks general rules over random revisions.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/text_policy.h"

namespace {

using orvel::apply_stream_text_policy;
using orvel::StreamTextDelta;

orvel::Arch named(const char* name) {
    orvel::Arch a{};
    a.name = name;
    return a;
}

// The rigs keep pointers to these objects, so they live at namespace scope and outlast every test.
// Going by KindTable, the first two have non-zero kinds and serve the count-based cases, while
// kOther has kind 0 and serves the agreement cases.
const orvel::Arch kParakeet = named("parakeet");
const orvel::Arch kMoonshineStreaming = named("moonshine_streaming");
const orvel::Arch kOther = named("voxtral_realtime");

// A session on a model of the named architecture, with no result yet.
struct PolicyRig {
    orvel_model model;
    orvel_session s;
    // s.model points at the model inside the same rig, so a copied rig would still refer to the
    // original's model. Build a rig in place instead of copying it.
    explicit PolicyRig(const orvel::Arch* arch) {
        model.arch = arch;
        s.model = &model;
    }
    void text(const std::string& t) {
        s.text = t;
        s.has_result = true;
    }
};

// Only the text varies between entries. The initialiser is positional, so a change to the field
// order of TokenEntry must be carried over here and to the random test below.
std::vector<orvel_session::TokenEntry> tokens_of(const std::vector<std::string>& texts) {
    std::vector<orvel_session::TokenEntry> out;
    for (const std::string& t : texts) out.push_back({0, t, 1.0f, 0, 0, 0, -1});
    return out;
}

TEST(TextPolicy, KindTable) {
    EXPECT_EQ(orvel::stream_stable_prefix_impl_for_arch("parakeet"), 2);
    EXPECT_EQ(orvel::stream_stable_prefix_impl_for_arch("moonshine_streaming"), 1);
    EXPECT_EQ(orvel::stream_stable_prefix_impl_for_arch("voxtral_realtime"), 0);
    // A null name is accepted and gives the same kind as a name without a stable-prefix
    // implementation.
    EXPECT_EQ(orvel::stream_stable_prefix_impl_for_arch(nullptr), 0);
}

// Successive texts of an agreement-policy stream and what is committed after
// each of them.
struct AgreementCase {
    const char* what;
    // How many of the newest texts must agree before their common prefix is committed; 0 selects
    // the default of three.
    int32_t stable_after;
    std::vector<std::string> texts;
    // Needs one entry per text, because the test reads it with the same index.
    std::vector<std::string> committed;
    std::string tentative; // after the last text
};

// In the first row the three texts share the 9 bytes "hello wor", which are committed, and "ld ho"
// is left of the newest text. In the two-byte row the shared bytes are "ab\xC3", so the cut moves
// back from 3 to 2. When adding rows, remember that a \x escape swallows any hex digits after it,
// so a following letter a to f needs a split literal.
const AgreementCase kAgreementCases[] = {
    {"three texts by default: their common prefix",
     0,
     {"hello wor", "hello world", "hello world ho"},
     {"", "", "hello wor"},
     "ld ho"},
    {"one text suffices", 1, {"ab", "abc d"}, {"ab", "abc d"}, ""},
    {"a text that no longer continues the committed one commits nothing",
     1,
     {"abc", "xyz", "abcdef"},
     {"abc", "abc", "abcdef"},
     ""},
    {"a cut inside a two-byte character backs up to its start",
     3,
     {"ab\xC3\xA9", "ab\xC3\xA8", "ab\xC3\xA9"},
     {"", "", "ab"},
     "\xC3\xA9"},
    {"texts that share nothing", 2, {"abc", "xbc"}, {"", ""}, "xbc"},
    {"only the newest N texts are compared",
     2,
     {"one", "two", "two three", "two three four"},
     {"", "", "two", "two three"},
     " four"},
    {"a shrinking text keeps what was committed",
     2,
     {"hello", "hello", "hel"},
     {"", "hello", "hello"},
     ""},
    {"a three-byte character is committed whole or not at all",
     2,
     {"x\xE6\x97\xA5", "x\xE6\x97\xA6"},
     {"", "x"},
     "\xE6\x97\xA6"},
};

TEST(TextPolicy, AgreementCases) {
    for (const AgreementCase& c : kAgreementCases) {
        SCOPED_TRACE(c.what);
        PolicyRig r(&kOther);
        r.s.stream_stable_after = c.stable_after;
        for (size_t i = 0; i < c.texts.size(); ++i) {
            r.text(c.texts[i]);
            apply_stream_text_policy(&r.s, false);
            EXPECT_EQ(r.s.committed_text, c.committed[i]) << "after text " << i;
        }
        EXPECT_EQ(r.s.tentative_text, c.tentative);
    }
}

// One feed of a family-count stream on a fresh session.
struct CountCase {
    const char* what;
    const orvel::Arch* arch;
    std::string text;
    std::vector<std::string> tokens;
    // May exceed the number of tokens: 10 with two tokens commits just those two.
    int32_t n_tokens;
    // Words and segments count as all or nothing: 2 of 2 commits the whole text, 1 of 2 commits
    // nothing, and 0 of 0 is not taken as complete.
    int32_t n_words;
    size_t words;
    int32_t n_segments;
    size_t segments;
    std::string committed;
};

// Token texts are matched against the text byte by byte. For " helo" against "hello" the leading
// space is skipped, "hel" matches, and "o" against "l" ends the prefix at 3 bytes. For
// "caf\xC3\xA9" against "caf\xC3\xA8" four bytes match, but the fourth is half a character, so 3
// are kept.
const CountCase kCountCases[] = {
    {"committed tokens spell a prefix", &kParakeet, "hello world", {"hel", "lo", " wor", "ld"}, 2, 0, 0, 0, 0,
     "hello"},
    {"leading space the text lacks", &kParakeet, "hello world", {" hello", " world"}, 1, 0, 0, 0, 0, "hello"},
    {"leading space and a mismatch after it", &kParakeet, "hello", {" helo"}, 1, 0, 0, 0, 0, "hel"},
    {"a mismatch inside a character is cut back", &kMoonshineStreaming, "caf\xC3\xA8 x", {"caf\xC3\xA9"}, 1, 0, 0,
     0, 0, "caf"},
    {"more committed tokens than tokens", &kParakeet, "a b", {"a", " b"}, 10, 0, 0, 0, 0, "a b"},
    {"committed tokens without any token", &kParakeet, "text", {}, 3, 0, 0, 0, 0, ""},
    {"all words final", &kParakeet, "two words", {}, 0, 2, 2, 0, 0, "two words"},
    {"some words still open", &kParakeet, "two words", {}, 0, 1, 2, 0, 0, ""},
    {"all segments final", &kMoonshineStreaming, "seg", {}, 0, 0, 0, 1, 1, "seg"},
    {"zero of zero words is not final", &kParakeet, "text", {}, 0, 0, 0, 0, 0, ""},
};

TEST(TextPolicy, FamilyCountCases) {
    for (const CountCase& c : kCountCases) {
        SCOPED_TRACE(c.what);
        PolicyRig r(c.arch);
        r.text(c.text);
        r.s.tokens = tokens_of(c.tokens);
        // The added entries are blank, so the expected results rest on how many there are and not
        // on their contents.
        r.s.words.resize(c.words);
        r.s.segments.resize(c.segments);
        r.s.n_committed_tokens = c.n_tokens;
        r.s.n_committed_words = c.n_words;
        r.s.n_committed_segments = c.n_segments;
        const StreamTextDelta d = apply_stream_text_policy(&r.s, false);
        EXPECT_EQ(r.s.committed_text, c.committed);
        EXPECT_EQ(r.s.committed_len, c.committed.size());
        EXPECT_EQ(r.s.tentative_text, c.text.substr(c.committed.size()));
        // The session starts with empty committed text, so a change is reported exactly when
        // something is committed.
        EXPECT_EQ(d.committed_changed, !c.committed.empty());
        EXPECT_TRUE(r.s.hypotheses.empty()); // agreement state untouched
    }
}

TEST(TextPolicy, FinalOnlyCommitsNothingBeforeFinalize) {
    for (const orvel::Arch* arch : {&kParakeet, &kOther}) {
        PolicyRig r(arch);
        r.s.stream_mode = ORVEL_STREAM_MODE_FINAL_ONLY;
        // With one text enough for agreement and all three tokens counted as committed, either
        // policy would commit at once; only the mode holds the text back until finalize.
        r.s.stream_stable_after = 1;
        r.text("all of it");
        r.s.tokens = tokens_of({"all", " of", " it"});
        r.s.n_committed_tokens = 3;
        apply_stream_text_policy(&r.s, false);
        EXPECT_EQ(r.s.committed_text, "");
        EXPECT_EQ(r.s.tentative_text, "all of it");
        EXPECT_TRUE(r.s.hypotheses.empty());
        const StreamTextDelta d = apply_stream_text_policy(&r.s, true);
        EXPECT_EQ(r.s.committed_text, "all of it");
        EXPECT_EQ(r.s.tentative_text, "");
        EXPECT_TRUE(d.committed_changed);
        EXPECT_TRUE(d.tentative_changed);
    }
}

// Finalize on a session whose committed text is `committed` (committed on an
// earlier feed of `before`) and whose final text is `text`.
struct FinalCase {
    const char* what;
    std::string before;
    // Byte offset at which `before` is split into two tokens. Only the first is counted as
    // committed, so "hello wo" with 5 commits "hello" and leaves " wo" tentative.
    size_t commit;
    std::string text;
    std::string committed;
    bool committed_changed;
};

const FinalCase kFinalCases[] = {
    {"the rest is appended", "hello wo", 5, "hello world", "hello world", true},
    {"nothing committed yet: all of it", "", 0, "abc", "abc", true},
    {"a rewrite inside the committed prefix is not applied", "hello", 5, "jello there", "hello", false},
    {"the final text is the committed text", "same", 4, "same", "same", false},
};

TEST(TextPolicy, FinalizeCases) {
    for (const FinalCase& c : kFinalCases) {
        SCOPED_TRACE(c.what);
        PolicyRig r(&kParakeet);
        if (!c.before.empty()) {
            r.text(c.before);
            r.s.tokens = tokens_of({c.before.substr(0, c.commit), c.before.substr(c.commit)});
            r.s.n_committed_tokens = 1;
            apply_stream_text_policy(&r.s, false);
            ASSERT_EQ(r.s.committed_text, c.before.substr(0, c.commit));
        }
        r.text(c.text);
        const StreamTextDelta d = apply_stream_text_policy(&r.s, true);
        EXPECT_EQ(r.s.committed_text, c.committed);
        // At finalize this length covers the whole final text, even where committed_text differs
        // from it: in the "jello there" row it is 11 while "hello" has 5 bytes.
        EXPECT_EQ(r.s.committed_len, c.text.size());
        EXPECT_EQ(r.s.tentative_text, "");
        EXPECT_EQ(d.committed_changed, c.committed_changed);
    }
}

TEST(TextPolicy, NoResultEmptiesOnlyTheTentativeText) {
    PolicyRig r(&kOther);
    r.s.stream_stable_after = 2;
    r.text("ab cd");
    apply_stream_text_policy(&r.s, false);
    r.text("ab ce");
    apply_stream_text_policy(&r.s, false);
    ASSERT_EQ(r.s.committed_text, "ab c");
    ASSERT_EQ(r.s.tentative_text, "e");
    // The text itself stays "ab ce"; clearing the flag alone must empty the tentative part.
    r.s.has_result = false;
    StreamTextDelta d = apply_stream_text_policy(&r.s, false);
    EXPECT_TRUE(d.tentative_changed);
    EXPECT_FALSE(d.committed_changed);
    EXPECT_EQ(r.s.committed_text, "ab c");
    EXPECT_EQ(r.s.tentative_text, "");
    d = apply_stream_text_policy(&r.s, false);
    EXPECT_FALSE(d.tentative_changed);
    // Finalizing without a result must not commit the leftover text either.
    d = apply_stream_text_policy(&r.s, true);
    EXPECT_FALSE(d.tentative_changed || d.committed_changed);
    EXPECT_EQ(r.s.committed_text, "ab c");
}

// The flags compare with the previous call: the first feed commits "a" and leaves " b", and
// repeating it changes neither.
TEST(TextPolicy, UnchangedTextReportsNoChange) {
    PolicyRig r(&kParakeet);
    r.text("a b");
    r.s.tokens = tokens_of({"a", " b"});
    r.s.n_committed_tokens = 1;
    StreamTextDelta d = apply_stream_text_policy(&r.s, false);
    EXPECT_TRUE(d.committed_changed && d.tentative_changed);
    d = apply_stream_text_policy(&r.s, false);
    EXPECT_FALSE(d.committed_changed || d.tentative_changed);
}

// Valid UTF-8, as the generator below produces and the policy must keep.
bool valid_utf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: 0xE6 >> 4 is 0xE, so 3 bytes. A stray continuation byte
        // such as 0xA9 fits no pattern and gives 0, which is rejected.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

// Random hypothesis sequences, as a recogniser revising its tail would
// produce them: the committed text only grows, always on a character
// boundary, and whenever it grows it is the start of the text just published.
TEST(TextPolicy, CommittedTextIsAppendOnlyOverRandomSequences) {
    // Characters of one to four bytes, so that byte-wise prefixes often end inside a character.
    const char* const alphabet[] = {"a", "b", " ", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x99\x82"};
    std::mt19937 rng(1234);
    // The fixed seed and plain modulo give the same sequence with any standard library, so a
    // reported trial and step can be replayed. n must be positive, hence the + 1 and + 2 on sizes
    // that can be 0.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int trial = 0; trial < 400; ++trial) {
        const orvel::Arch* arch = trial % 3 == 0 ? &kParakeet : trial % 3 == 1 ? &kMoonshineStreaming : &kOther;
        PolicyRig r(arch);
        r.s.stream_stable_after = pick(5);
        r.s.stream_mode = pick(8) == 0 ? ORVEL_STREAM_MODE_FINAL_ONLY : ORVEL_STREAM_MODE_DEFAULT;
        std::vector<std::string> chars; // the current hypothesis, one entry per character
        const int steps = 1 + pick(25);
        for (int step = 0; step <= steps; ++step) {
            const bool final = step == steps;
            // Revise: drop a few characters from the tail, then add some.
            const int drop = pick(4) == 0 ? pick(static_cast<int>(chars.size()) + 1) : 0;
            chars.resize(chars.size() - static_cast<size_t>(drop));
            for (int k = pick(4); k > 0; --k) chars.push_back(alphabet[pick(6)]);
            std::string text;
            r.s.tokens.clear();
            for (const std::string& c : chars) {
                text += c;
                r.s.tokens.push_back({0, c, 1.0f, 0, 0, 0, -1});
            }
            r.text(text);
            // Set after text(), which turns the flag on; about one step in ten then runs without a
            // result.
            r.s.has_result = pick(10) != 0;
            // Ranges from -1 to the number of characters, so with 3 characters it is -1 to 3 and
            // includes a negative count.
            r.s.n_committed_tokens = pick(static_cast<int>(chars.size()) + 2) - 1;
            // Has to be a copy, since the call below modifies the field that `now` refers to.
            const std::string before = r.s.committed_text;
            const StreamTextDelta d = apply_stream_text_policy(&r.s, final);
            const std::string& now = r.s.committed_text;
            ASSERT_EQ(now.compare(0, before.size(), before), 0) << "trial " << trial << " step " << step;
            ASSERT_TRUE(valid_utf8(now));
            ASSERT_TRUE(valid_utf8(r.s.tentative_text));
            ASSERT_EQ(d.committed_changed, now != before);
            if (now != before) {
                ASSERT_TRUE(r.s.has_result);
                ASSERT_EQ(text.compare(0, now.size(), now), 0) << "trial " << trial << " step " << step;
            }
            if (r.s.stream_mode == ORVEL_STREAM_MODE_FINAL_ONLY && !final) {
                ASSERT_TRUE(now.empty());
            }
            // A revision may have rewritten text that was already committed. The two parts then no
            // longer join up to the current text, so this check applies only while the text still
            // starts with the committed part.
            if (r.s.has_result && text.compare(0, now.size(), now) == 0) {
                if (final) {
                    ASSERT_EQ(now, text);
                } else {
                    ASSERT_EQ(now + r.s.tentative_text, text);
                }
            }
        }
    }
}

} // namespace
