// SenseVoice batch runs: the batched path against single runs (ids and the
// dumped log-probabilities), the per-utterance fallback, and aborts (one the
// callback answers once inside a fallback run ends the batch).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/model.h"
#include "models/sensevoice/model.h"
#include "sensevoice_fixture.h"
#include "support/abort_once.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::test::LogCapture;
using orvel::test::SenseVoiceGeometry;

using Loaded = orvel::test::SenseVoiceLoaded;
using orvel::test::speech_like;

// The fixture of `g` loaded with a two-thread session.
void load_into(Loaded& l, const SenseVoiceGeometry& g) { orvel::test::load_sensevoice(l, g); }

std::vector<int32_t> ids_of(const std::vector<orvel_session::TokenEntry>& t) {
    std::vector<int32_t> ids;
    for (const auto& e : t) ids.push_back(e.id);
    return ids;
}

TEST(SenseVoiceBatch, MixedLengthsEqualTheirSingleRuns) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    Loaded l;
    load_into(l, {});
    if (HasFatalFailure()) return;
    // The first clip runs alone, the other two (within a quarter of each
    // other's length) as one padded graph: each must still equal its own run,
    // in the caller's order.
    const std::vector<float> a = speech_like(16000, 5), b = speech_like(48000, 6), c = speech_like(43008, 7);
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    rp.keep_special_tokens = true;
    struct Single {
        std::vector<int32_t> ids;
        std::string text;
        std::vector<float> lp;
    };
    std::vector<Single> singles;
    for (const auto* pcm : {&a, &b, &c}) {
        const std::string prefix = "single" + std::to_string(singles.size()) + "_";
        orvel::debug::push_name_prefix(prefix.c_str());
        ASSERT_EQ(orvel_run(l.session, pcm->data(), static_cast<int>(pcm->size()), &rp), ORVEL_STATUS_OK);
        orvel::debug::pop_name_prefix();
        singles.push_back({ids_of(l.ss().tokens), l.ss().text, orvel::test::read_dump_f32(prefix + "ctc.log_probs")});
    }
    const float* pcms[3] = {a.data(), b.data(), c.data()};
    const int ns[3] = {16000, 48000, 43008};
    orvel::debug::push_name_prefix("batch_");
    LogCapture log;
    ASSERT_EQ(orvel::sensevoice::run_batch(l.session, pcms, ns, 3, &rp), ORVEL_STATUS_OK) << log.joined();
    orvel::debug::pop_name_prefix();
    const auto& res = l.ss().batch_results;
    ASSERT_EQ(res.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(res[i].status, ORVEL_STATUS_OK);
        EXPECT_EQ(ids_of(res[i].tokens), singles[i].ids);
        EXPECT_EQ(res[i].text, singles[i].text);
        ASSERT_EQ(res[i].segments.empty(), singles[i].ids.empty());
        if (!res[i].segments.empty()) {
            EXPECT_EQ(res[i].segments[0].t1_ms, ns[i] / 16);
        }
        // only the utterance's own rows are dumped and decoded
        const std::vector<float> got = orvel::test::read_dump_f32("batch_ctc.log_probs.b" + std::to_string(i));
        ASSERT_EQ(got.size(), singles[i].lp.size());
        for (size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(got[k], singles[i].lp[k], 1e-4) << k;
    }
}

TEST(SenseVoiceBatch, IdenticalUtterancesGiveIdenticalResults) {
    Loaded l;
    load_into(l, {});
    if (HasFatalFailure()) return;
    const std::vector<float> a = speech_like(20000, 8);
    const float* pcms[2] = {a.data(), a.data()};
    const int ns[2] = {20000, 20000};
    ASSERT_EQ(orvel::sensevoice::run_batch(l.session, pcms, ns, 2, nullptr), ORVEL_STATUS_OK);
    const auto& res = l.ss().batch_results;
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(ids_of(res[0].tokens), ids_of(res[1].tokens));
    EXPECT_EQ(res[0].text, res[1].text);
}

// A padded batch past the published length: the host operators keep its
// attention linear and run it as one graph; outside them its score tables
// would grow with the square of the longest item, so the utterances go one
// by one through the offline run. Either way each result is its single run's.
TEST(SenseVoiceBatch, PaddedBatchPastThePublishedLength) {
    SenseVoiceGeometry g;
    g.lfr_n = 200; // one stacked frame per 2 s keeps a long batch cheap
    Loaded l;
    load_into(l, g);
    if (HasFatalFailure()) return;
    const std::vector<float> a = speech_like(40 * 16000, 5), b = speech_like(10 * 16000, 6);
    std::vector<std::vector<int32_t>> singles;
    for (const auto* pcm : {&a, &b}) {
        ASSERT_EQ(orvel_run(l.session, pcm->data(), static_cast<int>(pcm->size()), nullptr), ORVEL_STATUS_OK);
        singles.push_back(ids_of(l.ss().tokens));
    }
    struct Case {
        const char* what;
        bool host;
        const char* log; // the warning of the path taken
    };
    const Case cases[] = {
        {"host operators: one padded graph", true, "sensevoice run: utterance 0: audio is 40.0 s"},
        {"graph attention: one by one", false, "sensevoice run: audio is 40.0 s"},
    };
    const float* pcms[2] = {a.data(), b.data()};
    const int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        l.sv().weights.host = c.host;
        LogCapture log;
        ASSERT_EQ(orvel_run_batch(l.session, pcms, ns, 2, nullptr), ORVEL_STATUS_OK) << log.joined();
        EXPECT_TRUE(log.contains(c.log)) << log.joined();
        const auto& res = l.ss().batch_results;
        ASSERT_EQ(res.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(res[i].status, ORVEL_STATUS_OK) << i;
            EXPECT_EQ(ids_of(res[i].tokens), singles[i]) << i;
        }
    }
}

