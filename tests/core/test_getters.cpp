/*
 * Checks the C getters that copy model, session and batch state out to a caller. Most tests build
 * a Rig, write its model and session fields directly, call a getter and compare status and output
 * with table rows. Records whose size is under test sit in a Guarded buffer, which shows whether
 * struct_size was kept and where writing stopped. Two outcomes recur: a struct_size that is too
 * small gives an error status and writes nothing, while an item index out of range gives OK and a
 * zeroed record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "scripted_family.h"
#include "support/test_util.h"

namespace {

using orvel::test::kBareArch;
using orvel::test::LogCapture;
using orvel::test::Rig;

// Neither 0 nor 1, so a byte the getter skipped can be told from one it zeroed and from a copied
// flag.
constexpr unsigned char kSentinel = 0xA5;

// A record inside a larger sentinel-filled buffer, so writes past the
// caller's struct_size show up.
template <typename Rec>
struct Guarded {
    // The first eight bytes hold the struct_size the getter reads; the rest start as sentinels.
    // The alignment lets rec() present the buffer as a record with 64-bit fields and pointers.
    alignas(8) unsigned char bytes[256];
    explicit Guarded(uint64_t struct_size) {
        std::memset(bytes, kSentinel, sizeof bytes);
        std::memcpy(bytes, &struct_size, sizeof struct_size);
    }
    Rec* rec() { return reinterpret_cast<Rec*>(bytes); }
    uint64_t struct_size() const {
        uint64_t v;
        std::memcpy(&v, bytes, sizeof v);
        return v;
    }
    // Index of the first byte from `from` on that is not the sentinel, or 256.
    size_t first_written(size_t from) const {
        for (size_t i = from; i < sizeof bytes; ++i) {
            if (bytes[i] != kSentinel) return i;
        }
        return sizeof bytes;
    }
    // Passing 8 asks whether anything after struct_size changed; passing the record's length asks
    // whether the getter ran past its end. A byte overwritten with 0xA5 itself still counts as
    // untouched.
    bool untouched_from(size_t from) const { return first_written(from) == sizeof bytes; }
};

// Static storage matters: fill_caps stores bare pointers to these arrays, and the records handed
// out by the getter carry the same pointers.
const char* const kLangs[] = {"en", "de"};
const char* const kTargets[] = {"fr"};

void fill_caps(orvel_capabilities& c) {
    c.sample_rate = 16000;
    c.n_languages = 2;
    c.languages = kLangs;
    c.max_timestamp_kind = ORVEL_TIMESTAMPS_WORD;
    c.lang_detect = true;
    c.translate = true;
    c.streaming = true;
    c.reserved_flag = 1;
    c.max_audio_ms = 30000;
    c.n_translate_targets = 1;
    c.translate_targets = kTargets;
}

// Below 31 bytes the call fails and leaves the buffer alone; from 31 on it copies up to the
// smaller of the caller's size and 56. A size of 40 gets bytes 8 to 39 and nothing later, while
// 200 gets 56 and the other 144 stay as they were.
TEST(ModelGetters, CapabilitiesRecordSizes) {
    Rig r;
    fill_caps(r.model.caps);
    const struct {
        uint64_t size;
        orvel_status want;
        size_t copied; // bytes of the record written, struct_size included
    } cases[] = {
        {0, ORVEL_STATUS_BAD_STRUCT_SIZE, 0},  {30, ORVEL_STATUS_BAD_STRUCT_SIZE, 0},
        {31, ORVEL_STATUS_OK, 31},             {40, ORVEL_STATUS_OK, 40},
        {56, ORVEL_STATUS_OK, 56},             {200, ORVEL_STATUS_OK, 56},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("struct_size " + std::to_string(c.size));
        Guarded<orvel_capabilities> g(c.size);
        EXPECT_EQ(orvel_model_get_capabilities(&r.model, g.rec()), c.want);
        EXPECT_EQ(g.struct_size(), c.size) << "the caller's struct_size is kept";
        if (c.want != ORVEL_STATUS_OK) {
            EXPECT_TRUE(g.untouched_from(8));
            continue;
        }
        EXPECT_TRUE(g.untouched_from(c.copied)) << "first byte written past the record: " << g.first_written(c.copied);
        // Starts at byte 8 because the caller's struct_size stays in its record and may differ
        // from the model's. For size 31 this compares 23 bytes.
        EXPECT_EQ(std::memcmp(g.bytes + 8, reinterpret_cast<const unsigned char*>(&r.model.caps) + 8, c.copied - 8), 0);
        EXPECT_TRUE(g.rec()->streaming);
    }
    orvel_capabilities caps;
    orvel_capabilities_init(&caps);
    EXPECT_EQ(orvel_model_get_capabilities(nullptr, &caps), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(orvel_model_get_capabilities(&r.model, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(orvel_model_get_capabilities(&r.model, &caps), ORVEL_STATUS_OK);
    EXPECT_STREQ(caps.languages[1], "de");
    EXPECT_STREQ(caps.translate_targets[0], "fr");
}

// A null model, a null descriptor and an unset name all read as an empty string, not as null. The
// variant is kept on the model itself, which is why it survives when arch is null.
TEST(ModelGetters, IdentityStrings) {
    Rig named;
    named.model.backend_name = "CPU";
    named.model.meta = {{"general.name", "tiny test"}, {"stt.variant", "tiny"}};
    Rig nameless(&kBareArch);
    nameless.model.variant.clear();
    Rig no_arch;
    no_arch.model.arch = nullptr;

    const struct {
        const char* what;
        const orvel_model* model;
        const char* arch;
        const char* variant;
        const char* backend;
    } cases[] = {
        {"named family", &named.model, "scripted", "tiny", "CPU"},
        {"family without a name", &nameless.model, "", "", ""},
        {"model without descriptor", &no_arch.model, "", "tiny", ""},
        {"null model", nullptr, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(orvel_model_arch_string(c.model), c.arch);
        EXPECT_STREQ(orvel_model_variant_string(c.model), c.variant);
        EXPECT_STREQ(orvel_model_backend(c.model), c.backend);
    }

    // Lookup is by whole key: general.nam, one letter short, finds nothing. Absent and null keys
    // and a null model all give the empty string, so a caller cannot tell absence from an empty
    // value.
    const struct {
        const orvel_model* model;
        const char* key;
        const char* want;
    } meta[] = {
        {&named.model, "general.name", "tiny test"},
        {&named.model, "general.nam", ""},
        {&named.model, "", ""},
        {&named.model, nullptr, ""},
        {nullptr, "general.name", ""},
    };
    for (const auto& m : meta) {
        SCOPED_TRACE(m.key ? m.key : "(null)");
        EXPECT_STREQ(orvel_model_meta_val_str(m.model, m.key), m.want);
    }
    // Model strings point into the model itself.
    EXPECT_EQ(orvel_model_meta_val_str(&named.model, "general.name"), named.model.meta["general.name"].c_str());
}

// The ranges can be followed by hand: word 0 covers tokens 0 and 1, "he" and "llo", and its times
// 0 to 80 span theirs. Word 1 and segment 1 own no tokens, so their first_token is 2, the end of
// the list, with a count of 0. Word 0 also carries 9 in its reserved field, which must come back
// unchanged.
void fill_two_items(orvel_session& s) {
    s.tokens = {{11, "he", 0.5f, 0, 40, 0, 0}, {12, "llo", 0.75f, 40, 80, 0, 0}};
    s.words = {{"hello", 0, 80, 9, 0, 2}, {"there", 90, 150, 0, 2, 0}};
    s.segments = {{"hello there", 0, 150, 0, 2, 0, 2}, {"again", 200, 260, 2, 0, 2, 0}};
    s.text = "hello there again";
    s.language = "en";
    s.timestamp_kind = ORVEL_TIMESTAMPS_WORD;
    s.has_result = true;
}

// Segments, words and tokens share one rule: 48 bytes is the smallest accepted size, and nothing
// past byte 48 is written even when the caller claims 64. With two items, the indexes -1 and 2 are
// not failures but give OK and an empty record.
TEST(ResultGetters, ItemRecordSizes) {
    Rig r;
    fill_two_items(r.s());
    const orvel_session* s = r.session;
    const struct {
        const char* what;
        uint64_t size;
        int32_t index;
        orvel_status want;
        bool filled;
    } cases[] = {
        {"size 47", 47, 0, ORVEL_STATUS_BAD_STRUCT_SIZE, false},
        {"size 40", 40, 0, ORVEL_STATUS_BAD_STRUCT_SIZE, false},
        {"size 48", 48, 1, ORVEL_STATUS_OK, true},
        {"larger caller layout", 64, 1, ORVEL_STATUS_OK, true},
        {"negative index", 48, -1, ORVEL_STATUS_OK, false},
        {"index past the end", 48, 2, ORVEL_STATUS_OK, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Guarded<orvel_segment> seg(c.size);
        Guarded<orvel_word> word(c.size);
        Guarded<orvel_token> tok(c.size);
        EXPECT_EQ(orvel_get_segment(s, c.index, seg.rec()), c.want);
        EXPECT_EQ(orvel_get_word(s, c.index, word.rec()), c.want);
        EXPECT_EQ(orvel_get_token(s, c.index, tok.rec()), c.want);
        if (c.want != ORVEL_STATUS_OK) {
            EXPECT_TRUE(seg.untouched_from(8) && word.untouched_from(8) && tok.untouched_from(8)) << "nothing written";
            continue;
        }
        EXPECT_TRUE(seg.untouched_from(48) && word.untouched_from(48) && tok.untouched_from(48));
        EXPECT_EQ(seg.struct_size(), c.size);
        if (!c.filled) {
            for (auto* g : {seg.bytes, word.bytes, tok.bytes}) {
                // The buffer began as sentinels, so zeros prove the getter cleared all 40 bytes
                // after struct_size instead of returning early.
                for (size_t i = 8; i < 48; ++i) ASSERT_EQ(g[i], 0) << "byte " << i << " not zeroed";
            }
            continue;
        }
        const orvel_segment& sg = *seg.rec();
        EXPECT_EQ(sg.t0_ms, 200);
        EXPECT_EQ(sg.t1_ms, 260);
        EXPECT_EQ(sg.first_word, 2);
        EXPECT_EQ(sg.n_words, 0);
        EXPECT_EQ(sg.first_token, 2);
        EXPECT_EQ(sg.n_tokens, 0);
        EXPECT_STREQ(sg.text, "again");
        const orvel_word& w = *word.rec();
        EXPECT_EQ(w.t0_ms, 90);
        EXPECT_EQ(w.t1_ms, 150);
        EXPECT_EQ(w.reserved, 0);
        EXPECT_EQ(w.first_token, 2);
        EXPECT_EQ(w.n_tokens, 0);
        EXPECT_EQ(w._pad0, 0);
        EXPECT_STREQ(w.text, "there");
        const orvel_token& t = *tok.rec();
        EXPECT_EQ(t.id, 12);
        EXPECT_FLOAT_EQ(t.confidence, 0.75f);
        EXPECT_EQ(t.t0_ms, 40);
        EXPECT_EQ(t.t1_ms, 80);
        EXPECT_STREQ(t.text, "llo");
        EXPECT_EQ(t.text, r.s().tokens[1].text.c_str()) << "points into the session's result";
    }
    {
        SCOPED_TRACE("word 0 passes its reserved field through");
        orvel_word w;
        orvel_word_init(&w);
        ASSERT_EQ(orvel_get_word(s, 0, &w), ORVEL_STATUS_OK);
        EXPECT_EQ(w.reserved, 9);
    }
    orvel_segment seg;
    orvel_segment_init(&seg);
    EXPECT_EQ(orvel_get_segment(s, 0, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(orvel_get_segment(nullptr, 0, &seg), ORVEL_STATUS_OK);
    EXPECT_EQ(seg.text, nullptr);
}

// has_result decides what these getters show, not the vectors or the text themselves. The loop
// applies the same expectations to a null session, so both cases must read alike.
TEST(ResultGetters, NoResultReadsEmpty) {
    Rig r;
    fill_two_items(r.s());
    r.s().has_result = false; // entries left behind do not count
    for (const orvel_session* s : {static_cast<const orvel_session*>(r.session), static_cast<const orvel_session*>(nullptr)}) {
        EXPECT_STREQ(orvel_full_text(s), "");
        EXPECT_STREQ(orvel_detected_language(s), "");
        EXPECT_EQ(orvel_returned_timestamp_kind(s), 0);
        EXPECT_EQ(orvel_n_segments(s), 0);
        EXPECT_EQ(orvel_n_words(s), 0);
        EXPECT_EQ(orvel_n_tokens(s), 0);
        Guarded<orvel_segment> g(48);
        EXPECT_EQ(orvel_get_segment(s, 0, g.rec()), ORVEL_STATUS_OK);
        for (size_t i = 8; i < 48; ++i) ASSERT_EQ(g.bytes[i], 0);
        EXPECT_EQ(orvel_batch_n_results(s), 0);
        EXPECT_EQ(orvel_batch_status(s, 0), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_STREQ(orvel_batch_full_text(s, 0), "");
    }
    // Turning the flag back on brings the old values into view again, so the getters hid them
    // without erasing anything.
    r.s().has_result = true;
    EXPECT_STREQ(orvel_full_text(r.session), "hello there again");
    EXPECT_STREQ(orvel_detected_language(r.session), "en");
    EXPECT_EQ(orvel_returned_timestamp_kind(r.session), ORVEL_TIMESTAMPS_WORD);
    EXPECT_EQ(orvel_n_segments(r.session), 2);
    EXPECT_EQ(orvel_n_words(r.session), 2);
    EXPECT_EQ(orvel_n_tokens(r.session), 2);
}

TEST(BatchGetters, SingleRunReadsAsBatchOfOne) {
    Rig r;
    std::vector<float> audio(50, 0.0f);
    ASSERT_EQ(orvel_run(r.session, audio.data(), 50, nullptr), ORVEL_STATUS_OK);
    const orvel_session* s = r.session;
    EXPECT_EQ(orvel_batch_n_results(s), 1);
    EXPECT_EQ(orvel_batch_status(s, 0), ORVEL_STATUS_OK);
    EXPECT_EQ(orvel_batch_full_text(s, 0), orvel_full_text(s)) << "the same string, not a copy";
    EXPECT_STREQ(orvel_batch_detected_language(s, 0), "en");
    EXPECT_EQ(orvel_batch_returned_timestamp_kind(s, 0), ORVEL_TIMESTAMPS_TOKEN);
    EXPECT_EQ(orvel_batch_n_tokens(s, 0), 1);
    orvel_token t;
    orvel_token_init(&t);
    ASSERT_EQ(orvel_batch_get_token(s, 0, 0, &t), ORVEL_STATUS_OK);
    EXPECT_EQ(t.id, 50);
    // With one entry, 1 is just past the end and -1 just before the start. The status call rejects
    // both, while the text, count and item calls fall back to empty values.
    for (int32_t b : {1, -1}) {
        SCOPED_TRACE("index " + std::to_string(b));
        EXPECT_EQ(orvel_batch_status(s, b), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_STREQ(orvel_batch_full_text(s, b), "");
        EXPECT_EQ(orvel_batch_n_segments(s, b), 0);
        orvel_segment seg;
        orvel_segment_init(&seg);
        seg.text = "stale";
        EXPECT_EQ(orvel_batch_get_segment(s, b, 0, &seg), ORVEL_STATUS_OK);
        EXPECT_EQ(seg.text, nullptr);
    }
    orvel_timings tm;
    orvel_timings_init(&tm);
    // Timings differ from the item getters: a bad entry index is an error here, not an OK with
    // zeros.
    EXPECT_EQ(orvel_batch_get_timings(s, 1, &tm), ORVEL_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(orvel_batch_get_timings(s, 0, &tm), ORVEL_STATUS_OK);
    EXPECT_FLOAT_EQ(tm.mel_ms, 0.05f);
}

TEST(BatchGetters, EntriesAndTheirTimings) {
    Rig r;
    r.model.load_us = 2500;
    orvel_session& s = r.s();
    fill_two_items(s);
    // Differs from the 1000 put into entry 0 below, so a getter that read the session instead of
    // the entry would report 0.999 ms, not 1.
    s.mel_us = 999;
    s.batch_results.push_back(s.capture_result(ORVEL_STATUS_OK));
    s.batch_results[0].mel_us = 1000;
    s.batch_results[0].encode_us = 1500;
    s.batch_results[0].decode_us = 123456;
    // has_result keeps its default here. The text and three tokens are present but must stay
    // hidden, so a caller sees the status and, as checked further down, the timings.
    orvel_session::ResultSet failed;
    failed.status = ORVEL_STATUS_GGUF_LOAD_ERROR;
    failed.text = "never shown";
    failed.tokens.resize(3);
    failed.mel_us = 7000;
    s.batch_results.push_back(failed);

    EXPECT_EQ(orvel_batch_n_results(&s), 2);
    EXPECT_EQ(orvel_batch_status(&s, 1), ORVEL_STATUS_GGUF_LOAD_ERROR);
    EXPECT_STREQ(orvel_batch_full_text(&s, 1), "") << "an entry without a result shows nothing but its status";
    EXPECT_EQ(orvel_batch_n_tokens(&s, 1), 0);
    // The record is reused: it first holds "there", so the null text after the second call shows
    // that a bad item index clears it. A bad entry index also gives OK and an empty word.
    orvel_word w;
    orvel_word_init(&w);
    EXPECT_EQ(orvel_batch_get_word(&s, 0, 1, &w), ORVEL_STATUS_OK);
    EXPECT_STREQ(w.text, "there");
    EXPECT_EQ(orvel_batch_get_word(&s, 0, -1, &w), ORVEL_STATUS_OK);
    EXPECT_EQ(w.text, nullptr);
    EXPECT_EQ(orvel_batch_get_word(&s, 2, 0, &w), ORVEL_STATUS_OK);
    EXPECT_EQ(w.text, nullptr);

    // Load time comes from the model, so both entries report 2500 µs as 2.5 ms. The other three
    // come from the entry, as in 123456 µs giving 123.456. Rejected rows expect the zeros that
    // were there before the call.
    const struct {
        int32_t b;
        uint64_t size;
        orvel_status want;
        float load, mel, encode, decode;
    } cases[] = {
        {0, 24, ORVEL_STATUS_OK, 2.5f, 1.0f, 1.5f, 123.456f},
        {1, 24, ORVEL_STATUS_OK, 2.5f, 7.0f, 0.0f, 0.0f}, // has_result is not consulted
        {0, 23, ORVEL_STATUS_BAD_STRUCT_SIZE, 0, 0, 0, 0},
        {2, 24, ORVEL_STATUS_INVALID_ARGUMENT, 0, 0, 0, 0},
        {-1, 24, ORVEL_STATUS_INVALID_ARGUMENT, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("entry " + std::to_string(c.b) + " size " + std::to_string(c.size));
        orvel_timings t;
        orvel_timings_init(&t);
        // Overrides the size set by init to probe the limit: 24 bytes, eight for struct_size plus
        // four floats, pass and 23 fail.
        t.struct_size = c.size;
        EXPECT_EQ(orvel_batch_get_timings(&s, c.b, &t), c.want);
        EXPECT_FLOAT_EQ(t.load_ms, c.load);
        EXPECT_FLOAT_EQ(t.mel_ms, c.mel);
        EXPECT_FLOAT_EQ(t.encode_ms, c.encode);
        EXPECT_FLOAT_EQ(t.decode_ms, c.decode);
    }
    EXPECT_EQ(orvel_batch_get_timings(&s, 0, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
    orvel_timings t;
    orvel_timings_init(&t);
    EXPECT_EQ(orvel_batch_get_timings(nullptr, 0, &t), ORVEL_STATUS_INVALID_ARGUMENT);

    // With no batch list, entry 0 is the session's own times, result or not.
    s.batch_results.clear();
    s.has_result = false;
    ASSERT_EQ(orvel_batch_get_timings(&s, 0, &t), ORVEL_STATUS_OK);
    EXPECT_FLOAT_EQ(t.mel_ms, 0.999f);
}

TEST(Timings, GetPrintReset) {
    Rig r;
    orvel_session& s = r.s();
    r.model.load_us = 1234567;
    s.mel_us = 5;
    s.encode_us = 2000;
    s.decode_us = 9486494471; // converted to float before the division: not 9486494
    orvel_timings t;
    orvel_timings_init(&t);
    ASSERT_EQ(orvel_get_timings(&s, &t), ORVEL_STATUS_OK);
    EXPECT_FLOAT_EQ(t.load_ms, 1234.567f);
    EXPECT_FLOAT_EQ(t.mel_ms, 0.005f);
    EXPECT_FLOAT_EQ(t.encode_ms, 2.0f);
    // Near 9.5e9 a float steps by 1024, so 9486494471 becomes 9486494720; divided by 1000 that is
    // 9486494.72, which rounds to 9486495 because floats of this size step by 1. Dividing first
    // would give 9486494.471 and so 9486494. EXPECT_EQ is needed because EXPECT_FLOAT_EQ allows 4
    // ULPs and would accept both.
    EXPECT_EQ(t.decode_ms, 9486495.0f);
    t.struct_size = 23;
    EXPECT_EQ(orvel_get_timings(&s, &t), ORVEL_STATUS_BAD_STRUCT_SIZE);
    t.struct_size = 24;
    EXPECT_EQ(orvel_get_timings(nullptr, &t), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(orvel_get_timings(&s, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);

    {
        LogCapture log;
        // The line prints two decimals, so 6 µs, or 0.006 ms, shows as 0.01. encode_us still holds
        // 2000 from above.
        s.mel_us = 6;
        s.decode_us = 750;
        orvel_print_timings(&s);
        orvel_print_timings(nullptr);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].first, ORVEL_LOG_LEVEL_INFO);
        EXPECT_EQ(log.messages()[0].second,
                  "timings: load=1234.57 ms  mel=0.01 ms  encode=2.00 ms  decode=0.75 ms");
    }

    orvel_reset_timings(&s);
    orvel_reset_timings(nullptr);
    EXPECT_EQ(s.mel_us + s.encode_us + s.decode_us, 0);
    // Load time sits on the model and not among the session's counters, so it is cleared by hand
    // before a line of zeros can be expected.
    r.model.load_us = 0;
    {
        LogCapture log;
        orvel_print_timings(&s);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].second, "timings: load=0.00 ms  mel=0.00 ms  encode=0.00 ms  decode=0.00 ms");
    }
    s.model = nullptr;
    // A nonzero leftover, so the zero read below must have been written by the getter for a
    // session without a model.
    t.load_ms = 9.0f;
    ASSERT_EQ(orvel_get_timings(&s, &t), ORVEL_STATUS_OK);
    EXPECT_EQ(t.load_ms, 0.0f);
}

// A limited model's context is max_ctx, lowered by a smaller nonzero session n_ctx. Audio is
// (context - prompt - gen) * ms_per_token: (448 - 4 - 224) * 20 = 4400, or (100 - 4 - 24) * 20 =
// 1440 with a session context of 100. The cache is elements per position * context * bytes per
// element, 4 for F32 and 2 for F16 or precision 0. Fixed audio, no limit or no context reports
// caps.max_audio_ms instead, and the last two also give a zero context and cache.
TEST(SessionLimits, Table) {
    // Both products can exceed 64 bits: 10 * 1e300 ms, and 2^40 * 2^30 * 2 = 2^71 bytes. They must
    // stop at this value and not wrap.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const struct {
        const char* what;
        bool limited, fixed;
        int32_t max_ctx, prompt, gen;
        double ms_per_token;
        int64_t kv_per_pos;
        int32_t session_ctx, precision;
        int32_t want_ctx;
        int64_t want_audio, want_kv;
    } cases[] = {
        {"not limited", false, false, 448, 4, 224, 20.0, 10, 0, 0, 0, 30000, 0},
        {"448 context, reserves 4 and 224", true, false, 448, 4, 224, 20.0, 1024, 0, 0, 448, 4400, 1024 * 448 * 2},
        {"session context below the cap", true, false, 448, 4, 24, 20.0, 1024, 100, 0, 100, 1440, 1024 * 100 * 2},
        {"session context above the cap", true, false, 448, 4, 224, 20.0, 1024, 1000, 0, 448, 4400, 1024 * 448 * 2},
        {"F32 cache", true, false, 448, 4, 224, 20.0, 1024, 0, ORVEL_PRECISION_F32, 448, 4400, 1024 * 448 * 4},
        {"F16 cache", true, false, 448, 4, 224, 20.0, 1024, 0, ORVEL_PRECISION_F16, 448, 4400, 1024 * 448 * 2},
        {"reserves eat the context", true, false, 448, 224, 224, 20.0, 1, 0, 0, 448, 0, 896},
        {"fractional ms truncated", true, false, 10, 0, 0, 2.99, 0, 0, 0, 10, 29, 0},
        {"no ms per token", true, false, 448, 4, 224, 0.0, 1, 0, 0, 448, 0, 896},
        {"fixed longest audio", true, true, 448, 4, 224, 20.0, 1, 0, 0, 448, 30000, 896},
        {"limited without a context", true, false, 0, 4, 224, 20.0, 10, 0, 0, 0, 30000, 0},
        {"huge ms per token saturates", true, false, 10, 0, 0, 1e300, 0, 0, 0, 10, kMax, 0},
        {"huge cache saturates", true, false, 1 << 30, 0, 0, 0.0, int64_t(1) << 40, 0, 0, 1 << 30, 0, kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.model.caps.max_audio_ms = 30000;
        r.model.limits.ctx_limited = c.limited;
        r.model.limits.fixed_max_audio = c.fixed;
        r.model.limits.max_ctx = c.max_ctx;
        r.model.limits.prompt_reserve = c.prompt;
        r.model.limits.gen_reserve = c.gen;
        r.model.limits.ms_per_token = c.ms_per_token;
        r.model.limits.kv_elems_per_pos = c.kv_per_pos;
        r.s().n_ctx = c.session_ctx;
        r.s().precision = c.precision;
        // Claims 40 bytes for a 32-byte record, so bytes 32 to 39 belong to the caller and must
        // keep their sentinels.
        Guarded<orvel_session_limits> g(40);
        ASSERT_EQ(orvel_session_get_limits(r.session, g.rec()), ORVEL_STATUS_OK);
        EXPECT_EQ(g.rec()->n_ctx, c.want_ctx);
        EXPECT_EQ(g.rec()->reserved, 0);
        EXPECT_EQ(g.rec()->max_audio_ms, c.want_audio);
        EXPECT_EQ(g.rec()->kv_bytes, c.want_kv);
        EXPECT_TRUE(g.untouched_from(32));
        EXPECT_EQ(g.struct_size(), 40u);
    }
    Rig r;
    Guarded<orvel_session_limits> g(31);
    EXPECT_EQ(orvel_session_get_limits(r.session, g.rec()), ORVEL_STATUS_BAD_STRUCT_SIZE);
    EXPECT_TRUE(g.untouched_from(8));
    EXPECT_EQ(orvel_session_get_limits(nullptr, g.rec()), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(orvel_session_get_limits(r.session, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
    // A session without a model still succeeds and reports zeros, whereas the null session above
    // is an argument error.
    r.s().model = nullptr;
    orvel_session_limits lim;
    orvel_session_limits_init(&lim);
    ASSERT_EQ(orvel_session_get_limits(r.session, &lim), ORVEL_STATUS_OK);
    EXPECT_EQ(lim.n_ctx, 0);
    EXPECT_EQ(lim.max_audio_ms, 0);
}

} // namespace
