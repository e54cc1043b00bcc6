// The Granite Speech batch run: the lock-step path against the offline run
// per utterance, the per-utterance path (flash off) with a truncated then a
// finished utterance, refusals per utterance, the batched cache kept for the
// same shape, an abort between utterances, and one tie rule on both paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "granite_rig.h"
#include "support/abort_once.h"

namespace {

using namespace granite_test;
using orvel::test::BatchEntry;

GraniteGeometry encoding_geometry() {
    GraniteGeometry g;
    g.extra_pieces = {"zq"};
    g.merges = {"z q"};
    return g;
}

FixtureSpec switched_spec() {
    const GraniteGeometry g = encoding_geometry();
    FixtureSpec f = orvel::test::make_granite_fixture(g);
    switch_decoder(f, g, ':', 0.35f);
    return f;
}

std::vector<BatchEntry> offline_each(orvel_session* s, const std::vector<std::vector<float>>& utts) {
    std::vector<BatchEntry> out;
    for (const auto& a : utts) {
        const orvel_status st = run_once(s, a);
        out.push_back({st, orvel_full_text(s)});
    }
    return out;
}

std::string repeated(const std::string& piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

// A short utterance (written to the cap) and a long one (ended at once), in
// both orders: each lock-step result equals that utterance's offline run.
TEST(GraniteBatch, LockStepEqualsOfflinePerUtterance) {
    Loaded l;
    load_spec(l, switched_spec());
    ASSERT_NE(l.model, nullptr);
    ASSERT_TRUE(l.gs().dec_flash);
    const std::vector<std::vector<float>> utts = {speechlike(8000, 1), speechlike(48000, 2)};
    const auto offline = offline_each(l.session, utts);
    ASSERT_EQ(offline[0], (BatchEntry{ORVEL_STATUS_OUTPUT_TRUNCATED, repeated("zq", 256)}));
    ASSERT_EQ(offline[1], (BatchEntry{ORVEL_STATUS_OK, ""}));
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "long first" : "short first");
        auto u = utts;
        auto want = offline;
        if (reversed) {
            std::swap(u[0], u[1]);
            std::swap(want[0], want[1]);
        }
        std::vector<BatchEntry> got;
        LogCapture log;
        ASSERT_EQ(orvel::test::run_batch_entries(l.session, u, nullptr, got), ORVEL_STATUS_OK) << log.joined();
        EXPECT_EQ(got, want);
        EXPECT_EQ(l.gs().batched_n_seq, 2);
    }
}

// Flash off: the offline run per utterance, each from a clean slate.
TEST(GraniteBatch, PerUtterancePathKeepsEachOutcome) {
    Loaded l;
    load_spec(l, switched_spec());
    ASSERT_NE(l.model, nullptr);
    l.gs().dec_flash = false;
    std::vector<std::vector<float>> utts = {speechlike(8000, 1), speechlike(48000, 2), {}};
    std::vector<BatchEntry> got;
    LogCapture log;
    ASSERT_EQ(orvel::test::run_batch_entries(l.session, utts, nullptr, got), ORVEL_STATUS_OK) << log.joined();
    const std::vector<BatchEntry> want = {{ORVEL_STATUS_OUTPUT_TRUNCATED, repeated("zq", 256)},
                                          {ORVEL_STATUS_OK, ""},
                                          {ORVEL_STATUS_INVALID_ARGUMENT, ""}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(l.gs().kv_batched.k, nullptr);
}

// Every utterance past the session's cap: each set says 17, the call 0, on
// both paths.
TEST(GraniteBatch, AllTooLong) {
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "lock-step" : "per utterance");
        Loaded l;
        load_spec(l, switched_spec(), ORVEL_PRECISION_AUTO, 300);
        ASSERT_NE(l.model, nullptr);
        l.gs().dec_flash = flash;
        const std::vector<std::vector<float>> utts = {speechlike(48000, 1), speechlike(56000, 2)};
        std::vector<BatchEntry> got;
        LogCapture log;
        ASSERT_EQ(orvel::test::run_batch_entries(l.session, utts, nullptr, got), ORVEL_STATUS_OK);
        const std::vector<BatchEntry> want = {{ORVEL_STATUS_AUDIO_TOO_LONG, ""}, {ORVEL_STATUS_AUDIO_TOO_LONG, ""}};
        EXPECT_EQ(got, want);
        if (flash) {
            EXPECT_TRUE(log.contains("granite run_batch: utterance 1 input too long")) << log.joined();
        }
    }
}

