/*
 * Checks orvel_run and orvel_run_batch against a scripted family whose hooks decide what
 * validation, a run or a batch returns. A Rig joins a model to a session; the session counts the
 * family's calls and keeps in seen what the family was given. One table of parameter cases drives
 * single runs and both batch paths, so a rule added there is tested on each. The remaining tests
 * cover what state is cleared or kept, the pnc and itn warnings, and how per-utterance results are
 * put together. Utterance texts are "utt" plus the sample count, which shows which audio a result
 * came from.
 */
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "core/run.h"
#include "scripted_family.h"
#include "support/test_util.h"

namespace {

using orvel::test::kBareArch;
using orvel::test::kBatchedArch;
using orvel::test::kFallbackArch;
using orvel::test::kNoRunArch;
using orvel::test::kScriptedRunExt;
using orvel::test::LogCapture;
using orvel::test::Rig;
using orvel::test::ScriptedSession;

orvel_run_params defaults() {
    orvel_run_params p;
    orvel_run_params_init(&p);
    return p;
}

// One run request as a test shapes it.
struct Request {
    std::vector<float> audio = std::vector<float>(160, 0.0f);
    const float* samples = nullptr; // null: audio.data()
    // Needed as a flag of its own because a null samples pointer already stands for the built-in
    // audio.
    bool null_samples = false;
    // Kept apart from the vector's size so that a case can claim 0 or -3 samples while the buffer
    // holds 160.
    int32_t n_samples = 160;
    orvel_run_params params = defaults();
    orvel_ext_header ext{sizeof(orvel_ext_header), kScriptedRunExt, 0};
};

struct ParamCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture; a case has to express
    // its change through the two arguments.
    void (*mutate)(Rig&, Request&);
    orvel_status want;
    bool about_samples; // a per-utterance check, not a request-wide one
};

void set_languages(Rig& r) { r.model.set_languages({"en", "de"}); }

// "es" is a listed target that no pair reaches. That separates the two refusals: "de" fails on the
// target list, while "en" to "es" passes that list and fails on the pairs.
void set_translation(Rig& r) {
    r.model.caps.translate = true;
    r.model.set_translate_target_languages({"fr", "es"});
    r.model.set_translation_pairs({"en>fr", "de>fr"});
}

// Nulls stand on both sides of the one entry, so a search that stopped at the first null would
// miss "de".
const char* const kListWithHoles[] = {nullptr, "de", nullptr};

