// Parakeet batch runs: one padded graph must give every utterance exactly what
// its own offline run gives, in both pre-encoder styles; the per-utterance
// fallback, abort and prompt refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/model.h"
#include "models/parakeet/model.h"
#include "models/parakeet/run_batch.h"
#include "parakeet_fixture.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::parakeet::ParakeetSession;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::make_parakeet_fixture;
using orvel::test::ParakeetGeometry;
using orvel::test::TempDir;

// Makes a repeatable voice-like signal at 16 kHz: a gliding tone with eight harmonics, plus faint
// noise. The same seed gives the same samples, and a longer clip starts with the shorter one.
std::vector<float> tone_mix(int32_t n, uint32_t seed) {
    std::vector<float> x(static_cast<size_t>(n));
    uint32_t r = seed;
    double phase = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        // The phase is accumulated because the pitch moves between 70 and 230 Hz; adding small
        // steps keeps the wave continuous. The eighth harmonic peaks at 1840 Hz, well below the
        // 8000 Hz limit.
        phase += 2.0 * M_PI * (150.0 + 80.0 * std::sin(2.0 * M_PI * (0.9 + 0.1 * seed) * t)) / 16000.0;
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h * (1.0 + 0.7 * std::sin(2.0 * M_PI * 1.1 * h * t));
        // Unsigned overflow wraps, which this generator relies on. The upper 24 bits divided by
        // 2^24 lie in [0, 1), so the noise added below stays within ±0.025.
        r = r * 1664525u + 1013904223u;
        x[static_cast<size_t>(i)] = static_cast<float>(0.2 * v + (static_cast<double>(r >> 8) / 16777216.0 - 0.5) * 0.05);
    }
    return x;
}

// Larger head weights so that the decoders choose between tokens and blanks
// frame by frame instead of following the biases.
void sharpen_head(FixtureSpec& f) {
    // These tensors exist only with a transducer head, and the change has to be made before open()
    // writes the spec. The biases keep their size.
    for (const char* name : {"joint.enc.weight", "joint.pred.weight", "joint.out.weight", "pred.embed.weight"}) {
        std::vector<float> v = f.tensor(name).values;
        for (float& x : v) x *= 6.0f;
        f.set_tensor_values(name, v);
    }
}

// The session is freed before the model it was created from. The directory is a member, so it is
// destroyed after both.
struct Loaded {
    TempDir dir;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    ~Loaded() {
        if (session != nullptr) orvel_session_free(session);
        if (model != nullptr) orvel_model_free(model);
    }
    // Valid only after open() has succeeded: with a null session the cast yields null and there is
    // nothing to dereference.
    ParakeetSession& ps() { return *dynamic_cast<ParakeetSession*>(session); }
};

// A failed ASSERT leaves only this function, not the test that called it. The session then stays
// null, which is why the tests check it before going on.
void open(const FixtureSpec& f, Loaded& l) {
    const auto path = l.dir / "m.gguf";
    ASSERT_TRUE(f.write(path));
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    LogCapture log;
    ASSERT_EQ(orvel_model_load_file(path.c_str(), &lp, &l.model), ORVEL_STATUS_OK) << log.joined();
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 2;
    ASSERT_EQ(orvel_session_init(l.model, &sp, &l.session), ORVEL_STATUS_OK);
}

struct Utt {
    std::vector<int32_t> ids;
    std::vector<float> enc; // frame-major [frames][d]
    std::string text;
};

// Everything is copied out at once, because a later run on the same session, batched or not,
// overwrites its encoder output.
Utt offline(Loaded& l, const std::vector<float>& pcm, const orvel_run_params* rp) {
    Utt u;
    EXPECT_EQ(orvel_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), rp), ORVEL_STATUS_OK);
    for (int32_t i = 0; i < orvel_n_tokens(l.session); ++i) {
        orvel_token t;
        orvel_token_init(&t);
        orvel_get_token(l.session, i, &t);
        u.ids.push_back(t.id);
    }
    u.enc = l.ps().enc_out_host;
    u.text = orvel_full_text(l.session);
    return u;
}

// Collects ids just as offline() does, so the two lists can be compared directly.
std::vector<int32_t> batch_ids(const orvel_session* s, int32_t b) {
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < orvel_batch_n_tokens(s, b); ++i) {
        orvel_token t;
        orvel_token_init(&t);
        orvel_batch_get_token(s, b, i, &t);
        ids.push_back(t.id);
    }
    return ids;
}

