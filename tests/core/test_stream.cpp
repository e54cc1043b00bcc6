/*
 * Drives the streaming calls of the C API (begin, feed, finalize, reset and the getters) on a
 * scripted session and checks what callers can observe: status, state, revision, update record and
 * published text. A test builds a StreamRig, shapes the parameters of begin, may replace the
 * session's on_validate, on_begin, on_feed or on_finalize hook, then makes public calls and
 * compares getters and session fields with expected values. Hooks are looked up at call time, so a
 * test can run a few default feeds first and swap the hook afterwards. Where cases come from a
 * table, each gets a new rig; the state machine test instead runs its steps in order on one
 * session.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "scripted_stream.h"

namespace {

using orvel::test::kAgreeingStreamArch;
using orvel::test::kBufferedExtKind;
using orvel::test::kCountingStreamArch;
using orvel::test::set_words;
using orvel::test::StreamRig;
using orvel::test::StreamSession;

// One feed of these 160 samples counts as 10 ms in the expectations below, so three feeds must
// report 30.
const std::vector<float> kAudio(160, 0.0f);

// Leaving out u passes a null update record, which the API accepts; the sample count is narrowed
// because the C call takes an int32_t.
orvel_status feed(orvel_session* s, orvel_stream_update* u = nullptr) {
    return orvel_stream_feed(s, kAudio.data(), static_cast<int32_t>(kAudio.size()), u);
}

// The init call matters: the library judges a record by the size stored in it, so an uninitialised
// one could be refused or written at the wrong length.
orvel_stream_update fresh_update() {
    orvel_stream_update u;
    orvel_stream_update_init(&u);
    return u;
}

// Owned copies of the texts, so a snapshot taken before a feed can still be compared after later
// calls have changed the session.
struct Texts {
    std::string text, committed, tentative;
    size_t stable_len;
};

// Reads the three texts and checks on the way that each reported length equals the string's byte
// count without its terminator. The checks are EXPECT rather than ASSERT because a fatal gtest
// assertion can only be used in a function returning void.
Texts texts(const orvel_session* s) {
    orvel_stream_text t;
    orvel_stream_text_init(&t);
    EXPECT_EQ(orvel_stream_get_text(s, &t), ORVEL_STATUS_OK);
    EXPECT_EQ(std::strlen(t.text), t.text_len);
    EXPECT_EQ(std::strlen(t.committed), t.committed_len);
    EXPECT_EQ(std::strlen(t.tentative), t.tentative_len);
    return {t.text, t.committed, t.tentative, t.stable_len};
}

// One stream begin as a test shapes it.
struct Begin {
    orvel_run_params run;
    orvel_stream_params stream;
    // Initialised but not attached: a case must point stream.ext at it. Being a member, it lives
    // as long as the parameters that refer to it.
    orvel_parakeet_buffered_stream_ext ext;
    // These flags make call() pass null in place of the record, whatever the record holds.
    bool null_run = false;
    bool null_stream = false;
    Begin() {
        orvel_run_params_init(&run);
        orvel_stream_params_init(&stream);
        orvel_parakeet_buffered_stream_ext_init(&ext);
    }
    orvel_status call(orvel_session* s) {
        return orvel_stream_begin(s, null_run ? nullptr : &run, null_stream ? nullptr : &stream);
    }
};

// The mutator is a plain function pointer, so the lambdas in the table can't capture anything;
// they reach the rig and the parameters through their arguments only.
struct BeginCase {
    const char* what;
    void (*mutate)(StreamRig&, Begin&);
    orvel_status want;
    bool reaches_family; // stream_begin of the family was called
};

// Each entry starts from valid defaults and disturbs them, so the expected status can be put down
// to that change. For refusals, the last field tells whether the library stopped before calling
// the family's begin or the family itself failed.
const BeginCase kBeginCases[] = {
    {"defaults", [](StreamRig&, Begin&) {}, ORVEL_STATUS_OK, true},
    {"null records", [](StreamRig&, Begin& b) { b.null_run = b.null_stream = true; }, ORVEL_STATUS_OK, true},
    {"run params below their oldest layout", [](StreamRig&, Begin& b) { b.run.struct_size = 55; },
     ORVEL_STATUS_BAD_STRUCT_SIZE, false},
    {"stream params below 16", [](StreamRig&, Begin& b) { b.stream.struct_size = 15; }, ORVEL_STATUS_BAD_STRUCT_SIZE,
     false},
    {"stream params of 16 bytes ignore the mode position",
     [](StreamRig&, Begin& b) {
         // A size of 16 ends just before mode. Both values would be refused if they were read, so
         // success shows that they were not.
         b.stream.struct_size = 16;
         b.stream.mode = 77;
         b.stream.stable_after = 99;
     },
     ORVEL_STATUS_OK, true},
    {"stream params of 20 bytes ignore the stable_after position",
     [](StreamRig&, Begin& b) {
         // A size of 20 takes in mode, which keeps its valid default, but ends before
         // stable_after, so the 99 must go unnoticed.
         b.stream.struct_size = 20;
         b.stream.stable_after = 99;
     },
     ORVEL_STATUS_OK, true},
    {"mode 3", [](StreamRig&, Begin& b) { b.stream.mode = 3; }, ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"negative mode", [](StreamRig&, Begin& b) { b.stream.mode = -1; }, ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"stable_after 32", [](StreamRig&, Begin& b) { b.stream.stable_after = 32; }, ORVEL_STATUS_OK, true},
    {"stable_after 33", [](StreamRig&, Begin& b) { b.stream.stable_after = 33; }, ORVEL_STATUS_INVALID_ARGUMENT,
     false},
    {"already streaming", [](StreamRig& r, Begin&) { r.s().stream_state = ORVEL_STREAM_STREAMING; },
     ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"finalized stream begins again", [](StreamRig& r, Begin&) { r.s().stream_state = ORVEL_STREAM_FINALIZED; },
     ORVEL_STATUS_OK, true},
    {"failed stream begins again", [](StreamRig& r, Begin&) { r.s().stream_state = ORVEL_STREAM_ERROR; },
     ORVEL_STATUS_OK, true},
    {"model does not stream", [](StreamRig& r, Begin&) { r.model.caps.streaming = false; },
     ORVEL_STATUS_NOT_IMPLEMENTED, false},
    {"no model", [](StreamRig& r, Begin&) { r.s().model = nullptr; }, ORVEL_STATUS_NOT_IMPLEMENTED, false},
    {"language not offered",
     [](StreamRig& r, Begin& b) {
         // The offered set has to be narrowed first, so that "de" is known to lie outside it.
         r.model.set_languages({"en"});
         b.run.language = "de";
     },
     ORVEL_STATUS_UNSUPPORTED_LANGUAGE, false},
    {"translation after the language checks",
     [](StreamRig& r, Begin& b) {
         // Both the language and the task are unacceptable here. The language status is expected,
         // which fixes the order of the two checks.
         r.model.set_languages({"en"});
         b.run.task = ORVEL_TASK_TRANSLATION;
         b.run.language = "de";
     },
     ORVEL_STATUS_UNSUPPORTED_LANGUAGE, false},
    {"translation", [](StreamRig&, Begin& b) { b.run.task = ORVEL_TASK_TRANSLATION; }, ORVEL_STATUS_UNSUPPORTED_TASK,
     false},
    {"timestamp kind out of range", [](StreamRig&, Begin& b) { b.run.timestamp_kind = 5; },
     ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"accepted extension", [](StreamRig&, Begin& b) { b.stream.ext = &b.ext; }, ORVEL_STATUS_OK, true},
    {"extension shorter than its header",
     [](StreamRig&, Begin& b) {
         // The extension header takes 16 bytes, with the kind at offset 8 (see the byte table in
         // the last test), so a size of 12 can't hold a whole one.
         b.ext.struct_size = 12;
         b.stream.ext = &b.ext;
     },
     ORVEL_STATUS_BAD_STRUCT_SIZE, false},
    {"extension of a kind the family refuses",
     [](StreamRig&, Begin& b) {
         // The size stays valid and only the kind differs from what init wrote, so the refusal
         // must come from the kind.
         b.ext.kind = ORVEL_EXT_KIND('P', 'K', 'S', 'T');
         b.stream.ext = &b.ext;
     },
     ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"extension on a family that takes none",
     [](StreamRig& r, Begin& b) {
         // The extension itself is the one accepted above; only the family changes, so the same
         // record must now be refused.
         r.model.arch = &kAgreeingStreamArch;
         b.stream.ext = &b.ext;
     },
     ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"family validation refuses",
     [](StreamRig& r, Begin&) {
         // Validation comes before the family's begin and before anything is cleared: this case
         // expects begin_calls to be 0 and the old result to survive.
         r.s().on_validate = [](StreamSession&, const orvel_run_params*, const orvel_stream_params*) {
             return ORVEL_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY;
         };
     },
     ORVEL_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY, false},
    {"family begin fails",
     [](StreamRig& r, Begin&) {
         // Unlike a validation refusal, a failure at this point comes after the stream was
         // entered, so the session must end in the error state.
         r.s().on_begin = [](StreamSession&, const orvel_run_params*, const orvel_stream_params*) {
             return ORVEL_STATUS_BACKEND_ERROR;
         };
     },
     ORVEL_STATUS_BACKEND_ERROR, true},
    {"family begin throws",
     [](StreamRig& r, Begin&) {
         // The return type is spelled out because a lambda that only throws would be deduced as
         // returning void, which doesn't fit the hook. The exception must reach the caller as a
         // status, not cross the C interface.
         r.s().on_begin = [](StreamSession&, const orvel_run_params*, const orvel_stream_params*) -> orvel_status {
             throw std::bad_alloc();
         };
     },
     ORVEL_STATUS_OUT_OF_MEMORY, true},
};

// Runs each case on a session that already holds a result, and sorts the outcome into three:
// begun, failed inside the family, or refused beforehand with the session left as it was.
TEST(Stream, BeginChecks) {
    orvel_log_set(nullptr, nullptr);
    for (const BeginCase& c : kBeginCases) {
        SCOPED_TRACE(c.what);
        StreamRig r;
        r.s().text = "old result";
        r.s().has_result = true;
        Begin b;
        c.mutate(r, b);
        // Taken after the mutator, since some cases set the stream state themselves; a refused
        // begin must keep that value, not the rig's initial one.
        const int32_t state_before = r.s().stream_state;
        EXPECT_EQ(b.call(r.session), c.want);
        EXPECT_EQ(r.s().begin_calls, c.reaches_family ? 1 : 0);
        if (c.want == ORVEL_STATUS_OK) {
            EXPECT_EQ(orvel_stream_get_state(r.session), ORVEL_STREAM_STREAMING);
            // The state must already be streaming while the family's begin runs, not only once the
            // call has returned.
            EXPECT_EQ(r.s().seen_state_at_begin, ORVEL_STREAM_STREAMING);
            EXPECT_FALSE(r.s().has_result);
        } else if (c.reaches_family) {
            // The family was entered, so the stream counts as failed and its status stays readable
            // through the getter.
            EXPECT_EQ(orvel_stream_get_state(r.session), ORVEL_STREAM_ERROR);
            EXPECT_EQ(orvel_stream_last_status(r.session), c.want);
        } else {
            EXPECT_EQ(r.s().stream_state, state_before);
            EXPECT_EQ(r.s().text, "old result"); // nothing was cleared
        }
    }
    // Stands outside the table because a null session leaves no rig fields to compare.
    EXPECT_EQ(orvel_stream_begin(nullptr, nullptr, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
}

TEST(Stream, BeginReadsModeAndStableAfterWithinTheCallersRecord) {
    struct Case {
        uint64_t size;
        int32_t mode, stable_after;
        int32_t want_mode, want_stable;
    };
    // Values past the stated size must be replaced by 0. With size 16, mode 9 would be invalid if
    // read, yet 0 and 0 are stored; with size 20, mode 1 is taken and stable_after 9 is dropped;
    // with size 24, both are taken.
    const Case cases[] = {{16, 9, 9, 0, 0}, {20, 1, 9, 1, 0}, {24, 1, 5, 1, 5}, {24, 2, 0, 2, 0}};
    for (const Case& c : cases) {
        StreamRig r;
        Begin b;
        b.stream.struct_size = c.size;
        b.stream.mode = c.mode;
        b.stream.stable_after = c.stable_after;
        ASSERT_EQ(b.call(r.session), ORVEL_STATUS_OK) << c.size;
        EXPECT_EQ(r.s().stream_mode, c.want_mode) << c.size;
        EXPECT_EQ(r.s().stream_stable_after, c.want_stable) << c.size;
    }
}

// The parameters must stay usable by the family after begin returns, so strings are copied and
// pointers that the caller owns are not passed on.
TEST(Stream, FamilyGetsAPrivateCopyOfTheRunParameters) {
    StreamRig r;
    r.model.set_languages({"en", "de"});
    char language[] = "de";
    Begin b;
    b.run.language = language;
    b.run.keep_special_tokens = true;
    // Any non-null address serves here, because the family must see a null ext whatever the caller
    // supplied.
    int dummy_ext = 0;
    b.run.ext = &dummy_ext;
    ASSERT_EQ(b.call(r.session), ORVEL_STATUS_OK);
    const orvel_run_params& seen = r.s().seen_params;
    EXPECT_EQ(seen.struct_size, sizeof(orvel_run_params));
    EXPECT_TRUE(seen.keep_special_tokens);
    EXPECT_EQ(seen.ext, nullptr);
    EXPECT_EQ(seen.target_language, nullptr);
    ASSERT_NE(seen.language, nullptr);
    // Compares addresses, not text: the family's string must not be the caller's buffer.
    EXPECT_NE(seen.language, language);
    language[0] = 'x'; // the caller's buffer may change after begin
    EXPECT_STREQ(seen.language, "de");
    EXPECT_EQ(r.s().stream_language, "de");
    EXPECT_EQ(r.s().stream_target_language, "");
}

// The size the family sees is the smaller of the caller's size and the library's own 64 bytes, so
// 56 stays 56 and 4096 becomes 64.
TEST(Stream, RunParameterCopyNeverClaimsMoreThanTheLibrarysLayout) {
    struct Case {
        uint64_t caller_size;
        uint64_t seen_size;
        int32_t seen_n_draft;
    };
    // 56: the oldest layout, so n_draft keeps its default; 4096: a newer
    // caller's record, of which the family must see only what the library knows.
    const Case cases[] = {{56, 56, -1}, {64, 64, 7}, {4096, 64, 7}};
    for (const Case& c : cases) {
        StreamRig r;
        // The tail provides real memory behind the record, so a claimed size of 4096 stays inside
        // this object.
        struct Big {
            orvel_run_params p;
            unsigned char tail[4096];
        } big;
        orvel_run_params_init(&big.p);
        std::memset(big.tail, 0xAB, sizeof big.tail);
        // Must follow init, which writes the size itself.
        big.p.struct_size = c.caller_size;
        // Set for each size, though only visible where the record reaches it: 64 and 4096 give 7,
        // while 56 ends before the field and leaves -1.
        big.p.n_draft = 7;
        orvel_stream_params sp;
        orvel_stream_params_init(&sp);
        ASSERT_EQ(orvel_stream_begin(r.session, &big.p, &sp), ORVEL_STATUS_OK);
        EXPECT_EQ(r.s().seen_params.struct_size, c.seen_size);
        EXPECT_EQ(r.s().seen_params.n_draft, c.seen_n_draft);
    }
}

// Feed and finalize with update records of several sizes: what is refused,
// what is zeroed and which change flags are written.
TEST(Stream, UpdateRecordIsWrittenBySize) {
    struct Case {
        uint64_t size;
        orvel_status want;
    };
    // 40 is the smallest accepted size. The two change flags sit at bytes 40 and 41, so size 41
    // covers only the first of them, and 48 covers the full record.
    const Case cases[] = {{32, ORVEL_STATUS_BAD_STRUCT_SIZE}, {39, ORVEL_STATUS_BAD_STRUCT_SIZE},
                          {40, ORVEL_STATUS_OK},
                          {41, ORVEL_STATUS_OK},
                          {48, ORVEL_STATUS_OK},
                          {64, ORVEL_STATUS_OK}};
    for (const Case& c : cases) {
        for (const bool finalize : {false, true}) {
            SCOPED_TRACE(std::to_string(c.size) + (finalize ? " finalize" : " feed"));
            StreamRig r;
            ASSERT_EQ(orvel_stream_begin(r.session, nullptr, nullptr), ORVEL_STATUS_OK);
            // Leaves "w1" tentative, so that finalize has something to commit and its change flags
            // can be expected to be true.
            ASSERT_EQ(feed(r.session), ORVEL_STATUS_OK);
            // A family that writes nothing: only the core fills the record.
            r.s().on_feed = [](StreamSession&, const float*, int, orvel_stream_update*) { return ORVEL_STATUS_OK; };
            r.s().on_finalize = [](StreamSession&, orvel_stream_update*) { return ORVEL_STATUS_OK; };
            // Larger than the record and aligned for it. The 0xAB fill makes a stray write
            // visible, and also shows whether accepted fields were really zeroed.
            alignas(8) unsigned char buf[64];
            std::memset(buf, 0xAB, sizeof buf);
            // Puts the size into the record's first eight bytes; it must come after the fill,
            // which would overwrite it.
            std::memcpy(buf, &c.size, sizeof c.size);
            auto* u = reinterpret_cast<orvel_stream_update*>(buf);
            const int32_t rev = orvel_stream_revision(r.session);
            EXPECT_EQ(finalize ? orvel_stream_finalize(r.session, u) : feed(r.session, u), c.want);
            if (c.want != ORVEL_STATUS_OK) {
                // Starts at 8 because the size field was set by the test; a refused record must be
                // untouched from there on.
                for (size_t i = 8; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xAB) << "byte " << i;
                EXPECT_EQ(orvel_stream_revision(r.session), rev);
                // A bad record is the caller's mistake and must not fail the stream, which can
                // still be fed.
                EXPECT_EQ(orvel_stream_get_state(r.session), ORVEL_STREAM_STREAMING);
                continue;
            }
            // The library may write up to the caller's size but not past its own 48 bytes: size 41
            // allows bytes 0 to 40, and size 64 leaves 48 to 63 alone.
            const size_t written = c.size < 48 ? c.size : 48;
            for (size_t i = written; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xAB) << "byte " << i;
            EXPECT_EQ(u->final, finalize);
            // The feed changes nothing observable; finalize commits the tentative word.
            EXPECT_EQ(u->changed, finalize);
            EXPECT_EQ(u->revision, orvel_stream_revision(r.session));
            // No hook wrote this field, so 0 proves that the library cleared the 0xAB bytes.
            EXPECT_EQ(u->audio_ms, 0);
            // Reading the flag is meaningful only when the stated size includes its byte;
            // otherwise the fill is still there.
            if (c.size > 40) {
                EXPECT_EQ(u->committed_changed, finalize);
            }
            if (c.size > 41) {
                EXPECT_EQ(u->tentative_changed, finalize);
            }
        }
    }
}

// Covers the null record on successful feeds and on a failing finalize, as each path would
// otherwise fill in fields. The revision must still count both feeds.
TEST(Stream, NullUpdateRecordsAreNeverWritten) {
    StreamRig r;
    ASSERT_EQ(orvel_stream_begin(r.session, nullptr, nullptr), ORVEL_STATUS_OK);
    ASSERT_EQ(feed(r.session), ORVEL_STATUS_OK);
    ASSERT_EQ(feed(r.session), ORVEL_STATUS_OK);
    EXPECT_EQ(orvel_stream_revision(r.session), 2);
    r.s().on_finalize = [](StreamSession&, orvel_stream_update*) { return ORVEL_STATUS_ABORTED; };
    EXPECT_EQ(orvel_stream_finalize(r.session, nullptr), ORVEL_STATUS_ABORTED);
    EXPECT_EQ(orvel_stream_get_state(r.session), ORVEL_STREAM_ERROR);
}

// What one feed does to the revision and the update's flag, for each way a
// family may report it.
struct RevisionCase {
    const char* what;
    // Plain function pointers again; the test wraps them in a hook that guarantees a non-null
    // record, so entries may write to u without checking.
    orvel_status (*family)(StreamSession&, const float*, int, orvel_stream_update*);
    int32_t revision_rise;
    bool changed;
    int32_t rise_without_update; // the family's own flag needs a record to travel in
};

// Each entry runs after one default feed, so it starts from "w1" as tentative text, nothing
// committed and revision 1.
const RevisionCase kRevisionCases[] = {
    {"nothing changes", [](StreamSession&, const float*, int, orvel_stream_update*) { return ORVEL_STATUS_OK; }, 0,
     false, 0},
    {"only the tentative text changes",
     [](StreamSession& s, const float*, int, orvel_stream_update*) {
         set_words(s, {"w1", "other"});
         return ORVEL_STATUS_OK;
     },
     1, true, 1},
    {"the family raised the revision and changed the text",
     [](StreamSession& s, const float*, int, orvel_stream_update* u) {
         set_words(s, {"w1", "w2"});
         s.n_committed_tokens = 2;
         // The family raises the revision, sets the flag and changes the text in one call. These
         // are three signs of one change, so the total rise must still be 1.
         ++s.stream_revision;
         u->changed = true;
         return ORVEL_STATUS_OK;
     },
     1, true, 1},
    {"the family says changed without a visible change",
     [](StreamSession&, const float*, int, orvel_stream_update* u) {
         // The flag is the only sign of change here, so with no caller's record it is lost and the
         // revision stays at 1.
         u->changed = true;
         return ORVEL_STATUS_OK;
     },
     1, true, 0},
    {"the family raised the revision without a visible change",
     [](StreamSession& s, const float*, int, orvel_stream_update*) {
         // The family's own increment counts as the rise: the library must report the change but
         // not add a second one.
         ++s.stream_revision;
         return ORVEL_STATUS_OK;
     },
     1, true, 1},
    {"a result that disappears",
     [](StreamSession& s, const float*, int, orvel_stream_update*) {
         s.has_result = false;
         return ORVEL_STATUS_OK;
     },
     1, true, 1},
};

TEST(Stream, RevisionRisesAtMostOncePerCall) {
    for (const RevisionCase& c : kRevisionCases) {
        for (const bool with_update : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (with_update ? "" : " (no update record)"));
            StreamRig r;
            ASSERT_EQ(orvel_stream_begin(r.session, nullptr, nullptr), ORVEL_STATUS_OK);
            ASSERT_EQ(feed(r.session), ORVEL_STATUS_OK); // "w1", all tentative
            ASSERT_EQ(orvel_stream_revision(r.session), 1);
            r.s().on_feed = [&](StreamSession& s, const float* x, int n, orvel_stream_update* u) {
                // Stands in for a missing record so that the table's function can write its flag.
                // The scratch record is then dropped, and the library sees nothing of it.
                orvel_stream_update scratch = fresh_update();
                return c.family(s, x, n, u != nullptr ? u : &scratch);
            };
            orvel_stream_update u = fresh_update();
            ASSERT_EQ(feed(r.session, with_update ? &u : nullptr), ORVEL_STATUS_OK);
            const int32_t rise = with_update ? c.revision_rise : c.rise_without_update;
            EXPECT_EQ(orvel_stream_revision(r.session), 1 + rise);
            if (with_update) {
                EXPECT_EQ(u.changed, c.changed);
                EXPECT_EQ(u.revision, 1 + rise);
            }
        }
    }
}

// Walks one session through the states. Each step relies on the state left by the step before it,
// so inserting or moving one changes what the later ones test.
TEST(Stream, StateMachine) {
    StreamRig r;
    orvel_session* s = r.session;
    // Captured by reference in the hook and in the steps, so a step can switch the failure on and
    // a later one can switch it off.
    bool fail_next = false;
    r.s().on_finalize = [&](StreamSession& ss, orvel_stream_update*) {
        if (fail_next) return ORVEL_STATUS_BACKEND_ERROR;
        ss.n_committed_tokens = static_cast<int32_t>(ss.tokens.size());
        return ORVEL_STATUS_OK;
    };
    // These calls capture the session and local variables, hence std::function where the other
    // tables use plain pointers.
    struct Step {
        const char* what;
        std::function<orvel_status()> call;
        orvel_status want;
        int32_t state;
    };
    const float x = 0.0f;
    std::vector<Step> steps = {
        {"feed while idle", [&] { return feed(s); }, ORVEL_STATUS_INVALID_ARGUMENT, ORVEL_STREAM_IDLE},
        {"finalize while idle", [&] { return orvel_stream_finalize(s, nullptr); }, ORVEL_STATUS_INVALID_ARGUMENT,
         ORVEL_STREAM_IDLE},
        {"begin", [&] { return orvel_stream_begin(s, nullptr, nullptr); }, ORVEL_STATUS_OK, ORVEL_STREAM_STREAMING},
        {"begin again", [&] { return orvel_stream_begin(s, nullptr, nullptr); }, ORVEL_STATUS_INVALID_ARGUMENT,
         ORVEL_STREAM_STREAMING},
        {"offline run while streaming", [&] { return orvel_run(s, &x, 1, nullptr); }, ORVEL_STATUS_INVALID_ARGUMENT,
         ORVEL_STREAM_STREAMING},
        {"feed no samples", [&] { return orvel_stream_feed(s, &x, 0, nullptr); }, ORVEL_STATUS_INVALID_ARGUMENT,
         ORVEL_STREAM_STREAMING},
        {"feed null samples", [&] { return orvel_stream_feed(s, nullptr, 4, nullptr); },
         ORVEL_STATUS_INVALID_ARGUMENT, ORVEL_STREAM_STREAMING},
        {"feed", [&] { return feed(s); }, ORVEL_STATUS_OK, ORVEL_STREAM_STREAMING},
        {"finalize", [&] { return orvel_stream_finalize(s, nullptr); }, ORVEL_STATUS_OK, ORVEL_STREAM_FINALIZED},
        {"feed after finalize", [&] { return feed(s); }, ORVEL_STATUS_INVALID_ARGUMENT, ORVEL_STREAM_FINALIZED},
        {"finalize twice", [&] { return orvel_stream_finalize(s, nullptr); }, ORVEL_STATUS_INVALID_ARGUMENT,
         ORVEL_STREAM_FINALIZED},
        {"begin after finalize", [&] { return orvel_stream_begin(s, nullptr, nullptr); }, ORVEL_STATUS_OK,
         ORVEL_STREAM_STREAMING},
        {"failing finalize",
         [&] {
             // The flag stays set through the next step. If that step reached the hook it would
             // return a backend error, so the expected invalid argument shows that a failed stream
             // is refused earlier.
             fail_next = true;
             return orvel_stream_finalize(s, nullptr);
         },
         ORVEL_STATUS_BACKEND_ERROR, ORVEL_STREAM_ERROR},
        {"finalize after failure", [&] { return orvel_stream_finalize(s, nullptr); }, ORVEL_STATUS_INVALID_ARGUMENT,
         ORVEL_STREAM_ERROR},
        {"begin after failure",
         [&] {
             fail_next = false;
             return orvel_stream_begin(s, nullptr, nullptr);
         },
         ORVEL_STATUS_OK, ORVEL_STREAM_STREAMING},
        {"offline run after a finished stream",
         [&] {
             // The previous step left a stream running, and an offline run is refused while
             // streaming, so it has to be finalized first. The run then takes the session back to
             // idle.
             EXPECT_EQ(orvel_stream_finalize(s, nullptr), ORVEL_STATUS_OK);
             return orvel_run(s, &x, 1, nullptr);
         },
         ORVEL_STATUS_OK, ORVEL_STREAM_IDLE},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(step.call(), step.want) << step.what;
        EXPECT_EQ(orvel_stream_get_state(s), step.state) << step.what;
    }
}

TEST(Stream, FailedFeedAndAbortEnterTheErrorState) {
    const orvel_status failures[] = {ORVEL_STATUS_ABORTED, ORVEL_STATUS_BACKEND_ERROR};
    for (const orvel_status failure : failures) {
        StreamRig r;
        ASSERT_EQ(orvel_stream_begin(r.session, nullptr, nullptr), ORVEL_STATUS_OK);
        ASSERT_EQ(feed(r.session), ORVEL_STATUS_OK);
        const int32_t rev = orvel_stream_revision(r.session);
        // The hook changes the text before it fails, so the checks below can tell whether a failed
        // feed publishes anything.
        r.s().on_feed = [&](StreamSession& s, const float*, int, orvel_stream_update*) {
            set_words(s, {"changed", "text"});
            return failure;
        };
        orvel_stream_update u = fresh_update();
        EXPECT_EQ(feed(r.session, &u), failure);
        EXPECT_EQ(orvel_stream_get_state(r.session), ORVEL_STREAM_ERROR);
        EXPECT_EQ(orvel_stream_last_status(r.session), failure);
        EXPECT_EQ(orvel_stream_revision(r.session), rev); // nothing published
        EXPECT_FALSE(u.changed);
        // The error state is final for this stream; another feed is refused until a new begin or a
        // reset.
        EXPECT_EQ(feed(r.session), ORVEL_STATUS_INVALID_ARGUMENT);
    }
}

// The final flag tells that finalize was called, not that it succeeded, so a caller must look at
// the status too.
TEST(Stream, FailingFinalizeStillMarksTheUpdateFinal) {
    StreamRig r;
    ASSERT_EQ(orvel_stream_begin(r.session, nullptr, nullptr), ORVEL_STATUS_OK);
    r.s().on_finalize = [](StreamSession&, orvel_stream_update*) { return ORVEL_STATUS_ABORTED; };
    orvel_stream_update u = fresh_update();
    EXPECT_EQ(orvel_stream_finalize(r.session, &u), ORVEL_STATUS_ABORTED);
    EXPECT_TRUE(u.final);
    EXPECT_EQ(orvel_stream_last_status(r.session), ORVEL_STATUS_ABORTED);
    // The first call left the stream in the error state, so a retry is refused instead of reaching
    // the hook again.
    EXPECT_EQ(orvel_stream_finalize(r.session, &u), ORVEL_STATUS_INVALID_ARGUMENT);
}

TEST(Stream, FeedsCommitByTheFamilysCountAndFinalizeCommitsTheRest) {
    StreamRig r;
    ASSERT_EQ(orvel_stream_begin(r.session, nullptr, nullptr), ORVEL_STATUS_OK);
    // Pairs of committed and tentative text. The separating space belongs to the tentative part,
    // so joining the two gives the full text: "w1" and " w2" make "w1 w2".
    const char* const want[][2] = {{"", "w1"}, {"w1", " w2"}, {"w1 w2", " w3"}};
    for (int i = 0; i < 3; ++i) {
        orvel_stream_update u = fresh_update();
        ASSERT_EQ(feed(r.session, &u), ORVEL_STATUS_OK);
        const Texts t = texts(r.session);
        EXPECT_EQ(t.committed, want[i][0]);
        EXPECT_EQ(t.tentative, want[i][1]);
        EXPECT_EQ(t.text, std::string(want[i][0]) + want[i][1]);
        EXPECT_EQ(t.stable_len, t.committed.size());
        EXPECT_EQ(orvel_stream_revision(r.session), i + 1);
        // The default family holds back its newest word: after the third feed (i = 2) there are
        // three words and two are committed.
        EXPECT_EQ(orvel_stream_n_committed_tokens(r.session), i);
        // The first feed commits nothing, so its committed text stays empty and the flag must be
        // false.
        EXPECT_EQ(u.committed_changed, i > 0);
        EXPECT_TRUE(u.tentative_changed);
        EXPECT_EQ(u.processed_ms, (i + 1) * 10);
    }
    orvel_stream_update u = fresh_update();
    ASSERT_EQ(orvel_stream_finalize(r.session, &u), ORVEL_STATUS_OK);
    const Texts t = texts(r.session);
    EXPECT_EQ(t.committed, "w1 w2 w3");
    EXPECT_EQ(t.tentative, "");
    EXPECT_TRUE(u.final && u.changed && u.committed_changed && u.tentative_changed);
    // Three feeds and the finalize each raised the revision once, giving 4.
    EXPECT_EQ(orvel_stream_revision(r.session), 4);
    EXPECT_EQ(orvel_stream_n_committed_tokens(r.session), 3);
}

TEST(Stream, FinalOnlyModeReportsNothingCommittedUntilFinalize) {
    StreamRig r;
    Begin b;
    b.stream.mode = ORVEL_STREAM_MODE_FINAL_ONLY;
    ASSERT_EQ(b.call(r.session), ORVEL_STATUS_OK);
    for (int i = 0; i < 3; ++i) {
        orvel_stream_update u = fresh_update();
        ASSERT_EQ(feed(r.session, &u), ORVEL_STATUS_OK);
        // In this mode processed_ms stays at 0 while audio_ms still follows the input, so progress
        // can be shown before anything is committed.
        EXPECT_EQ(u.processed_ms, 0);
        EXPECT_EQ(u.audio_ms, (i + 1) * 10);
        // Tentative text still grows with each feed, so the update counts as changed even though
        // nothing is committed.
        EXPECT_TRUE(u.changed);
        EXPECT_EQ(orvel_stream_n_committed_tokens(r.session), 0);
        EXPECT_EQ(orvel_stream_n_committed_words(r.session), 0);
        EXPECT_EQ(orvel_stream_n_committed_segments(r.session), 0);
        EXPECT_EQ(texts(r.session).committed, "");
    }
    ASSERT_EQ(orvel_stream_finalize(r.session, nullptr), ORVEL_STATUS_OK);
    EXPECT_EQ(texts(r.session).committed, "w1 w2 w3");
    EXPECT_EQ(orvel_stream_n_committed_tokens(r.session), 3);
}

TEST(Stream, AgreementFamilyCommitsWhatRecentTextsShare) {
    StreamRig r(&kAgreeingStreamArch);
    Begin b;
    b.stream.stable_after = 2;
    ASSERT_EQ(b.call(r.session), ORVEL_STATUS_OK);
    // The default feed grows "w1", "w1 w2", ...: two texts agree on the older one.
    ASSERT_EQ(feed(r.session), ORVEL_STATUS_OK);
    EXPECT_EQ(texts(r.session).committed, "");
    ASSERT_EQ(feed(r.session), ORVEL_STATUS_OK);
    EXPECT_EQ(texts(r.session).committed, "w1");
    // The last two texts are now "w1 w2" and "w1 w2 w3"; they share "w1 w2", which leaves " w3"
    // tentative.
    ASSERT_EQ(feed(r.session), ORVEL_STATUS_OK);
    EXPECT_EQ(texts(r.session).committed, "w1 w2");
    EXPECT_EQ(texts(r.session).tentative, " w3");
}

// A family that clears its result mid-stream must not take back text that
// was already published, nor turn a final-only stream into a committing one.
TEST(Stream, FamilyClearingItsResultCannotShrinkPublishedText) {
    for (const int32_t mode : {ORVEL_STREAM_MODE_DEFAULT, ORVEL_STREAM_MODE_FINAL_ONLY}) {
        SCOPED_TRACE(mode);
        StreamRig r;
        Begin b;
        b.stream.mode = mode;
        ASSERT_EQ(b.call(r.session), ORVEL_STATUS_OK);
        ASSERT_EQ(feed(r.session), ORVEL_STATUS_OK);
        ASSERT_EQ(feed(r.session), ORVEL_STATUS_OK);
        ASSERT_EQ(feed(r.session), ORVEL_STATUS_OK);
        // After three default feeds the committed text is "w1 w2" in the default mode and empty in
        // the final-only mode.
        const Texts published = texts(r.session);
        const int32_t rev = orvel_stream_revision(r.session);
        r.s().on_feed = [](StreamSession& s, const float*, int, orvel_stream_update*) {
            s.clear_result();
            set_words(s, {"w1"});
            // Claims one committed token where the default mode has already published two; the
            // published text must not follow it down.
            s.n_committed_tokens = 1;
            return ORVEL_STATUS_OK;
        };
        orvel_stream_update u = fresh_update();
        ASSERT_EQ(feed(r.session, &u), ORVEL_STATUS_OK);
        const Texts t = texts(r.session);
        EXPECT_EQ(t.committed, published.committed);
        // Clearing the result must leave the mode alone, or the remaining feeds would commit under
        // different rules.
        EXPECT_EQ(r.s().stream_mode, mode);
        // The full text shrinks from "w1 w2 w3" to "w1", which is a change of its own although the
        // committed text stays the same.
        EXPECT_EQ(orvel_stream_revision(r.session), rev + 1);
        EXPECT_TRUE(u.changed);
        // A feed that leaves no result at all keeps the committed text visible.
        r.s().on_feed = [](StreamSession& s, const float*, int, orvel_stream_update*) {
            s.clear_result();
            return ORVEL_STATUS_OK;
        };
        ASSERT_EQ(feed(r.session), ORVEL_STATUS_OK);
        const Texts none = texts(r.session);
        EXPECT_EQ(none.committed, published.committed);
        // With no result the full text is empty while the committed text remains, so in this case
        // the full text is not the sum of the two parts.
        EXPECT_EQ(none.text, "");
        EXPECT_EQ(none.tentative, "");
        EXPECT_EQ(orvel_stream_revision(r.session), rev + 2);
    }
}

// The feed counterpart of the throwing begin: the exception turns into a status, and the stream
// can't go on afterwards.
TEST(Stream, FamilyExceptionsBecomeStatusesAndFailTheStream) {
    StreamRig r;
    ASSERT_EQ(orvel_stream_begin(r.session, nullptr, nullptr), ORVEL_STATUS_OK);
    r.s().on_feed = [](StreamSession&, const float*, int, orvel_stream_update*) -> orvel_status {
        throw std::bad_alloc();
    };
    orvel_log_set(nullptr, nullptr);
    EXPECT_EQ(feed(r.session), ORVEL_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(orvel_stream_get_state(r.session), ORVEL_STREAM_ERROR);
    EXPECT_EQ(orvel_stream_last_status(r.session), ORVEL_STATUS_OUT_OF_MEMORY);
}

TEST(Stream, ResetEndsAnyStreamAndClearsTheResult) {
    StreamRig r;
    ASSERT_EQ(orvel_stream_begin(r.session, nullptr, nullptr), ORVEL_STATUS_OK);
    ASSERT_EQ(feed(r.session), ORVEL_STATUS_OK);
    ASSERT_EQ(feed(r.session), ORVEL_STATUS_OK);
    // Both flags are set by hand to tell them apart: reset must clear aborted and leave truncated
    // as it is.
    r.s().aborted = true;
    r.s().truncated = true;
    orvel_stream_reset(r.session);
    // The family is told about the reset exactly once, so it can drop its own stream state.
    EXPECT_EQ(r.s().reset_calls, 1);
    EXPECT_EQ(orvel_stream_get_state(r.session), ORVEL_STREAM_IDLE);
    EXPECT_EQ(orvel_stream_revision(r.session), 0);
    EXPECT_EQ(orvel_stream_n_committed_tokens(r.session), 0);
    EXPECT_FALSE(r.s().aborted);
    EXPECT_TRUE(r.s().truncated);
    const Texts t = texts(r.session);
    EXPECT_EQ(t.text + t.committed + t.tentative, "");
    // An offline result is cleared too.
    const float x = 0.0f;
    // Accepted because the reset left the session idle; while a stream is running the same call is
    // refused.
    ASSERT_EQ(orvel_run(r.session, &x, 1, nullptr), ORVEL_STATUS_OK);
    ASSERT_STREQ(orvel_full_text(r.session), "offline 1");
    orvel_stream_reset(r.session);
    EXPECT_STREQ(orvel_full_text(r.session), "");
    // Has no result to check; the call only has to return.
    orvel_stream_reset(nullptr);
}

TEST(Stream, TextAndStateGettersOnMissingInput) {
    orvel_stream_text t;
    orvel_stream_text_init(&t);
    EXPECT_EQ(orvel_stream_get_text(nullptr, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
    // One byte below the accepted size. The size is checked even with no session, so this fails
    // where the correct size succeeds.
    t.struct_size = 63;
    EXPECT_EQ(orvel_stream_get_text(nullptr, &t), ORVEL_STATUS_BAD_STRUCT_SIZE);
    t.struct_size = 64;
    // A leftover value, so that the zero below proves the field was written and not merely left at
    // its initial value.
    t.text_len = 99;
    ASSERT_EQ(orvel_stream_get_text(nullptr, &t), ORVEL_STATUS_OK);
    EXPECT_STREQ(t.text, "");
    EXPECT_STREQ(t.committed, "");
    EXPECT_STREQ(t.tentative, "");
    EXPECT_EQ(t.text_len + t.committed_len + t.tentative_len + t.stable_len, 0u);
    EXPECT_EQ(orvel_stream_get_state(nullptr), 0);
    EXPECT_EQ(orvel_stream_revision(nullptr), 0);
    EXPECT_EQ(orvel_stream_n_committed_segments(nullptr), 0);
    EXPECT_EQ(orvel_stream_n_committed_words(nullptr), 0);
    EXPECT_EQ(orvel_stream_n_committed_tokens(nullptr), 0);
    EXPECT_EQ(orvel_stream_last_status(nullptr), 0);
}

TEST(Stream, BufferedExtensionInitWritesEveryByte) {
    // Eight bytes longer than the 32-byte record, to catch a write past its end.
    alignas(8) unsigned char buf[40];
    // The fill is neither 0 nor 0xFF, so a byte that init skips, padding included, shows up in the
    // comparison.
    std::memset(buf, 0xCD, sizeof buf);
    auto* p = reinterpret_cast<orvel_parakeet_buffered_stream_ext*>(buf);
    ASSERT_EQ(orvel_parakeet_buffered_stream_ext_init(p), p);
    // The expected bytes in little-endian order: the size 32 in eight bytes, the kind as four
    // letters, four zero bytes, twelve bytes of 0xFF and four more zeros. Any change of layout
    // breaks this comparison.
    const unsigned char want[32] = {32, 0, 0, 0, 0, 0, 0, 0, 'P', 'K', 'B', 'S', 0, 0, 0, 0,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
    for (size_t i = 32; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xCD);
    EXPECT_EQ(orvel_parakeet_buffered_stream_ext_init(nullptr), nullptr);
    // The initialised record must pass the library's own extension check, with 32 as the required
    // size, without any field being set by hand.
    EXPECT_EQ(orvel_ext_check(reinterpret_cast<const orvel_ext_header*>(p), kBufferedExtKind, 32), ORVEL_STATUS_OK);
}

} // namespace