// A case starts from a request that would be accepted and changes it. Where two things are wrong
// at once, the expected status tells which check comes first, so a new check has to be placed with
// those rows in mind. Taken together they give size, stream state, extension, ranges, granularity,
// language, task and then the family.
const ParamCase kParamCases[] = {
    {"defaults", [](Rig&, Request&) {}, ORVEL_STATUS_OK, false},
    {"null samples", [](Rig&, Request& q) { q.null_samples = true; }, ORVEL_STATUS_INVALID_ARGUMENT, true},
    {"zero samples", [](Rig&, Request& q) { q.n_samples = 0; }, ORVEL_STATUS_INVALID_ARGUMENT, true},
    {"negative samples", [](Rig&, Request& q) { q.n_samples = -3; }, ORVEL_STATUS_INVALID_ARGUMENT, true},
    {"struct_size 55", [](Rig&, Request& q) { q.params.struct_size = 55; }, ORVEL_STATUS_BAD_STRUCT_SIZE, false},
    {"struct_size 56 is the oldest layout", [](Rig&, Request& q) { q.params.struct_size = 56; }, ORVEL_STATUS_OK,
     false},
    {"record size before stream state",
     [](Rig& r, Request& q) {
         // 48 is below the oldest layout of 56. Streaming alone would give INVALID_ARGUMENT, so
         // BAD_STRUCT_SIZE shows that the size is judged first.
         q.params.struct_size = 48;
         r.s().stream_state = ORVEL_STREAM_STREAMING;
     },
     ORVEL_STATUS_BAD_STRUCT_SIZE, false},
    {"streaming", [](Rig& r, Request&) { r.s().stream_state = ORVEL_STREAM_STREAMING; },
     ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"finalized stream may run", [](Rig& r, Request&) { r.s().stream_state = ORVEL_STREAM_FINALIZED; },
     ORVEL_STATUS_OK, false},
    {"failed stream may run", [](Rig& r, Request&) { r.s().stream_state = ORVEL_STREAM_ERROR; }, ORVEL_STATUS_OK,
     false},
    {"ext accepted", [](Rig&, Request& q) { q.params.ext = &q.ext; }, ORVEL_STATUS_OK, false},
    {"ext shorter than its header",
     [](Rig&, Request& q) {
         // Eight bytes cannot cover the header, so the kind must not be looked at; the kind is
         // left correct to keep the size as the one thing wrong.
         q.ext.struct_size = 8;
         q.params.ext = &q.ext;
     },
     ORVEL_STATUS_BAD_STRUCT_SIZE, false},
    {"ext of another kind",
     [](Rig&, Request& q) {
         q.ext.kind = ORVEL_EXT_KIND('W', 'H', 'R', 'N');
         q.params.ext = &q.ext;
     },
     ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"ext on a family that accepts none",
     [](Rig& r, Request& q) {
         // Moves the session to another descriptor while the extension itself stays well formed,
         // so the refusal comes from the family's side.
         r.model.arch = &kBareArch;
         q.params.ext = &q.ext;
     },
     ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"ext before parameter ranges",
     [](Rig&, Request& q) {
         // Task 7 alone would give INVALID_ARGUMENT; the size status shows that the extension is
         // judged before the ranges.
         q.ext.struct_size = 8;
         q.params.ext = &q.ext;
         q.params.task = 7;
     },
     ORVEL_STATUS_BAD_STRUCT_SIZE, false},
    {"task 2", [](Rig&, Request& q) { q.params.task = 2; }, ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"task -1", [](Rig&, Request& q) { q.params.task = -1; }, ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"timestamp_kind 5", [](Rig&, Request& q) { q.params.timestamp_kind = 5; }, ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"timestamp_kind -1", [](Rig&, Request& q) { q.params.timestamp_kind = -1; }, ORVEL_STATUS_INVALID_ARGUMENT,
     false},
    {"pnc 3", [](Rig&, Request& q) { q.params.pnc = 3; }, ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"pnc -1", [](Rig&, Request& q) { q.params.pnc = -1; }, ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"itn -1", [](Rig&, Request& q) { q.params.itn = -1; }, ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"ranges before language",
     [](Rig& r, Request& q) {
         // Both "xx" and 9 are bad. A language check that ran first would give
         // UNSUPPORTED_LANGUAGE.
         set_languages(r);
         q.params.language = "xx";
         q.params.itn = 9;
     },
     ORVEL_STATUS_INVALID_ARGUMENT, false},
    {"granularity before language",
     [](Rig& r, Request& q) {
         // WORD is finer than the model's SEGMENT and "xx" is unlisted; the granularity status has
         // to win.
         set_languages(r);
         r.model.caps.max_timestamp_kind = ORVEL_TIMESTAMPS_SEGMENT;
         q.params.language = "xx";
         q.params.timestamp_kind = ORVEL_TIMESTAMPS_WORD;
     },
     ORVEL_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY, false},
    {"listed language",
     [](Rig& r, Request& q) {
         set_languages(r);
         q.params.language = "de";
     },
     ORVEL_STATUS_OK, false},
    {"unlisted language",
     [](Rig& r, Request& q) {
         set_languages(r);
         q.params.language = "fr";
     },
     ORVEL_STATUS_UNSUPPORTED_LANGUAGE, false},
    {"language differing in case",
     [](Rig& r, Request& q) {
         set_languages(r);
         q.params.language = "EN";
     },
     ORVEL_STATUS_UNSUPPORTED_LANGUAGE, false},
    {"prefix of a listed language",
     [](Rig& r, Request& q) {
         // "e" begins "en", so a comparison limited to the length of the request would accept it.
         set_languages(r);
         q.params.language = "e";
     },
     ORVEL_STATUS_UNSUPPORTED_LANGUAGE, false},
    {"empty language on a listing model",
     [](Rig& r, Request& q) {
         // An empty string is looked up like any other name and is not taken as "no language
         // given".
         set_languages(r);
         q.params.language = "";
     },
     ORVEL_STATUS_UNSUPPORTED_LANGUAGE, false},
    {"any language without a list", [](Rig&, Request& q) { q.params.language = "xx"; }, ORVEL_STATUS_OK, false},
    {"null entries of the list are skipped",
     [](Rig& r, Request& q) {
         // Written to caps directly, because the setter is handed strings and could not leave null
         // entries. The array is static, so the pointer outlives the case.
         r.model.caps.n_languages = 3;
         r.model.caps.languages = kListWithHoles;
         q.params.language = "de";
     },
     ORVEL_STATUS_OK, false},
    {"null entries never match",
     [](Rig& r, Request& q) {
         r.model.caps.n_languages = 3;
         r.model.caps.languages = kListWithHoles;
         q.params.language = "en";
     },
     ORVEL_STATUS_UNSUPPORTED_LANGUAGE, false},
    {"listed target and pair",
     [](Rig& r, Request& q) {
         set_translation(r);
         q.params.task = ORVEL_TASK_TRANSLATION;
         q.params.language = "en";
         q.params.target_language = "fr";
     },
     ORVEL_STATUS_OK, false},
    {"unlisted target",
     [](Rig& r, Request& q) {
         // No source is given, so the pair check cannot be the one that refuses; the target list
         // does.
         set_translation(r);
         q.params.task = ORVEL_TASK_TRANSLATION;
         q.params.target_language = "de";
     },
     ORVEL_STATUS_UNSUPPORTED_LANGUAGE, false},
    {"listed target, pair not allowed",
     [](Rig& r, Request& q) {
         set_translation(r);
         q.params.task = ORVEL_TASK_TRANSLATION;
         q.params.language = "en";
         q.params.target_language = "es";
     },
     ORVEL_STATUS_UNSUPPORTED_LANGUAGE, false},
    {"pair not checked without a source",
     [](Rig& r, Request& q) {
         // The same target "es" that fails with source "en" passes here, as there is no pair to
         // look up.
         set_translation(r);
         q.params.task = ORVEL_TASK_TRANSLATION;
         q.params.target_language = "es";
     },
     ORVEL_STATUS_OK, false},
    {"target ignored when transcribing",
     [](Rig& r, Request& q) {
         // The target "de" would be refused for a translation; with the default task it must not
         // even be compared.
         set_translation(r);
         q.params.language = "en";
         q.params.target_language = "de";
     },
     ORVEL_STATUS_OK, false},
    {"translation without a target", [](Rig& r, Request& q) {
         set_translation(r);
         q.params.task = ORVEL_TASK_TRANSLATION;
     },
     ORVEL_STATUS_OK, false},
    {"translation on a model that cannot", [](Rig&, Request& q) { q.params.task = ORVEL_TASK_TRANSLATION; },
     ORVEL_STATUS_UNSUPPORTED_TASK, false},
    {"language checks before the task",
     [](Rig& r, Request& q) {
         // This model cannot translate either, so UNSUPPORTED_TASK would mean that the task was
         // judged before the language.
         set_languages(r);
         q.params.task = ORVEL_TASK_TRANSLATION;
         q.params.language = "xx";
     },
     ORVEL_STATUS_UNSUPPORTED_LANGUAGE, false},
    {"family refuses",
     [](Rig& r, Request&) {
         r.s().on_validate = [](const ScriptedSession&, const orvel_run_params*) {
             return ORVEL_STATUS_AUDIO_TOO_LONG;
         };
     },
     ORVEL_STATUS_AUDIO_TOO_LONG, false},
    {"family asked only after the core's checks",
     [](Rig& r, Request& q) {
         // The hook would refuse with AUDIO_TOO_LONG. Getting UNSUPPORTED_TASK shows that the
         // core's own checks end before the family is asked.
         q.params.task = ORVEL_TASK_TRANSLATION;
         r.s().on_validate = [](const ScriptedSession&, const orvel_run_params*) {
             return ORVEL_STATUS_AUDIO_TOO_LONG;
         };
     },
     ORVEL_STATUS_UNSUPPORTED_TASK, false},
    {"model without descriptor", [](Rig& r, Request&) { r.model.arch = nullptr; }, ORVEL_STATUS_NOT_IMPLEMENTED,
     false},
    {"descriptor without run", [](Rig& r, Request&) { r.model.arch = &kNoRunArch; }, ORVEL_STATUS_NOT_IMPLEMENTED,
     false},
    {"session without model", [](Rig& r, Request&) { r.s().model = nullptr; }, ORVEL_STATUS_NOT_IMPLEMENTED, false},
};