struct EqualCase {
    const char* what;
    void (*shape)(ParakeetGeometry&);
    std::vector<int32_t> lengths; // samples
};

TEST(ParakeetBatch, EqualsOfflineRuns) {
    // In hops of 160 samples, the second case is 75, 40, 61 and 21 long, and the causal one adds
    // 39. The last case has 25, 69 and 65: padding 65 to 69 is cheap, but padding 25 to 69 would
    // add 44 hops.
    const EqualCase cases[] = {
        {"regular, equal lengths", [](ParakeetGeometry&) {}, {9600, 9600}},
        {"regular, unequal lengths", [](ParakeetGeometry&) {}, {12000, 6400, 9760, 3360}},
        // Causal stages map T -> T/2 + 1 and pad one frame on the right, so
        // odd and even frame counts both matter.
        {"causal, unequal lengths",
         [](ParakeetGeometry& g) {
             g.att_style = "chunked_limited";
             g.att_left = 4;
             g.att_right = 1;
             g.conv_left = 4;
             g.conv_right = 0;
         },
         {12000, 6400, 9760, 3360, 6240}},
        // 11040 and 10400 share a padded graph, 4000 gets one of its own
        {"layer-norm convolution, unequal lengths",
         [](ParakeetGeometry& g) { g.conv_norm = "layer_norm"; },
         {4000, 11040, 10400}},
    };
    for (const EqualCase& c : cases) {
        SCOPED_TRACE(c.what);
        ParakeetGeometry g;
        g.head = "rnnt";
        c.shape(g);
        FixtureSpec f = make_parakeet_fixture(g);
        sharpen_head(f);
        Loaded l;
        open(f, l);
        if (l.session == nullptr) return;
        std::vector<std::vector<float>> pcm;
        for (size_t i = 0; i < c.lengths.size(); ++i) pcm.push_back(tone_mix(c.lengths[i], static_cast<uint32_t>(i + 1)));
        std::vector<Utt> want;
        // The reference runs use the same session as the batch, so they have to finish and be
        // stored first.
        for (const auto& p : pcm) want.push_back(offline(l, p, nullptr));

        std::vector<const float*> ptrs;
        for (const auto& p : pcm) ptrs.push_back(p.data());
        ASSERT_EQ(orvel_run_batch(l.session, ptrs.data(), c.lengths.data(), static_cast<int32_t>(pcm.size()), nullptr),
                  ORVEL_STATUS_OK);
        ASSERT_EQ(orvel_batch_n_results(l.session), static_cast<int32_t>(pcm.size()));
        const std::vector<float>& enc = l.ps().enc_out_host;
        const size_t d = static_cast<size_t>(g.d_model);
        // Every utterance gets an equally large slot in the batch output, even when several graphs
        // were run. Utterance b starts at b * stride, and whatever follows its own frames in the
        // slot is not compared.
        const size_t stride = enc.size() / pcm.size();
        size_t any_tokens = 0;
        for (size_t b = 0; b < pcm.size(); ++b) {
            SCOPED_TRACE("utterance " + std::to_string(b));
            EXPECT_EQ(orvel_batch_status(l.session, static_cast<int32_t>(b)), ORVEL_STATUS_OK);
            EXPECT_EQ(batch_ids(l.session, static_cast<int32_t>(b)), want[b].ids);
            EXPECT_EQ(std::string(orvel_batch_full_text(l.session, static_cast<int32_t>(b))), want[b].text);
            any_tokens += want[b].ids.size();
            // This must stop the test on failure, since the loop below would otherwise read into
            // the next utterance's slot or past the end.
            ASSERT_LE(want[b].enc.size(), stride);
            // Tokens and text must match exactly, but encoder values get a small tolerance for
            // floating-point differences between the padded and the single graph.
            double worst = 0.0;
            for (size_t k = 0; k < want[b].enc.size(); ++k) {
                worst = std::max(worst, static_cast<double>(std::fabs(enc[b * stride + k] - want[b].enc[k])));
            }
            EXPECT_LT(worst, 1e-5) << "frames " << want[b].enc.size() / d;
        }
        EXPECT_GT(any_tokens, 0u) << "the fixture decodes nothing; the token check would be empty";
    }
}