struct Counter {
    int calls = 0;
    int abort_at = 0; // the call that answers true
};

bool count_abort(void* p) {
    auto* c = static_cast<Counter*>(p);
    return ++c->calls == c->abort_at;
}

TEST(SenseVoiceBatch, FallbackStatusesAndAborts) {
    Loaded l;
    load_into(l, {});
    if (HasFatalFailure()) return;
    const std::vector<float> a = speech_like(12000, 9), b = speech_like(100, 10), c = speech_like(9000, 11);
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    rp.keep_special_tokens = true;
    struct Case {
        const char* what;
        const float* middle;
        int middle_n;
        int abort_at;
        orvel_status call;
        std::vector<int32_t> statuses;
    };
    const Case cases[] = {
        {"too short middle", b.data(), 100, 0, ORVEL_STATUS_OK, {0, 1, 0}},
        {"null middle", nullptr, 100, 0, ORVEL_STATUS_OK, {0, 1, 0}},
        // the batched path polls before decoding each utterance
        {"abort at the second slice", c.data(), 9000, 2, ORVEL_STATUS_ABORTED, {0}},
        // fallback poll, then the run's own poll of the second utterance: the
        // third is not run although the callback answers false again
        {"abort at the run's own poll", b.data(), 100, 4, ORVEL_STATUS_ABORTED, {0, 13}},
        {"abort at the fallback's poll", b.data(), 100, 3, ORVEL_STATUS_ABORTED, {0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Counter counter;
        counter.abort_at = k.abort_at;
        orvel_set_abort_callback(l.session, count_abort, &counter);
        l.ss().batch_results.clear();
        const float* pcms[3] = {a.data(), k.middle, c.data()};
        const int ns[3] = {12000, k.middle_n, 9000};
        LogCapture log;
        EXPECT_EQ(orvel::sensevoice::run_batch(l.session, pcms, ns, 3, &rp), k.call) << log.joined();
        std::vector<int32_t> statuses;
        for (const auto& r : l.ss().batch_results) statuses.push_back(r.status);
        EXPECT_EQ(statuses, k.statuses);
    }
}

// A fallback run that fails at its own abort poll must not hand back the
// previous utterance's text under its failure status.
TEST(SenseVoiceBatch, FallbackAbortCarriesNoStaleText) {
    Loaded l;
    load_into(l, {});
    if (HasFatalFailure()) return;
    const std::vector<float> a = speech_like(12000, 9), b = speech_like(100, 10), c = speech_like(9000, 11);
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    rp.keep_special_tokens = true;
    // the short utterance last sends the batch to the fallback; polls:
    // fallback(0), run(0), fallback(1), run(1) aborts and ends the batch
    Counter counter;
    counter.abort_at = 4;
    orvel_set_abort_callback(l.session, count_abort, &counter);
    const float* pcms[3] = {a.data(), c.data(), b.data()};
    const int ns[3] = {12000, 9000, 100};
    EXPECT_EQ(orvel::sensevoice::run_batch(l.session, pcms, ns, 3, &rp), ORVEL_STATUS_ABORTED);
    EXPECT_EQ(counter.calls, 4);
    const auto& res = l.ss().batch_results;
    ASSERT_EQ(res.size(), 2u);
    ASSERT_EQ(res[0].status, ORVEL_STATUS_OK);
    ASSERT_FALSE(res[0].text.empty()) << "the first utterance should decode to something";
    EXPECT_EQ(res[1].status, ORVEL_STATUS_ABORTED);
    EXPECT_TRUE(res[1].text.empty());
    EXPECT_TRUE(res[1].tokens.empty());
    EXPECT_TRUE(res[1].segments.empty());
}

// Wherever the one answer falls, the fallback ends there.
TEST(SenseVoiceBatch, FallbackEndsOnAnAbortSeenOnce) {
    Loaded l;
    load_into(l, {});
    if (HasFatalFailure()) return;
    orvel::test::expect_one_shot_aborts_end_batch(
        l.session, {speech_like(12000, 9), speech_like(100, 10), speech_like(9000, 11), speech_like(8000, 12)});
}

} // namespace