// Resolves the pointer at call time, after the mutation has run, with the null flag taking
// precedence.
const float* samples_of(Request& q) {
    if (q.null_samples) return nullptr;
    return q.samples != nullptr ? q.samples : q.audio.data();
}

TEST(Run, ParameterChecks) {
    LogCapture quiet;
    for (const ParamCase& c : kParamCases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, since a mutation may change the model's descriptor, its caps
        // or the session's stream state.
        Rig r;
        Request q;
        c.mutate(r, q);
        const orvel_status got = orvel_run(r.session, samples_of(q), q.n_samples, &q.params);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(r.s().run_calls, c.want == ORVEL_STATUS_OK ? 1 : 0) << "the family runs only accepted requests";
        if (c.want == ORVEL_STATUS_OK) {
            // Compares addresses: the family must receive the caller's own extension pointer, not
            // one to a copy.
            EXPECT_EQ(r.s().seen.ext, q.params.ext);
        }
    }
}

// The same request-wide checks guard a batch, before any utterance runs and
// on both paths; a bad utterance is only that utterance's failure.
TEST(RunBatch, ParameterChecks) {
    LogCapture quiet;
    for (const orvel::Arch* arch : {&kFallbackArch, &kBatchedArch}) {
        for (const ParamCase& c : kParamCases) {
            SCOPED_TRACE(std::string(arch->name) + ": " + c.what);
            Rig r(arch);
            Request q;
            c.mutate(r, q);
            // Utterance 0 is good in each case and utterance 1 carries the case's samples, so a
            // per-utterance failure can be told from a refused request.
            const float* ptrs[] = {q.audio.data(), samples_of(q)};
            const int32_t counts[] = {160, q.n_samples};
            const orvel_status got = orvel_run_batch(r.session, ptrs, counts, 2, &q.params);
            // The call as a whole succeeds here although the same samples make orvel_run fail; the
            // status moves to entry 1 and entry 0 still gets its result.
            if (c.about_samples) {
                EXPECT_EQ(got, ORVEL_STATUS_OK);
                EXPECT_EQ(orvel_batch_n_results(r.session), 2);
                EXPECT_EQ(orvel_batch_status(r.session, 0), ORVEL_STATUS_OK);
                EXPECT_EQ(orvel_batch_status(r.session, 1), c.want);
                continue;
            }
            // The mutation has replaced the Rig's descriptor, so this row behaves the same
            // whichever arch the outer loop chose.
            if (r.model.arch == &kNoRunArch) {
                EXPECT_EQ(got, ORVEL_STATUS_NOT_IMPLEMENTED) << "run_batch alone is not enough";
                EXPECT_EQ(r.s().batch_calls, 0);
                continue;
            }
            EXPECT_EQ(got, c.want);
            const int calls = r.s().run_calls + r.s().batch_calls;
            // An accepted request means one call with both utterances on the batched path and two
            // single runs on the fallback path; a refused one means no call on either.
            EXPECT_EQ(calls, c.want == ORVEL_STATUS_OK ? (arch == &kBatchedArch ? 1 : 2) : 0);
        }
    }
}