// Which utterances share a padded graph: the padding a group adds stays
// within an eighth of its real frames.
TEST(ParakeetBatch, LengthGroups) {
    // The expected groups hold input indices, longest utterance first. For 1000 and 600, padding
    // adds 400 frames to 1600 real ones, more than the 200 allowed, so they split. For 75 and 61
    // it adds 14, within 136 / 8 = 17, so they stay together; adding 40 as well would raise the
    // padding to 49 against a limit of 22.
    const struct {
        std::vector<int32_t> frames;
        std::vector<std::vector<int32_t>> want;
    } cases[] = {
        {{100}, {{0}}},
        {{80, 80, 80}, {{0, 1, 2}}},
        {{1000, 600}, {{0}, {1}}},
        {{600, 1000, 950}, {{1, 2}, {0}}},
        // four padded to 1000 would be 4000 frames for 3550 real ones
        {{1000, 900, 850, 800}, {{0, 1, 2}, {3}}},
        {{75, 40, 61, 21, 39}, {{0, 2}, {1, 4}, {3}}},
        {{50, 50, 44, 44}, {{0, 1, 2, 3}}},
    };
    for (const auto& c : cases) {
        std::string what;
        for (int32_t f : c.frames) what += std::to_string(f) + " ";
        EXPECT_EQ(orvel::parakeet::length_groups(c.frames), c.want) << what;
    }
}

