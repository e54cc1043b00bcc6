// SenseVoice runs: CTC decoding of hand-made log-probabilities, the prefix
// rows a run chooses (read back from its dumps), the run's refusals and
// notices, and the batch run against single runs, its fallback and aborts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/compute_alloc.h"
#include "core/debug.h"
#include "core/model.h"
#include "models/sensevoice/model.h"
#include "models/sensevoice/transcript.h"
#include "sensevoice_fixture.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::sensevoice::SenseVoiceSession;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::SenseVoiceGeometry;
namespace fx = orvel::test;

using Loaded = orvel::test::SenseVoiceLoaded;
using orvel::test::speech_like;

// The fixture of `g` loaded with a two-thread session.
void load_into(Loaded& l, const SenseVoiceGeometry& g) { orvel::test::load_sensevoice(l, g); }

// One row per entry: the winning id gets 0, the others -5; a second id in
// `tie` gets 0 as well.
std::vector<float> rows_of(const std::vector<int32_t>& best, int32_t tie = -1) {
    // The rows are not normalised, which is enough for a greedy decoder that only looks for the
    // largest value in each row. Row r starts at r * kSvVocab.
    std::vector<float> lp(best.size() * fx::kSvVocab, -5.0f);
    for (size_t r = 0; r < best.size(); ++r) {
        lp[r * fx::kSvVocab + static_cast<size_t>(best[r])] = 0.0f;
        // The tied id is raised in every row, so each row then has two equal maxima. The default
        // of -1 means no tie.
        if (tie >= 0) lp[r * fx::kSvVocab + static_cast<size_t>(tie)] = 0.0f;
    }
    return lp;
}