TEST(Run, TimestampGranularityRanks) {
    // Rows: the model's finest kind; columns: the request (none, default,
    // segment, word, token). 'x' is refused with 12.
    const struct {
        int32_t cap;
        const char* row;
    } rows[] = {
        {ORVEL_TIMESTAMPS_NONE, "..xxx"},    {ORVEL_TIMESTAMPS_DEFAULT, "x.xxx"}, {ORVEL_TIMESTAMPS_SEGMENT, "...xx"},
        {ORVEL_TIMESTAMPS_WORD, "....x"},    {ORVEL_TIMESTAMPS_TOKEN, "....."},   {5, "x.xxx"},
        {-1, "x.xxx"},
    };
    // The rows show that this is no plain number comparison. A cap of DEFAULT accepts nothing but
    // the default request, even refusing none, and the out-of-range caps 5 and -1 act the same
    // way. A cap of SEGMENT with request 3 reads the 'x' at index 3 of "...xx" and is refused.
    for (const auto& row : rows) {
        for (int32_t req = 0; req <= 4; ++req) {
            SCOPED_TRACE("cap " + std::to_string(row.cap) + " request " + std::to_string(req));
            Rig r;
            r.model.caps.max_timestamp_kind = row.cap;
            Request q;
            q.params.timestamp_kind = req;
            const orvel_status want =
                row.row[req] == 'x' ? ORVEL_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY : ORVEL_STATUS_OK;
            EXPECT_EQ(orvel_run(r.session, q.audio.data(), q.n_samples, &q.params), want);
            // Asks the shared validator directly, which has to agree with what the full run just
            // returned.
            EXPECT_EQ(orvel::validate_run_params_common(r.session, &q.params), want);
        }
    }
}