// The batched cache is kept (and cleared) for a batch of the same size and
// length and made anew for another size.
TEST(GraniteBatch, BatchedCacheKeptForTheSameShape) {
    Loaded l;
    load_spec(l, switched_spec());
    ASSERT_NE(l.model, nullptr);
    const std::vector<std::vector<float>> two = {speechlike(8000, 1), speechlike(48000, 2)};
    std::vector<BatchEntry> first, second, third;
    ASSERT_EQ(orvel::test::run_batch_entries(l.session, two, nullptr, first), ORVEL_STATUS_OK);
    const ggml_tensor* k = l.gs().kv_batched.k;
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(l.gs().kv_batched.n_ctx, 1024);
    ASSERT_EQ(orvel::test::run_batch_entries(l.session, two, nullptr, second), ORVEL_STATUS_OK);
    EXPECT_EQ(l.gs().kv_batched.k, k);
    EXPECT_EQ(second, first);
    const std::vector<std::vector<float>> three = {two[0], two[1], speechlike(9000, 3)};
    ASSERT_EQ(orvel::test::run_batch_entries(l.session, three, nullptr, third), ORVEL_STATUS_OK);
    EXPECT_EQ(l.gs().kv_batched.n_batch, 3);
    EXPECT_EQ(l.gs().batched_n_seq, 3);
    ASSERT_EQ(third.size(), 3u);
    EXPECT_EQ(third[0], first[0]);
    EXPECT_EQ(third[1], first[1]);
}

TEST(GraniteBatch, AbortBeforeTheSecondUtterance) {
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "lock-step" : "per utterance");
        Loaded l;
        load_spec(l, switched_spec());
        ASSERT_NE(l.model, nullptr);
        l.gs().dec_flash = flash;
        orvel::test::OneShotAbort abort;
        abort.stop_at = 2;
        orvel_set_abort_callback(l.session, &orvel::test::OneShotAbort::poll, &abort);
        const std::vector<std::vector<float>> utts = {speechlike(48000, 1), speechlike(48000, 2)};
        std::vector<BatchEntry> got;
        EXPECT_EQ(orvel::test::run_batch_entries(l.session, utts, nullptr, got), ORVEL_STATUS_ABORTED);
        EXPECT_TRUE(l.gs().aborted);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].status, ORVEL_STATUS_ABORTED);
    }
}

// Two equal rows lead every logit: the first token (the host's argmax on the
// offline path, ggml's in the lock-step prompt pass) and every step pick the
// later one on both paths.
TEST(GraniteBatch, TiesGoTheSameWayOnBothPaths) {
    const GraniteGeometry g = encoding_geometry();
    FixtureSpec f = orvel::test::make_granite_fixture(g);
    tie_decoder(f, g, 'x', 'y');
    Loaded l;
    load_spec(l, f);
    ASSERT_NE(l.model, nullptr);
    const std::vector<std::vector<float>> utts = {speechlike(8000, 1), speechlike(12000, 2)};
    const auto offline = offline_each(l.session, utts);
    const BatchEntry want{ORVEL_STATUS_OUTPUT_TRUNCATED, repeated("y", 256)};
    EXPECT_EQ(offline[0], want);
    EXPECT_EQ(offline[1], want);
    std::vector<BatchEntry> got;
    ASSERT_EQ(orvel::test::run_batch_entries(l.session, utts, nullptr, got), ORVEL_STATUS_OK);
    EXPECT_EQ(got, offline);
}

} // namespace