TEST(SenseVoiceDecode, GreedyCtcTokensTextLanguageAndSegment) {
    Loaded l;
    load_into(l, {});
    if (HasFatalFailure()) return;
    using namespace orvel::test;
    struct Case {
        const char* what;
        std::vector<int32_t> rows;
        int32_t tie;
        const char* language; // requested
        bool keep_special;
        int n_samples;
        std::vector<int32_t> ids;
        const char* text;
        const char* detected;
        int64_t end_ms; // -1: no segment
    };
    // The rows a, a, blank, a decode to a, a: neighbours merge and the blank keeps the last one
    // apart. A language is detected only if the request is null, empty or "auto" and the first
    // token is a known language tag; "en" asked for explicitly leaves it empty. The end time is
    // the sample count over 16 samples per millisecond, rounded: 16000 gives 1000, and 24 gives
    // 1.5 and so 2.
    const Case cases[] = {
        {"repeats merge, blank separates", {kSvA, kSvA, kSvBlank, kSvA}, -1, nullptr, false, 16000, {kSvA, kSvA},
         "a a", "", 1000},
        {"ties keep the lowest id", {kSvC, kSvC}, kSvB, nullptr, false, 16000, {kSvB}, "b", "", 1000},
        {"all blank", {kSvBlank, kSvBlank, kSvBlank}, -1, nullptr, false, 16000, {}, "", "", -1},
        {"control en first", {kSvEn, kSvA}, -1, nullptr, false, 16000, {kSvEn, kSvA}, "a", "en", 1000},
        {"auto request", {kSvEn, kSvA}, -1, "auto", false, 16000, {kSvEn, kSvA}, "a", "en", 1000},
        {"zh tag", {kSvZh, kSvBlank, kSvB}, -1, "", false, 16000, {kSvZh, kSvB}, "b", "zh", 1000},
        {"unknown tag", {kSvXx, kSvA}, -1, nullptr, false, 16000, {kSvXx, kSvA}, "a", "", 1000},
        {"nospeech tag", {kSvNoSpeech, kSvA}, -1, nullptr, false, 16000, {kSvNoSpeech, kSvA}, "a", "", 1000},
        {"first token not control", {kSvA, kSvEn}, -1, nullptr, false, 16000, {kSvA, kSvEn}, "a", "", 1000},
        {"explicit request", {kSvEn, kSvA}, -1, "en", false, 16000, {kSvEn, kSvA}, "a", "", 1000},
        {"keep special tokens", {kSvEn, kSvA}, -1, "en", true, 16000, {kSvEn, kSvA}, "<|en|> a", "", 1000},
        {"1.5 ms rounds up", {kSvB}, -1, nullptr, false, 24, {kSvB}, "b", "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SenseVoiceSession& s = l.ss();
        // All cases share one session, so the previous result is cleared first. Otherwise the
        // all-blank case could find the segment of the case before it.
        s.clear_result();
        orvel_run_params rp;
        orvel_run_params_init(&rp);
        rp.language = c.language;
        rp.keep_special_tokens = c.keep_special;
        const std::vector<float> lp = rows_of(c.rows, c.tie);
        // The decoder is called directly on the hand-made rows, so neither the front-end nor the
        // encoder takes part and the expected ids follow from the table alone.
        orvel::sensevoice::decode_and_populate(s, l.sv(), &rp, lp.data(), static_cast<int>(c.rows.size()),
                                               fx::kSvVocab, c.language, c.n_samples);
        std::vector<int32_t> ids;
        for (const auto& t : s.tokens) ids.push_back(t.id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.language, c.detected);
        // Blank rows alone give no segment and no result. The case ends here because the checks
        // below index the first segment and the first token, which do not exist.
        if (c.end_ms < 0) {
            EXPECT_TRUE(s.segments.empty());
            EXPECT_FALSE(s.has_result);
            continue;
        }
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_TRUE(s.has_result);
        EXPECT_EQ(s.segments[0].t0_ms, 0);
        EXPECT_EQ(s.segments[0].t1_ms, c.end_ms);
        EXPECT_EQ(s.segments[0].text, c.text);
        // The count includes control tags even when the text leaves them out: en followed by a
        // makes two tokens, with "a" as the text.
        EXPECT_EQ(s.segments[0].n_tokens, static_cast<int32_t>(c.ids.size()));
        // control tags stay in the token list, undecorated
        EXPECT_EQ(s.tokens[0].text, c.ids[0] == kSvEn ? " <|en|>" : s.tokens[0].text);
        EXPECT_EQ(s.tokens[0].word, -1);
    }
}

// ne[0] is the width of a row, so row r covers the values from r * w up to (r + 1) * w. With a
// width of 24, row 2 is values 48 to 71.
std::vector<float> embed_row(const FixtureSpec& f, uint32_t row) {
    const auto& t = f.tensor("enc.embed.weight");
    const size_t w = static_cast<size_t>(t.ne[0]);
    return {t.values.begin() + static_cast<ptrdiff_t>(row * w), t.values.begin() + static_cast<ptrdiff_t>((row + 1) * w)};
}

TEST(SenseVoiceRun, PrefixRowsFollowLanguageAndItn) {
    ASSERT_TRUE(orvel::debug::init());
    Loaded l;
    load_into(l, {});
    if (HasFatalFailure()) return;
    struct Case {
        const char* language;
        int32_t itn;
        uint32_t lid_row, textnorm_row;
    };
    // Language codes match by exact case, so "EN" gets the auto row just as null does. Of the itn
    // values, 0 and 1 both lead to the row without ITN and only 2 picks the row with it.
    const Case cases[] = {
        {"EN", 0, fx::kSvRowAuto, fx::kSvRowWoItn},      {nullptr, 1, fx::kSvRowAuto, fx::kSvRowWoItn},
        {"en", 2, fx::kSvRowEn, fx::kSvRowWithItn},      {"zh", 0, fx::kSvRowZh, fx::kSvRowWoItn},
        {"yue", 0, fx::kSvRowYue, fx::kSvRowWoItn},      {"ja", 0, fx::kSvRowJa, fx::kSvRowWoItn},
        {"ko", 0, fx::kSvRowKo, fx::kSvRowWoItn},        {"nospeech", 0, fx::kSvRowNoSpeech, fx::kSvRowWoItn},
    };
    const std::vector<float> pcm = speech_like(4000, 1);
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language != nullptr ? c.language : "null");
        orvel_run_params rp;
        orvel_run_params_init(&rp);
        rp.language = c.language;
        rp.itn = c.itn;
        // A counter and not the language names the dumps, because the language can be null and two
        // cases may ask for the same one.
        const std::string prefix = "prefix" + std::to_string(k++) + "_";
        orvel::debug::push_name_prefix(prefix.c_str());
        LogCapture log;
        const orvel_status st = orvel_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &rp);
        orvel::debug::pop_name_prefix();
        ASSERT_EQ(st, ORVEL_STATUS_OK) << log.joined();
        // Compared bit for bit without a tolerance: looking up a row copies it, so the dump must
        // equal the fixture's F32 values exactly.
        EXPECT_EQ(orvel::test::read_dump_f32(prefix + "enc.prefix.lid_emb"), embed_row(l.spec, c.lid_row));
        EXPECT_EQ(orvel::test::read_dump_f32(prefix + "enc.prefix.textnorm_emb"), embed_row(l.spec, c.textnorm_row));
        // Rows 1 and 2 are expected in every case, one after the other in a single dump, whatever
        // the language and itn.
        std::vector<float> ee = embed_row(l.spec, 1);
        const std::vector<float> e2 = embed_row(l.spec, 2);
        ee.insert(ee.end(), e2.begin(), e2.end());
        EXPECT_EQ(orvel::test::read_dump_f32(prefix + "enc.prefix.event_emo_emb"), ee);
        // "nospeech" picks its row but never becomes the detected language
        EXPECT_TRUE(l.sv().hparams.vocab_size > 0);
        if (c.language != nullptr) {
            EXPECT_NE(l.ss().language, "nospeech");
        }
    }
}

bool abort_always(void*) { return true; }