TEST(Run, NullParamsAreDefaults) {
    Rig r;
    // With this cap a null params pointer gets through only if it is treated as the default
    // request; zeroed fields would ask for none and be refused.
    r.model.caps.max_timestamp_kind = ORVEL_TIMESTAMPS_DEFAULT; // refuses every explicit request
    std::vector<float> audio(10, 0.0f);
    EXPECT_EQ(orvel_run(r.session, audio.data(), 10, nullptr), ORVEL_STATUS_OK);
    const float* ptrs[] = {audio.data()};
    const int32_t counts[] = {10};
    EXPECT_EQ(orvel_run_batch(r.session, ptrs, counts, 1, nullptr), ORVEL_STATUS_OK);
    EXPECT_EQ(orvel_run(nullptr, audio.data(), 10, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
}

TEST(Run, FreshStateForTheFamily) {
    Rig r;
    // The session is dirtied with a finished stream, an old result, both flags and a batch list,
    // so anything the core forgets to reset is visible in seen or afterwards.
    ScriptedSession& s = r.s();
    orvel::test::fill_utterance_result(s, 7);
    s.aborted = true;
    s.truncated = true;
    s.stream_state = ORVEL_STREAM_FINALIZED;
    s.stream_revision = 5;
    s.committed_text = "utt";
    s.batch_results.resize(3);
    std::vector<float> audio(42, 0.0f);

    ASSERT_EQ(orvel_run(r.session, audio.data(), 42, nullptr), ORVEL_STATUS_OK);
    EXPECT_FALSE(s.seen.aborted);
    EXPECT_FALSE(s.seen.truncated);
    EXPECT_FALSE(s.seen.has_result) << "the previous result is cleared before the family runs";
    EXPECT_EQ(s.seen.mel_us, 0) << "times start from zero; the family adds to them";
    EXPECT_EQ(s.seen.stream_state, ORVEL_STREAM_IDLE);
    EXPECT_TRUE(s.batch_results.empty());
    EXPECT_EQ(s.stream_revision, 0);
    EXPECT_EQ(s.committed_text, "");
    EXPECT_STREQ(orvel_full_text(r.session), "utt42");
    // The new count of 42, not a sum with the 7 seeded above: the old times must be gone before
    // the family adds its own.
    EXPECT_EQ(s.mel_us, 42);
}

// The blocks follow the request inward. No samples is refused before anything is touched, a short
// record comes after the batch list has been dropped, and the last result goes only once the
// checks have passed. Moving a check across one of those steps changes what a caller still holds
// after a refusal.
TEST(Run, RefusalsKeepWhatTheyShould) {
    LogCapture quiet;
    std::vector<float> audio(42, 0.0f);
    {
        SCOPED_TRACE("no samples: nothing is dropped");
        Rig r;
        orvel::test::fill_utterance_result(r.s(), 7);
        r.s().batch_results.resize(2);
        EXPECT_EQ(orvel_run(r.session, audio.data(), 0, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(r.s().batch_results.size(), 2u);
        EXPECT_STREQ(orvel_full_text(r.session), "utt7");
    }
    {
        SCOPED_TRACE("short record: the batch list goes, the result stays");
        Rig r;
        orvel::test::fill_utterance_result(r.s(), 7);
        r.s().batch_results.resize(2);
        orvel_run_params p = defaults();
        p.struct_size = 48;
        // Samples are fine here, so the call gets further than in the block above: the batch list
        // is emptied, then the size is refused.
        EXPECT_EQ(orvel_run(r.session, audio.data(), 42, &p), ORVEL_STATUS_BAD_STRUCT_SIZE);
        EXPECT_TRUE(r.s().batch_results.empty());
        EXPECT_STREQ(orvel_full_text(r.session), "utt7");
    }
    {
        SCOPED_TRACE("streaming: the stream is left alone");
        Rig r;
        ScriptedSession& s = r.s();
        s.stream_state = ORVEL_STREAM_STREAMING;
        s.stream_revision = 3;
        s.committed_text = "hel";
        s.tentative_text = "lo";
        s.text = "hello";
        s.has_result = true;
        // An active stream shares its text with the ordinary result, so clearing before this
        // refusal would wipe a transcript in progress.
        EXPECT_EQ(orvel_run(r.session, audio.data(), 42, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(s.stream_state, ORVEL_STREAM_STREAMING);
        EXPECT_EQ(s.stream_revision, 3);
        EXPECT_EQ(s.committed_text, "hel");
        EXPECT_EQ(s.tentative_text, "lo");
        EXPECT_STREQ(orvel_full_text(r.session), "hello");
    }
    {
        SCOPED_TRACE("language refused: previous result stays");
        Rig r;
        orvel::test::fill_utterance_result(r.s(), 7);
        // With just "en" listed, "de" fails late among the core's checks, and even then the old
        // text must still be readable.
        r.model.set_languages({"en"});
        orvel_run_params p = defaults();
        p.language = "de";
        EXPECT_EQ(orvel_run(r.session, audio.data(), 42, &p), ORVEL_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_STREQ(orvel_full_text(r.session), "utt7");
    }
}

// Truncation is an error status with a usable result, so the core may neither turn it into success
// nor clear the text because of it.
TEST(Run, FamilyStatusIsReturnedUnchanged) {
    Rig r;
    r.s().on_run = [](ScriptedSession& s, const float*, int n, const orvel_run_params*) {
        orvel::test::fill_utterance_result(s, n);
        s.truncated = true;
        return ORVEL_STATUS_OUTPUT_TRUNCATED;
    };
    std::vector<float> audio(42, 0.0f);
    EXPECT_EQ(orvel_run(r.session, audio.data(), 42, nullptr), ORVEL_STATUS_OUTPUT_TRUNCATED);
    EXPECT_STREQ(orvel_full_text(r.session), "utt42");
    EXPECT_TRUE(r.s().truncated);
}

TEST(Run, ExceptionsStayInside) {
    LogCapture log;
    Rig r;
    // The return type is spelled out because a lambda that only throws would be deduced as void
    // and would not fit the hook.
    r.s().on_run = [](ScriptedSession&, const float*, int, const orvel_run_params*) -> orvel_status {
        throw std::bad_alloc();
    };
    std::vector<float> audio(4, 0.0f);
    EXPECT_EQ(orvel_run(r.session, audio.data(), 4, nullptr), ORVEL_STATUS_OUT_OF_MEMORY);
    const float* ptrs[] = {audio.data()};
    const int32_t counts[] = {4};
    // An exception ends the whole batch with OUT_OF_MEMORY; it is not turned into the status of
    // one utterance, as a returned error is.
    EXPECT_EQ(orvel_run_batch(r.session, ptrs, counts, 1, nullptr), ORVEL_STATUS_OUT_OF_MEMORY);
}

// Rebuilds the full warning so that tests compare it word for word; changing the message in the
// library means changing it here. Any value of what other than "pnc" is written as ITN.
std::string advisory(const char* what, const char* value, const char* arch, const char* variant) {
    const std::string w(what);
    std::string upper = w == "pnc" ? "PNC" : "ITN";
    return "orvel_run: caller requested " + w + "=" + value + " but model '" + arch + "' (variant '" + variant +
           "') does not support " + w +
           " control; output will use the model's default behavior. Use orvel_model_supports(model, "
           "ORVEL_FEATURE_" + upper + ") to pre-check.";
}

TEST(Run, PncItnAdvisory) {
    const struct {
        const char* what;
        // As the rows show, 0 is the default and says nothing, 1 is worded as OFF and 2 as ON.
        int32_t pnc, itn;
        // One bit per feature, at the position of its enum value. A set bit silences the warning
        // for that feature alone: with PNC set, itn 1 still warns.
        uint64_t features;
        const orvel::Arch* arch;
        const char* variant;
        std::vector<std::string> want;
    } cases[] = {
        {"pnc on", 2, 0, 0, &kFallbackArch, "tiny", {advisory("pnc", "ON", "scripted", "tiny")}},
        {"pnc off", 1, 0, 0, &kFallbackArch, "tiny", {advisory("pnc", "OFF", "scripted", "tiny")}},
        {"itn on", 0, 2, 0, &kFallbackArch, "tiny", {advisory("itn", "ON", "scripted", "tiny")}},
        {"both, pnc first", 1, 2, 0, &kFallbackArch, "tiny",
         {advisory("pnc", "OFF", "scripted", "tiny"), advisory("itn", "ON", "scripted", "tiny")}},
        {"pnc supported", 2, 1, 1u << ORVEL_FEATURE_PNC, &kFallbackArch, "tiny",
         {advisory("itn", "OFF", "scripted", "tiny")}},
        {"both supported", 2, 2, (1u << ORVEL_FEATURE_PNC) | (1u << ORVEL_FEATURE_ITN), &kFallbackArch, "tiny", {}},
        {"defaults say nothing", 0, 0, 0, &kFallbackArch, "tiny", {}},
        {"nameless family, empty variant", 2, 0, 0, &kBareArch, "", {advisory("pnc", "ON", "(unknown)", "(unknown)")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Rig r(c.arch);
        r.model.variant = c.variant;
        r.model.features = c.features;
        orvel_run_params p = defaults();
        p.pnc = c.pnc;
        p.itn = c.itn;
        std::vector<float> audio(4, 0.0f);
        EXPECT_EQ(orvel_run(r.session, audio.data(), 4, &p), ORVEL_STATUS_OK) << "never refuses";
        // The warning is advice only: the family still gets the value that it does not support.
        EXPECT_EQ(r.s().seen.pnc, c.pnc) << "reaches the family unchanged";
        // Stops the test on a mismatch, so the loop below cannot index past the captured messages.
        ASSERT_EQ(log.messages().size(), c.want.size()) << log.joined();
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(log.messages()[i].first, ORVEL_LOG_LEVEL_WARN);
            EXPECT_EQ(log.messages()[i].second, c.want[i]);
        }
    }
    {
        SCOPED_TRACE("a batch names orvel_run too");
        LogCapture log;
        Rig r(&kBatchedArch);
        orvel_run_params p = defaults();
        p.itn = 2;
        std::vector<float> audio(4, 0.0f);
        const float* ptrs[] = {audio.data(), audio.data()};
        const int32_t counts[] = {4, 4};
        EXPECT_EQ(orvel_run_batch(r.session, ptrs, counts, 2, &p), ORVEL_STATUS_OK);
        // Two utterances but one warning, since the advice belongs to the request.
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].second, advisory("itn", "ON", "scripted-batched", "tiny"));
    }
}

// ---- batches -------------------------------------------------------------------

constexpr int32_t kNull = -1000; // marks an utterance with a null sample pointer

// The pointers lead into the object's own audio buffers, so it has to live through the call, and a
// copy would still point into the original's buffers.
struct BatchInput {
    std::vector<std::vector<float>> audio;
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;

    explicit BatchInput(const std::vector<int32_t>& n) {
        audio.reserve(n.size());
        for (int32_t k : n) {
            // Zero and negative counts get an empty buffer; casting a negative count to size_t
            // would ask for an enormous one.
            audio.emplace_back(k > 0 ? static_cast<size_t>(k) : 0, 0.0f);
            ptrs.push_back(k == kNull ? nullptr : audio.back().data());
            // A null utterance claims 100 samples, so its pointer is the only thing wrong with it.
            counts.push_back(k == kNull ? 100 : k);
        }
    }
    int32_t size() const { return static_cast<int32_t>(counts.size()); }
};

struct AbortAt {
    int calls = 0;
    int at = -1; // the poll that returns true
    static bool poll(void* self) {
        auto* a = static_cast<AbortAt*>(self);
        // Compares and then counts: with at = 1 the first poll is 0 and returns false, the second
        // returns true, and later ones return false again. The core therefore has to remember the
        // abort and not poll for it anew. The default -1 matches no poll, as counting starts at 0.
        return a->calls++ == a->at;
    }
};

// Checks the per-utterance results against texts "utt<n>" ("" for none) and
// statuses, and that the current result mirrors entry 0.
void expect_results(orvel_session* s, const std::vector<int>& status, const std::vector<std::string>& text) {
    // A failed assertion leaves just this helper, not the calling test, but it does keep the loop
    // from reading entries that do not exist.
    ASSERT_EQ(orvel_batch_n_results(s), static_cast<int32_t>(status.size()));
    for (size_t i = 0; i < status.size(); ++i) {
        SCOPED_TRACE("utterance " + std::to_string(i));
        const auto b = static_cast<int32_t>(i);
        EXPECT_EQ(orvel_batch_status(s, b), status[i]);
        // An utterance without a result must give an empty string; a null pointer would fail this
        // comparison.
        EXPECT_STREQ(orvel_batch_full_text(s, b), text[i].c_str());
        // The scripted result holds one token per utterance, so text and token count must appear
        // or be missing together.
        EXPECT_EQ(orvel_batch_n_tokens(s, b), text[i].empty() ? 0 : 1);
    }
    EXPECT_STREQ(orvel_full_text(s), text[0].c_str()) << "the current result mirrors utterance 0";
    EXPECT_EQ(orvel_n_segments(s), text[0].empty() ? 0 : 1);
}

TEST(RunBatch, PerUtteranceFallback) {
    const struct {
        const char* what;
        std::vector<int32_t> n;
        std::vector<orvel_status> family; // per call of run; missing ones are 0
        int abort_at;                     // the poll (one per utterance) that aborts, -1 none
        // The call fails only when the batch was aborted. Another error stays with its utterance:
        // in "family fails the second" the call is OK, the statuses are 0, 4, 0 and the third text
        // is still there.
        orvel_status want;
        // Plain numbers as the public API reports them. The rows pair them with the names: 1 is an
        // invalid argument, 4 a load error, 13 aborted, 17 audio too long and 18 truncated.
        std::vector<int> statuses;
        std::vector<std::string> texts;
        bool aborted;
    } cases[] = {
        {"all fine", {100, 200, 300}, {}, -1, ORVEL_STATUS_OK, {0, 0, 0}, {"utt100", "utt200", "utt300"}, false},
        {"empty second utterance", {100, 0, 300}, {}, -1, ORVEL_STATUS_OK, {0, 1, 0}, {"utt100", "", "utt300"}, false},
        {"null second utterance", {100, kNull, 300}, {}, -1, ORVEL_STATUS_OK, {0, 1, 0}, {"utt100", "", "utt300"},
         false},
        {"empty first utterance", {0, 200}, {}, -1, ORVEL_STATUS_OK, {1, 0}, {"", "utt200"}, false},
        {"abort before the second", {100, 200, 300}, {}, 1, ORVEL_STATUS_ABORTED, {0, 13, 13}, {"utt100", "", ""},
         true},
        {"abort before the first", {100, 200}, {}, 0, ORVEL_STATUS_ABORTED, {13, 13}, {"", ""}, true},
        {"abort before the last", {100, 200, 300}, {}, 2, ORVEL_STATUS_ABORTED, {0, 0, 13},
         {"utt100", "utt200", ""}, true},
        {"family aborts the second", {100, 200, 300}, {ORVEL_STATUS_OK, ORVEL_STATUS_ABORTED}, -1,
         ORVEL_STATUS_ABORTED, {0, 13, 13}, {"utt100", "", ""}, true},
        {"family fails the second", {100, 200, 300}, {ORVEL_STATUS_OK, ORVEL_STATUS_GGUF_LOAD_ERROR}, -1,
         ORVEL_STATUS_OK, {0, 4, 0}, {"utt100", "", "utt300"}, false},
        {"truncated keeps its text", {100, 200, 300}, {ORVEL_STATUS_OK, ORVEL_STATUS_OUTPUT_TRUNCATED}, -1,
         ORVEL_STATUS_OK, {0, 18, 0}, {"utt100", "utt200", "utt300"}, false},
        {"truncated first is mirrored", {100, 200}, {ORVEL_STATUS_OUTPUT_TRUNCATED}, -1, ORVEL_STATUS_OK, {18, 0},
         {"utt100", "utt200"}, false},
        {"failed first leaves an empty current result", {100, 200}, {ORVEL_STATUS_AUDIO_TOO_LONG}, -1,
         ORVEL_STATUS_OK, {17, 0}, {"", "utt200"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        ScriptedSession& s = r.s();
        std::vector<orvel_status> family = c.family;
        s.on_run = [&family](ScriptedSession& ss, const float*, int n, const orvel_run_params*) {
            // The counter has already been raised when the hook runs, so the first call reads
            // index 0. Utterances refused by the core do not take a slot in the list.
            const size_t k = static_cast<size_t>(ss.run_calls - 1);
            const orvel_status st = k < family.size() ? family[k] : ORVEL_STATUS_OK;
            // A family fills what it decoded; on failure it leaves a partial result behind.
            orvel::test::fill_utterance_result(ss, n);
            // Text was filled in just above, yet the table expects "" for an aborted or failed
            // utterance. The core has to throw that partial result away, with truncation as the
            // exception.
            if (st == ORVEL_STATUS_ABORTED) ss.aborted = true;
            return st;
        };
        AbortAt abort;
        abort.at = c.abort_at;
        // Installed for each row; with abort_at -1 it is still polled but returns false each time.
        s.abort_callback = &AbortAt::poll;
        s.abort_user_data = &abort;
        BatchInput in(c.n);
        EXPECT_EQ(orvel_run_batch(r.session, in.ptrs.data(), in.counts.data(), in.size(), nullptr), c.want);
        expect_results(r.session, c.statuses, c.texts);
        EXPECT_EQ(s.aborted, c.aborted);
        EXPECT_EQ(s.batch_calls, 0);
        // Each kept result carries its own utterance's times.
        for (size_t i = 0; i < c.n.size(); ++i) {
            orvel_timings t;
            orvel_timings_init(&t);
            ASSERT_EQ(orvel_batch_get_timings(r.session, static_cast<int32_t>(i), &t), ORVEL_STATUS_OK);
            // The scripted family books one microsecond of mel time per sample, so 100 samples
            // read back as 0.1 ms and, at three times that, 0.3 ms of decoding. Times that piled
            // up over the batch would show 0.3 ms of mel for the second utterance of 100 and 200.
            const float want_mel = c.texts[i].empty() ? 0.0f : static_cast<float>(c.n[i]) / 1000.0f;
            EXPECT_FLOAT_EQ(t.mel_ms, want_mel) << "utterance " << i;
            EXPECT_FLOAT_EQ(t.decode_ms, 3 * want_mel) << "utterance " << i;
        }
    }
}

TEST(RunBatch, BatchedPath) {
    const struct {
        const char* what;
        std::vector<int32_t> n;
        int appended;                // results the family appends (-1: one per utterance it got)
        orvel_status family_status;
        std::vector<int32_t> family_sees; // counts handed to run_batch; empty: not called
        orvel_status want;
        // Results come back in the family's compacted order and must return to their original
        // places. For a null, 100 and 200 with one result and OUT_OF_MEMORY, the family sees two
        // utterances; entry 0 is 1, entry 1 takes the result, and entry 2, which got none, takes
        // the family's 7.
        std::vector<int> statuses;
        std::vector<std::string> texts;
    } cases[] = {
        {"all fine", {100, 200}, -1, ORVEL_STATUS_OK, {100, 200}, ORVEL_STATUS_OK, {0, 0}, {"utt100", "utt200"}},
        {"bad utterances never reach the family", {100, kNull, 0, -5, 300}, -1, ORVEL_STATUS_OK, {100, 300},
         ORVEL_STATUS_OK, {0, 1, 1, 1, 0}, {"utt100", "", "", "", "utt300"}},
        {"bad first utterance", {0, 200}, -1, ORVEL_STATUS_OK, {200}, ORVEL_STATUS_OK, {1, 0}, {"", "utt200"}},
        {"no utterance holds audio", {0, kNull}, -1, ORVEL_STATUS_OK, {}, ORVEL_STATUS_OK, {1, 1}, {"", ""}},
        {"family aborts after one", {100, 200, 300}, 1, ORVEL_STATUS_ABORTED, {100, 200, 300},
         ORVEL_STATUS_ABORTED, {0, 13, 13}, {"utt100", "", ""}},
        {"family fails with no results", {100, 200, 300}, 0, ORVEL_STATUS_GGUF_LOAD_ERROR, {100, 200, 300},
         ORVEL_STATUS_GGUF_LOAD_ERROR, {4, 4, 4}, {"", "", ""}},
        {"family fails beside a bad utterance", {kNull, 100, 200}, 1, ORVEL_STATUS_OUT_OF_MEMORY, {100, 200},
         ORVEL_STATUS_OUT_OF_MEMORY, {1, 0, 7}, {"", "utt100", ""}},
        {"family appends too many", {100, 200}, 4, ORVEL_STATUS_OK, {100, 200}, ORVEL_STATUS_OK, {0, 0},
         {"utt100", "utt200"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(&kBatchedArch);
        ScriptedSession& s = r.s();
        std::vector<int32_t> seen;
        bool saw_null = false;
        const int appended = c.appended;
        const orvel_status family_status = c.family_status;
        // Captures by reference, so the locals it writes to have to outlive the orvel_run_batch
        // call, as they do within this loop body.
        s.on_batch = [&](ScriptedSession& ss, const float* const* ptrs, const int* counts, int n,
                         const orvel_run_params*) {
            for (int i = 0; i < n; ++i) {
                seen.push_back(counts[i]);
                saw_null = saw_null || ptrs[i] == nullptr;
            }
            const int k = appended < 0 ? n : appended;
            for (int i = 0; i < k; ++i) {
                // Cleared before each fill so that a capture holds one utterance; the entries
                // already appended to batch_results are not touched by it.
                ss.clear_result();
                // The remainder lets the family append more than it was given: four results from
                // two utterances reuse counts 0, 1, 0, 1. The core must then keep the first two
                // and drop the surplus.
                orvel::test::fill_utterance_result(ss, counts[i % n]);
                ss.batch_results.push_back(ss.capture_result(ORVEL_STATUS_OK));
            }
            return family_status;
        };
        BatchInput in(c.n);
        EXPECT_EQ(orvel_run_batch(r.session, in.ptrs.data(), in.counts.data(), in.size(), nullptr), c.want);
        EXPECT_EQ(seen, c.family_sees);
        EXPECT_FALSE(saw_null);
        // With no usable utterance the family is not called at all, yet the call is OK and each
        // entry still gets its own status.
        EXPECT_EQ(s.batch_calls, c.family_sees.empty() ? 0 : 1);
        EXPECT_EQ(s.run_calls, 0) << "a batched family is not run utterance by utterance";
        expect_results(r.session, c.statuses, c.texts);
    }
}

TEST(RunBatch, RequestChecks) {
    std::vector<float> audio(10, 0.0f);
    const float* ptrs[] = {audio.data()};
    const int32_t counts[] = {10};
    {
        Rig r;
        // Seeds a previous batch of two, to be found intact after the five refusals below.
        r.s().batch_results.resize(2);
        EXPECT_EQ(orvel_run_batch(nullptr, ptrs, counts, 1, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(orvel_run_batch(r.session, nullptr, counts, 1, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(orvel_run_batch(r.session, ptrs, nullptr, 1, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(orvel_run_batch(r.session, ptrs, counts, 0, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(orvel_run_batch(r.session, ptrs, counts, -2, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(r.s().batch_results.size(), 2u) << "refused requests keep the last batch";
    }
    {
        SCOPED_TRACE("wrong extension kind: nothing runs");
        Rig r(&kBatchedArch);
        orvel::test::fill_utterance_result(r.s(), 5);
        // The stated size is ample, so the unknown kind is what gets refused.
        orvel_ext_header ext{32, ORVEL_EXT_KIND('X', 'X', 'X', 'X'), 0};
        orvel_run_params p = defaults();
        p.ext = &ext;
        EXPECT_EQ(orvel_run_batch(r.session, ptrs, counts, 1, &p), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(r.s().batch_calls + r.s().run_calls, 0);
        // The refusal happens before the current result is cleared, so the seeded text is still
        // there.
        EXPECT_STREQ(orvel_full_text(r.session), "utt5");
    }
}

} // namespace
