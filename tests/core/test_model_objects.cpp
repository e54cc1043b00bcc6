/*
 * Checks the data that models and sessions keep, without loading a file or running a family. On
 * the model side, setters take lists and publish them in caps as a count and an array of C
 * strings, and translation pairs are looked up by source and target. On the session side,
 * fill_result seeds a finished result, which clear_result must wipe and capture_result must copy.
 * The sessions here have no model attached, so neither method may depend on one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model.h"

namespace {

struct TestModel : orvel_model {};
struct TestSession : orvel_session {};

TEST(ModelLanguages, SettersPublishPointerArrays) {
    TestModel m;
    m.set_languages({});
    EXPECT_EQ(m.caps.n_languages, 0);
    EXPECT_EQ(m.caps.languages, nullptr);

    // The list is a temporary that is gone when the call returns, so the pointer array read below
    // has to be held by the model.
    m.set_languages({"en", "de", "fr"});
    ASSERT_EQ(m.caps.n_languages, 3);
    ASSERT_NE(m.caps.languages, nullptr);
    EXPECT_STREQ(m.caps.languages[0], "en");
    EXPECT_STREQ(m.caps.languages[2], "fr");

    m.set_translate_target_languages({"es"});
    ASSERT_EQ(m.caps.n_translate_targets, 1);
    EXPECT_STREQ(m.caps.translate_targets[0], "es");
    // An empty list has to undo the earlier one: a pointer left behind with a count of 0 would
    // still lead to the old array.
    m.set_translate_target_languages({});
    EXPECT_EQ(m.caps.n_translate_targets, 0);
    EXPECT_EQ(m.caps.translate_targets, nullptr);
}

TEST(ModelLanguages, TranslationPairs) {
    TestModel open;
    EXPECT_TRUE(open.allows_translation_pair(nullptr, nullptr)) << "no list allows every pair";
    EXPECT_TRUE(open.allows_translation_pair("xx", ""));

    TestModel m;
    m.set_translation_pairs({"en>fr", "de>en"});
    // Once a list exists, a null or empty side is refused, unlike on the model without one. The
    // last row guards the separator: "e" and "n>fr" joined without it would read "en>fr" and match
    // wrongly.
    const struct {
        const char* src;
        const char* tgt;
        bool want;
    } cases[] = {
        {"en", "fr", true},  {"de", "en", true},  {"en", "de", false}, {nullptr, "fr", false},
        {"en", nullptr, false}, {"", "fr", false}, {"en", "", false},  {"en", "f", false},
        {"en", "fr ", false}, {"e", "n>fr", false},
    };
    for (const auto& c : cases) {
        // Null is replaced by a word before printing, since streaming a null char pointer is
        // undefined.
        EXPECT_EQ(m.allows_translation_pair(c.src, c.tgt), c.want)
            << (c.src ? c.src : "(null)") << ">" << (c.tgt ? c.tgt : "(null)");
    }
}

// Adds one token, one word and one segment with non-default values, so both a missed reset and a
// missed copy show up.
void fill_result(orvel_session& s) {
    s.tokens.push_back({7, "he", 0.5f, 0, 80, 0, 0});
    s.words.push_back({"hello", 0, 160, 0, 0, 1});
    s.segments.push_back({"hello", 0, 160, 0, 1, 0, 1});
    s.text = "hello";
    s.language = "en";
    s.timestamp_kind = ORVEL_TIMESTAMPS_TOKEN;
    s.has_result = true;
}

// Fields are first set away from their defaults, because a field that was already zero would pass
// without being cleared.
TEST(SessionResult, ClearResultClearsAndKeeps) {
    TestSession s;
    fill_result(s);
    s.stream_revision = 4;
    s.n_committed_segments = 1;
    s.n_committed_words = 2;
    s.n_committed_tokens = 3;
    s.stream_last_status = 13;
    s.stream_audio_us = 100;
    s.stream_processed_us = 50;
    s.stream_mode = 1;
    s.stream_stable_after = 5;
    s.committed_text = "he";
    s.tentative_text = "llo";
    s.committed_len = 2;
    s.hypotheses = {"a", "b"};
    // Kept:
    s.stream_state = ORVEL_STREAM_STREAMING;
    s.aborted = true;
    s.truncated = true;
    s.mel_us = 11;
    s.encode_us = 22;
    s.decode_us = 33;
    s.batch_results.resize(2);
    s.stream_language = "en";
    s.stream_target_language = "de";
    s.n_threads = 4;
    s.n_ctx = 448;
    s.precision = 2;
    int user = 0;
    s.abort_callback = [](void*) { return false; };
    s.abort_user_data = &user;

    // Batch results have to survive this call: a batched family clears the session between
    // utterances while it appends to that list. The abort callback has to stay for the polls still
    // to come.
    s.clear_result();

    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.words.empty());
    EXPECT_TRUE(s.segments.empty());
    EXPECT_EQ(s.text, "");
    EXPECT_EQ(s.language, "");
    EXPECT_EQ(s.timestamp_kind, 0);
    EXPECT_FALSE(s.has_result);
    EXPECT_EQ(s.stream_revision, 0);
    EXPECT_EQ(s.n_committed_segments, 0);
    EXPECT_EQ(s.n_committed_words, 0);
    EXPECT_EQ(s.n_committed_tokens, 0);
    EXPECT_EQ(s.stream_last_status, 0);
    EXPECT_EQ(s.stream_audio_us, 0);
    EXPECT_EQ(s.stream_processed_us, 0);
    EXPECT_EQ(s.stream_mode, 0);
    EXPECT_EQ(s.stream_stable_after, 0);
    EXPECT_EQ(s.committed_text, "");
    EXPECT_EQ(s.tentative_text, "");
    EXPECT_EQ(s.committed_len, 0u);
    EXPECT_TRUE(s.hypotheses.empty());

    EXPECT_EQ(s.stream_state, ORVEL_STREAM_STREAMING);
    EXPECT_TRUE(s.aborted);
    EXPECT_TRUE(s.truncated);
    EXPECT_EQ(s.mel_us, 11);
    EXPECT_EQ(s.encode_us, 22);
    EXPECT_EQ(s.decode_us, 33);
    EXPECT_EQ(s.batch_results.size(), 2u);
    EXPECT_EQ(s.stream_language, "en");
    EXPECT_EQ(s.stream_target_language, "de");
    EXPECT_EQ(s.n_threads, 4);
    EXPECT_EQ(s.n_ctx, 448);
    EXPECT_EQ(s.precision, 2);
    EXPECT_NE(s.abort_callback, nullptr);
    EXPECT_EQ(s.abort_user_data, &user);
}

TEST(SessionResult, CaptureResult) {
    // Nothing was decoded here, yet the status and the times must still be captured, so a failed
    // utterance can be reported too.
    TestSession empty;
    empty.mel_us = 1;
    empty.encode_us = 2;
    empty.decode_us = 3;
    const orvel_session::ResultSet r0 = empty.capture_result(ORVEL_STATUS_OUTPUT_TRUNCATED);
    EXPECT_FALSE(r0.has_result);
    EXPECT_EQ(r0.status, ORVEL_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(r0.mel_us, 1);
    EXPECT_EQ(r0.encode_us, 2);
    EXPECT_EQ(r0.decode_us, 3);
    EXPECT_TRUE(r0.tokens.empty());

    TestSession s;
    fill_result(s);
    const orvel_session::ResultSet r = s.capture_result(ORVEL_STATUS_OK);
    s.clear_result(); // the capture is a copy, not a view
    EXPECT_TRUE(r.has_result);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "hello");
    EXPECT_EQ(r.language, "en");
    EXPECT_EQ(r.timestamp_kind, ORVEL_TIMESTAMPS_TOKEN);
    ASSERT_EQ(r.tokens.size(), 1u);
    EXPECT_EQ(r.tokens[0].id, 7);
    EXPECT_EQ(r.tokens[0].text, "he");
    EXPECT_FLOAT_EQ(r.tokens[0].confidence, 0.5f);
    ASSERT_EQ(r.words.size(), 1u);
    EXPECT_EQ(r.words[0].t1_ms, 160);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].n_words, 1);
}

} // namespace