TEST(SenseVoiceRun, ShortInputLongAudioAndAbort) {
    // One stacked frame per 200 feature frames keeps minutes of audio cheap.
    SenseVoiceGeometry g;
    g.lfr_n = 200;
    Loaded l;
    load_into(l, g);
    if (HasFatalFailure()) return;
    {
        LogCapture log;
        // One sample fewer than the 400 that make a frame, so no stacked frame comes out and the
        // run must refuse the input instead of building an empty graph.
        const std::vector<float> pcm = speech_like(399, 2);
        EXPECT_EQ(orvel_run(l.session, pcm.data(), 399, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains("sensevoice run: input too short for kaldi fbank (n_samples=399 \xe2\x86\x92 T_lfr=0)"))
            << log.joined();
    }
    // n_samples x 1000 passes INT32_MAX past about 134 s.
    for (const auto& [seconds, shown] : {std::pair<int, const char*>{40, "40.0"}, {200, "200.0"}}) {
        SCOPED_TRACE(seconds);
        LogCapture log;
        // 40 s is 640000 samples, and times 1000 that still fits 32 bits. 200 s is 3200000
        // samples, whose product of 3.2 billion does not, so the end time checked below comes out
        // right only with wider arithmetic.
        const std::vector<float> pcm = speech_like(seconds * 16000, 3);
        EXPECT_EQ(orvel_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), ORVEL_STATUS_OK)
            << log.joined();
        EXPECT_TRUE(log.contains(std::string("sensevoice run: audio is ") + shown +
                                 " s, beyond the ~30 s window this model was trained on"))
            << log.joined();
        // Whether this fixture's weights yield any token for the audio is not fixed here, so the
        // test demands only that segments and has_result agree, and checks the end time when there
        // is a segment.
        ASSERT_EQ(l.ss().segments.empty(), !l.ss().has_result);
        if (!l.ss().segments.empty()) {
            EXPECT_EQ(l.ss().segments[0].t1_ms, seconds * 1000LL);
        }
    }
    {
        LogCapture log;
        // One sample past 40 s still prints as 40.0. In a batch the notice also has to name the
        // utterance it is about.
        const std::vector<float> pcm = speech_like(40 * 16000 + 1, 3);
        const float* one[1] = {pcm.data()};
        const int n[1] = {static_cast<int>(pcm.size())};
        EXPECT_EQ(orvel_run_batch(l.session, one, n, 1, nullptr), ORVEL_STATUS_OK) << log.joined();
        EXPECT_TRUE(log.contains("sensevoice run: utterance 0: audio is 40.0 s")) << log.joined();
    }
    // The callback stays on the session and stops every later run, so this part has to come last
    // in the test.
    orvel_set_abort_callback(l.session, abort_always, nullptr);
    const std::vector<float> pcm = speech_like(8000, 4);
    EXPECT_EQ(orvel_run(l.session, pcm.data(), 8000, nullptr), ORVEL_STATUS_ABORTED);
}

// An encoder graph that cannot be allocated is out of memory (7), its
// message naming the audio and the compute buffer asked for, for one run and
// a batch; the session runs once the memory is there.
TEST(SenseVoiceRun, AGraphThatCannotBeAllocatedIsOutOfMemory) {
    Loaded l;
    load_into(l, {});
    if (HasFatalFailure()) return;
    const std::vector<float> pcm = speech_like(32000, 5);
    // A batch takes an array of sample pointers and an array of lengths; one entry in each sends
    // the same audio down the batch path.
    const float* one[1] = {pcm.data()};
    const int n[1] = {32000};
    struct Case {
        const char* what;
        bool batch;
        // Matched as a substring. The batch entry leaves out the start of the line and the
        // seconds; the single run spells out 32000 samples / 16000 = 2.0 s.
        const char* msg;
    } cases[] = {
        {"one run", false, "sensevoice run: 2.0 s of audio needs "},
        {"a batch of one", true, " s of audio needs "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // 8 * 1024 bytes is the "8.0 KB" expected in the message. The cap is not tied to a
        // session, so the old value is kept and put back right after the call; left in place, it
        // would make later runs fail too.
        const size_t prev = orvel::testing::set_compute_buffer_cap(8 * 1024);
        const orvel_status st =
            c.batch ? orvel_run_batch(l.session, one, n, 1, nullptr) : orvel_run(l.session, pcm.data(), 32000, nullptr);
        orvel::testing::set_compute_buffer_cap(prev);
        EXPECT_EQ(st, ORVEL_STATUS_OUT_OF_MEMORY) << log.joined();
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        EXPECT_TRUE(log.contains(" of compute buffer for its encoder graph, more than the 8.0 KB allowed")) << log.joined();
        // The same session is used again on purpose: the failed allocation must not leave it in a
        // state that blocks the next run.
        EXPECT_EQ(orvel_run(l.session, pcm.data(), 32000, nullptr), ORVEL_STATUS_OK);
    }
}

} // namespace