// Utterances that are not features (no samples) send the batch down the
// per-utterance path; abort is polled before each utterance in both paths.
TEST(ParakeetBatch, FallbackAndAbort) {
    ParakeetGeometry g;
    g.head = "rnnt";
    FixtureSpec f = make_parakeet_fixture(g);
    sharpen_head(f);
    Loaded l;
    open(f, l);
    if (l.session == nullptr) return;
    const std::vector<float> a = tone_mix(8000, 1), b = tone_mix(5600, 2);
    const Utt wa = offline(l, a, nullptr), wb = offline(l, b, nullptr);

    struct Case {
        const char* what;
        std::vector<const float*> ptrs;
        std::vector<int32_t> lens;
        bool abort_after_first;
        orvel_status want;
        std::vector<int32_t> statuses;
    };
    // A refused item gets status 1 while its neighbours and the call as a whole still succeed. In
    // the null case the length stays at 8000, so the pointer alone marks the item. On abort, the
    // utterance that was never started leaves no entry.
    const Case cases[] = {
        {"null samples", {a.data(), nullptr, b.data()}, {8000, 8000, 5600}, false, ORVEL_STATUS_OK, {0, 1, 0}},
        {"zero length", {a.data(), b.data(), b.data()}, {8000, 0, 5600}, false, ORVEL_STATUS_OK, {0, 1, 0}},
        {"abort in the fallback", {a.data(), nullptr, b.data()}, {8000, 8000, 5600}, true, ORVEL_STATUS_ABORTED, {0}},
        {"abort in the batched decode", {a.data(), b.data()}, {8000, 5600}, true, ORVEL_STATUS_ABORTED, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ParakeetSession& s = l.ps();
        // run_batch is called directly here, so the test resets the session itself. Results left
        // from the previous case would also make the abort callback fire at the first poll.
        s.batch_results.clear();
        s.aborted = false;
        if (c.abort_after_first) {
            // The callback turns true as soon as one result is stored, so utterance 0 completes
            // and the poll before the next one stops the batch.
            orvel_set_abort_callback(
                l.session, [](void* u) { return !static_cast<ParakeetSession*>(u)->batch_results.empty(); }, &s);
        } else {
            orvel_set_abort_callback(l.session, nullptr, nullptr);
        }
        const orvel_status st = orvel::parakeet::run_batch(l.session, c.ptrs.data(), c.lens.data(),
                                                           static_cast<int32_t>(c.ptrs.size()), nullptr);
        EXPECT_EQ(st, c.want);
        EXPECT_EQ(s.aborted, c.abort_after_first);
        ASSERT_EQ(s.batch_results.size(), c.statuses.size());
        for (size_t i = 0; i < c.statuses.size(); ++i) EXPECT_EQ(s.batch_results[i].status, c.statuses[i]) << i;
        // Only the cases without an abort have three entries, and in each of them the refused
        // utterance is the middle one.
        if (c.statuses.size() == 3) {
            EXPECT_FALSE(s.batch_results[1].has_result);
            EXPECT_EQ(s.batch_results[0].text, wa.text);
            EXPECT_EQ(s.batch_results[2].text, wb.text);
        }
        EXPECT_EQ(s.batch_results[0].text, wa.text);
    }
    orvel_set_abort_callback(l.session, nullptr, nullptr);
}

// A stop answered once, at a run's own poll, ends the per-utterance path
// there: the utterances after it are not run.
TEST(ParakeetBatch, FallbackEndsOnAnAbortSeenOnce) {
    ParakeetGeometry g;
    g.head = "rnnt";
    FixtureSpec f = make_parakeet_fixture(g);
    sharpen_head(f);
    Loaded l;
    open(f, l);
    if (l.session == nullptr) return;
    const std::vector<float> a = tone_mix(8000, 1), b = tone_mix(5600, 2);
    const Utt wa = offline(l, a, nullptr);
    const float* ptrs[4] = {a.data(), nullptr, b.data(), a.data()};
    const int32_t lens[4] = {8000, 8000, 5600, 8000};
    // polls: before utterance 0, its run's, before 1, before 2, its run's, ...
    struct Case {
        int stop_at;
        std::vector<int32_t> statuses;
    };
    // The null utterance 1 takes one poll, the others two. Stopping at poll 2 hits utterance 0's
    // own run, which is recorded as 13; poll 3 comes before utterance 1, so only the finished 0
    // remains. Polls 5 and 7 fall inside the runs of utterances 2 and 3.
    const Case cases[] = {{2, {13}}, {3, {0}}, {5, {0, 1, 13}}, {7, {0, 1, 0, 13}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop_at);
        ParakeetSession& s = l.ps();
        s.batch_results.clear();
        s.aborted = false;
        int polls = c.stop_at;
        // The countdown reaches zero once and then goes negative, so later polls answer no. Code
        // that forgot the stop would carry on and leave extra results.
        orvel_set_abort_callback(l.session, [](void* u) { return --*static_cast<int*>(u) == 0; }, &polls);
        EXPECT_EQ(orvel::parakeet::run_batch(l.session, ptrs, lens, 4, nullptr), ORVEL_STATUS_ABORTED);
        // polls is local to this iteration, so the callback has to be removed before it goes out
        // of scope.
        orvel_set_abort_callback(l.session, nullptr, nullptr);
        EXPECT_TRUE(s.aborted);
        ASSERT_EQ(s.batch_results.size(), c.statuses.size());
        for (size_t i = 0; i < c.statuses.size(); ++i) EXPECT_EQ(s.batch_results[i].status, c.statuses[i]) << i;
        if (c.statuses[0] == 0) {
            EXPECT_EQ(s.batch_results[0].text, wa.text);
        }
    }
}

TEST(ParakeetBatch, PromptLanguageOutsideTheDictionary) {
    ParakeetGeometry g;
    g.head = "rnnt";
    g.num_prompts = 2;
    g.prompt_locales = {"en", "fr"};
    g.prompt_indices = {0, 1};
    Loaded l;
    open(make_parakeet_fixture(g), l);
    if (l.session == nullptr) return;
    const std::vector<float> a = tone_mix(8000, 1), b = tone_mix(4800, 2);
    const float* ptrs[] = {a.data(), b.data()};
    const int32_t lens[] = {8000, 4800};
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    rp.language = "xx";
    ParakeetSession& s = l.ps();
    // Cleared first, so that the emptiness check below shows the refused call stored nothing, not
    // even a failed entry per utterance.
    s.batch_results.clear();
    LogCapture log;
    EXPECT_EQ(orvel::parakeet::run_batch(l.session, ptrs, lens, 2, &rp), ORVEL_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(s.batch_results.empty());
    EXPECT_NE(log.joined().find("parakeet run_batch: language \"xx\" not in prompt dictionary"), std::string::npos)
        << log.joined();

    // A language in the dictionary: each item gets the same prompt as its own run.
    rp.language = "fr";
    const Utt wb = offline(l, b, &rp);
    s.batch_results.clear();
    ASSERT_EQ(orvel::parakeet::run_batch(l.session, ptrs, lens, 2, &rp), ORVEL_STATUS_OK);
    ASSERT_EQ(s.batch_results.size(), 2u);
    const size_t stride = s.enc_out_host.size() / 2;
    double worst = 0.0;
    // Utterance b is the second item, so its values start one stride into the output. It is also
    // the shorter one, so only its own frames are compared.
    for (size_t k = 0; k < wb.enc.size(); ++k) {
        worst = std::max(worst, static_cast<double>(std::fabs(s.enc_out_host[stride + k] - wb.enc[k])));
    }
    EXPECT_LT(worst, 1e-5);
}

} // namespace
