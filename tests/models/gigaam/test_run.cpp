// GigaAM runs end to end, both heads: token times and the text's leading
// space, the long-audio warning, abort and too-short audio, batches against
// single runs (with and without padding masks) and the per-utterance
// fallback (an abort answered once inside it ends the batch), a model
// without blocks, and RNN-T sessions of one model decoding at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/debug.h"
#include "ggml-backend.h"
#include "core/model.h"
#include "gigaam_fixture.h"
#include "models/gigaam/encoder.h"
#include "models/gigaam/model.h"
#include "models/gigaam/run.h"
#include "support/abort_once.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::gigaam::GigaamModel;
using orvel::gigaam::GigaamSession;
using orvel::test::FixtureSpec;
using orvel::test::GigaamGeometry;
using orvel::test::LogCapture;
using orvel::test::TempDir;

// Owns one loaded fixture for the length of a test. The destructor body frees the session before
// the model it was opened on, and the members go after it, so the temporary directory outlives
// both handles. The handles stay null until open() fills them.
struct Opened {
    TempDir dir;
    FixtureSpec spec;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    ~Opened() {
        orvel_session_free(session);
        orvel_model_free(model);
    }
    // The casts are unchecked: they hold because open() loads a GigaAM file, and they may be used
    // once it has filled the handles.
    GigaamModel& gm() { return *static_cast<GigaamModel*>(model); }
    GigaamSession& gs() { return *static_cast<GigaamSession*>(session); }
};

// Returns void because gtest's ASSERT macros need it, and they leave this function alone, not the
// calling test. `mutate` changes the spec after it is built and before it is written, so the
// loader sees the changed file. It is a plain function pointer, so a lambda passed here cannot
// capture.
void open(Opened& o, const GigaamGeometry& g, void (*mutate)(FixtureSpec&) = nullptr) {
    o.spec = orvel::test::make_gigaam_fixture(g);
    if (mutate != nullptr) mutate(o.spec);
    ASSERT_TRUE(o.spec.write(o.dir / "m.gguf"));
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    // Captured so that a failed load prints the loader's own messages with the assertion.
    LogCapture log;
    ASSERT_EQ(orvel_model_load_file((o.dir / "m.gguf").c_str(), &p, &o.model), ORVEL_STATUS_OK) << log.joined();
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 2;
    ASSERT_EQ(orvel_session_init(o.model, &sp, &o.session), ORVEL_STATUS_OK);
}

// A voiced-sounding signal at 16 kHz, the same for a given n and seed: four harmonics of 120 + 30
// * seed Hz with amplitude 1/h, swelling twice a second between 0.2 and 1.0 of full level, plus
// faint noise. Seed 1 gives 150, 300, 450 and 600 Hz. The seed moves both pitch and noise, so
// utterances with different seeds differ clearly.
std::vector<float> speech_like(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        double v = 0.0;
        for (int h = 1; h <= 4; ++h) v += std::sin(6.283185307179586 * (120.0 + 30.0 * seed) * h * t) / h;
        x[i] = static_cast<float>(0.3 * v * (0.6 + 0.4 * std::sin(6.283185307179586 * 2.0 * t))) + noise(rng);
    }
    return x;
}

// Opens the dump at its end, so tellg() gives the byte size, then rewinds to read it. A missing
// file gives an empty vector, which the callers' size checks turn into a failure.
std::vector<float> read_dump(const std::string& name) {
    std::ifstream f(std::string(orvel::debug::dump_dir()) + "/" + name + ".f32", std::ios::binary | std::ios::ate);
    std::vector<float> v;
    if (!f) return v;
    v.resize(static_cast<size_t>(f.tellg()) / sizeof(float));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

std::vector<int32_t> ids_of(const orvel_session& s) {
    std::vector<int32_t> ids;
    for (const auto& t : s.tokens) ids.push_back(t.id);
    return ids;
}

// Tokens at the frames a hand-made CTC head picks: times, fields and the
// text's leading space.
TEST(GigaamRun, TokensAndText) {
    GigaamGeometry g;
    g.head = "ctc";
    Opened o;
    open(o, g, [](FixtureSpec& f) {
        // The escape bytes are U+2581, the tokenizer's space mark. The literals are split because
        // "a" and "b" are hex digits and would otherwise be read as part of the escape. The blank
        // is the last id, 5.
        f.set_arr_str("tokenizer.ggml.tokens", {"\xe2\x96\x81" "a", "\xe2\x96\x81\xe2\x96\x81" "b", "c", "x", "y", "<blank>"});
    });
    // class k follows encoder channel k
    auto& host = o.gm().host;
    host.ctc_w.assign(host.ctc_w.size(), 0.0f);
    // One weight of 1 per class at (k, k) of a table with d_model columns, and no bias, so the
    // score of class k is the value of channel k.
    for (int k = 0; k < 6; ++k) host.ctc_w[static_cast<size_t>(k * g.d_model + k)] = 1.0f;
    host.ctc_b.assign(6, 0.0f);
    // Five encoder frames in which frame 3 lights the wanted id and the others light channel 5,
    // the blank. The lit channel is 4 against 0, so the best class is never a tie, and one token
    // comes out.
    auto frames_with = [&](int id_at_3) {
        std::vector<float> enc(static_cast<size_t>(5 * g.d_model), 0.0f);
        for (int t = 0; t < 5; ++t) enc[static_cast<size_t>(t * g.d_model + (t == 3 ? id_at_3 : 5))] = 4.0f;
        return enc;
    };
    // Just one leading space is dropped: a single mark before "a" vanishes, two before "b" leave
    // one, and "c" has none to lose.
    const struct {
        int id;
        const char* text;
    } cases[] = {{0, "a"}, {1, " b"}, {2, "c"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<float> enc = frames_with(c.id);
        // Calls the decode stage directly with the made-up encoder output, so no audio and no
        // encoder graph take part.
        ASSERT_EQ(orvel::gigaam::decode_and_populate(&o.gs(), &o.gm(), enc.data(), 5, g.d_model, -1), ORVEL_STATUS_OK);
        EXPECT_EQ(o.gs().text, c.text);
        ASSERT_EQ(o.gs().tokens.size(), 1u);
        const auto& t = o.gs().tokens[0];
        EXPECT_EQ(t.id, c.id);
        EXPECT_EQ(t.text, o.gm().tok.token(c.id));
        // A frame covers 40 ms, so frame 3 starts at 3 * 40 = 120 ms and ends at 160 ms.
        EXPECT_EQ(t.t0_ms, 120);
        EXPECT_EQ(t.t1_ms, 160);
        EXPECT_EQ(t.segment, 0);
        EXPECT_EQ(t.word, -1);
        EXPECT_EQ(t.confidence, 0.0f);
        EXPECT_EQ(o.gs().timestamp_kind, ORVEL_TIMESTAMPS_TOKEN);
        EXPECT_TRUE(o.gs().has_result);
    }
}

TEST(GigaamRun, BothHeadsRunAndRefuseWhatTheyCannot) {
    for (const char* head : {"rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        GigaamGeometry g;
        g.head = head;
        Opened o;
        open(o, g);
        const std::vector<float> pcm = speech_like(16000, 1);
        LogCapture log;
        ASSERT_EQ(orvel_run(o.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), ORVEL_STATUS_OK)
            << log.joined();
        EXPECT_TRUE(o.gs().has_result);
        // One second gives (16000 - 400) / 160 + 1 = 98 mel frames, and subsampling by four leaves
        // 97 / 4 + 1 = 25 encoder frames of d_model values.
        EXPECT_EQ(o.gs().enc_out.size(), static_cast<size_t>(g.d_model) * ((98 - 1) / 4 + 1));
        for (const auto& t : o.gs().tokens) {
            // Token times lie on the 40 ms frame grid, last one frame, and start within the 25
            // frames, that is before 1000 ms.
            EXPECT_EQ(t.t0_ms % 40, 0);
            EXPECT_EQ(t.t1_ms, t.t0_ms + 40);
            EXPECT_LT(t.t0_ms, 25 * 40);
        }
        // "beyond the" is part of the long-audio warning, which one second of audio must not set
        // off.
        EXPECT_FALSE(log.contains("beyond the"));

        // one sample short of a window
        EXPECT_EQ(orvel_run(o.session, pcm.data(), g.win_length - 1, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);

        // abort before any work
        orvel_set_abort_callback(o.session, [](void*) { return true; }, nullptr);
        EXPECT_EQ(orvel_run(o.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), ORVEL_STATUS_ABORTED);
        EXPECT_TRUE(orvel_was_aborted(o.session));
        // With the callback removed the same session must run again: an abort leaves nothing
        // behind that blocks later runs.
        orvel_set_abort_callback(o.session, nullptr, nullptr);
        EXPECT_EQ(orvel_run(o.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), ORVEL_STATUS_OK);
    }
}

TEST(GigaamRun, LongAudioWarnsAndDecodes) {
    Opened o;
    open(o, GigaamGeometry{});
    const std::vector<float> pcm = speech_like(30 * 16000, 2);
    LogCapture log;
    ASSERT_EQ(orvel_run(o.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), ORVEL_STATUS_OK)
        << log.joined();
    EXPECT_TRUE(log.contains("gigaam run: audio is 30.0 s, beyond the ~25 s window this model was trained on; "
                             "transcription may be degraded. Split long audio into <=25 s segments. See "
                             "orvel_capabilities.max_audio_ms."))
        << log.joined();
    EXPECT_TRUE(o.gs().has_result);
    // 480000 samples give 2998 mel frames and 2997 / 4 + 1 = 750 encoder frames, so the warning
    // does not cut the audio. 16 is the default fixture's encoder width.
    EXPECT_EQ(o.gs().enc_out.size(), static_cast<size_t>(16) * ((2998 - 1) / 4 + 1));

    // past 2^31 / 1000 samples the duration still reads right
    log.clear();
    // 3000000 / 16000 = 187.5 s, but 3000000 samples times 1000 is 3e9, beyond a signed 32-bit
    // integer, so a duration computed in milliseconds needs a wider type.
    orvel::gigaam::warn_if_long(o.gm(), 3000000);
    EXPECT_TRUE(log.contains("gigaam run: audio is 187.5 s")) << log.joined();
}

// Past a bounded score table one utterance's attention takes the flash form
// on the CPU as well: the same encoder output within float rounding, and a
// compute buffer that grows with the length, not its square.
TEST(GigaamRun, LongInputsKeepMemoryLinear) {
    Opened o;
    open(o, GigaamGeometry{});
    const std::vector<float> pcm = speech_like(60 * 16000, 4);
    // The reference: the first 30 s of the buffer under the default table bound.
    ASSERT_EQ(orvel_run(o.session, pcm.data(), 30 * 16000, nullptr), ORVEL_STATUS_OK);
    const std::vector<float> table = o.gs().enc_out;
    // Lowers the bound to 1024 floats, which sends inputs of this length to the flash form. The
    // call returns the old bound, which must be put back because the setting belongs to no
    // session.
    const int64_t prev = orvel::gigaam::testing::set_plain_table_floats(1 << 10);
    // A fresh session, so that its compute buffer reflects the 30 s run below and not the earlier
    // one.
    Opened f;
    open(f, GigaamGeometry{});
    const orvel_status st30 = orvel_run(f.session, pcm.data(), 30 * 16000, nullptr);
    // Copied now, since the 60 s run on this session produces its own encoder output.
    const std::vector<float> flash = f.gs().enc_out;
    ggml_backend_sched_t sched = f.gs().sched_backends.sched(1);
    size_t b30 = 0;
    for (ggml_backend_t b : f.gs().sched_backends.backends()) b30 += ggml_backend_sched_get_buffer_size(sched, b);
    const orvel_status st60 = orvel_run(f.session, pcm.data(), 60 * 16000, nullptr);
    size_t b60 = 0;
    for (ggml_backend_t b : f.gs().sched_backends.backends()) b60 += ggml_backend_sched_get_buffer_size(sched, b);
    // Restored before the first assertion: a failing ASSERT returns at once and would leave the
    // lowered bound to the tests that follow.
    orvel::gigaam::testing::set_plain_table_floats(prev);
    ASSERT_EQ(st30, ORVEL_STATUS_OK);
    ASSERT_EQ(st60, ORVEL_STATUS_OK);
    ASSERT_EQ(flash.size(), table.size());
    double diff = 0.0, mx = 0.0;
    for (size_t i = 0; i < flash.size(); ++i) {
        diff = std::max(diff, static_cast<double>(std::fabs(flash[i] - table[i])));
        mx = std::max(mx, static_cast<double>(std::fabs(table[i])));
    }
    // The tolerance is relative to the largest reference value, as the two attention forms round
    // differently.
    EXPECT_LE(diff, 1e-4 * mx);
    // Twice the audio should need about twice the buffer. 2.3 leaves room for parts that do not
    // scale exactly, while a table growing with the square would approach 4.
    EXPECT_LE(static_cast<double>(b60), 2.3 * static_cast<double>(b30)) << b30 << " then " << b60;
}

TEST(GigaamRun, WithoutBlocksRunsFail) {
    GigaamGeometry g;
    // A file without encoder blocks still loads, as open() asserts success; the error appears when
    // the run looks for the encoder's output.
    g.n_layers = 0;
    Opened o;
    open(o, g);
    const std::vector<float> pcm = speech_like(8000, 3);
    LogCapture log;
    EXPECT_EQ(orvel_run(o.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr),
              ORVEL_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("gigaam: rnnt.encoded missing")) << log.joined();
}

// A batch gives each utterance what a single run gives it: equal lengths
// build no masks; a shorter utterance keeps (T_i - 1) / 4 + 1 encoder frames.
TEST(GigaamRun, BatchesEqualSingleRuns) {
    // The frame comparison below reads encoder outputs back from dump files, so dumping has to be
    // on.
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    for (const char* head : {"rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        GigaamGeometry g;
        g.head = head;
        Opened o;
        open(o, g);
        // The third case repeats the second with a bound of 1024 floats during the batch, so its
        // attention is split while its single runs are not. In the mixed cases 16000 samples give
        // 25 encoder frames and 9000 give 14, so the middle utterance is padded.
        const struct {
            const char* what;
            std::vector<int> lengths;
            bool want_masks;
            int64_t table_floats = 0; // the batch's bound (0: the default)
        } cases[] = {
            {"equal", {12000, 12000, 12000}, false},
            {"one shorter", {16000, 9000, 16000}, true},
            {"one shorter, attention in row blocks", {16000, 9000, 16000}, true, 1 << 10},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<std::vector<float>> pcm;
            for (size_t i = 0; i < c.lengths.size(); ++i)
                pcm.push_back(speech_like(static_cast<size_t>(c.lengths[i]), static_cast<uint32_t>(i + 1)));
            std::vector<std::vector<int32_t>> single_ids;
            std::vector<std::string> single_text;
            for (size_t i = 0; i < pcm.size(); ++i) {
                // The head, case and index go into the prefix, so no run overwrites the dump of
                // another.
                const std::string prefix = std::string(head) + "." + c.what + ".single" + std::to_string(i) + ".";
                orvel::debug::push_name_prefix(prefix.c_str());
                ASSERT_EQ(orvel_run(o.session, pcm[i].data(), c.lengths[i], nullptr), ORVEL_STATUS_OK);
                orvel::debug::pop_name_prefix();
                // Ids and text are copied out before the next run replaces the session's result.
                single_ids.push_back(ids_of(*o.session));
                single_text.push_back(o.gs().text);
            }
            const std::string prefix = std::string(head) + "." + c.what + ".batch.";
            orvel::debug::push_name_prefix(prefix.c_str());
            std::vector<const float*> ptrs;
            for (const auto& p : pcm) ptrs.push_back(p.data());
            // Set after the single runs and restored before the status is checked, so an early
            // return cannot leak it.
            const int64_t prev = orvel::gigaam::testing::set_plain_table_floats(c.table_floats);
            const orvel_status st =
                orvel_run_batch(o.session, ptrs.data(), c.lengths.data(), static_cast<int32_t>(pcm.size()), nullptr);
            orvel::gigaam::testing::set_plain_table_floats(prev);
            orvel::debug::pop_name_prefix();
            ASSERT_EQ(st, ORVEL_STATUS_OK);
            // The batch's graph context is still there after the run, so looking up the mask
            // tensors by name shows whether masks were built.
            EXPECT_EQ(ggml_get_tensor(o.gs().compute_ctx, "enc.attn_pad_mask") != nullptr, c.want_masks);
            EXPECT_EQ(ggml_get_tensor(o.gs().compute_ctx, "enc.pre_encode.mask_s1") != nullptr, c.want_masks);
            ASSERT_EQ(o.session->batch_results.size(), pcm.size());
            for (size_t i = 0; i < pcm.size(); ++i) {
                SCOPED_TRACE(i);
                const auto& r = o.session->batch_results[i];
                EXPECT_EQ(r.status, ORVEL_STATUS_OK);
                std::vector<int32_t> ids;
                for (const auto& t : r.tokens) ids.push_back(t.id);
                EXPECT_EQ(ids, single_ids[i]);
                EXPECT_EQ(r.text, single_text[i]);
                const std::vector<float> one =
                    read_dump(std::string(head) + "." + c.what + ".single" + std::to_string(i) + ".dec.enc_out");
                const std::vector<float> batch = read_dump(prefix + "dec.enc_out.b" + std::to_string(i));
                // For 9000 samples: 8600 / 160 + 1 = 54 mel frames, then 53 / 4 + 1 = 14. The
                // batch's dump must have this size too, not the 25 frames of the padded row.
                const size_t frames = static_cast<size_t>(((c.lengths[i] - 400) / 160 + 1 - 1) / 4 + 1);
                ASSERT_EQ(one.size(), frames * static_cast<size_t>(g.d_model));
                ASSERT_EQ(batch.size(), one.size());
                for (size_t k = 0; k < one.size(); ++k) ASSERT_NEAR(batch[k], one[k], 2e-4) << k;
            }
        }
    }
}

// An utterance without audio sends the family's batch to one run per
// utterance; the empty one alone fails.
TEST(GigaamRun, EmptyUtteranceFallsBackToSingleRuns) {
    Opened o;
    open(o, GigaamGeometry{});
    const std::vector<float> a = speech_like(8000, 1), b = speech_like(9000, 2);
    // The middle pointer is valid on purpose: it is the zero length that makes the utterance
    // empty.
    const float* ptrs[3] = {a.data(), a.data(), b.data()};
    const int lengths[3] = {8000, 0, 9000};
    // Calls the family's own batch function first. It returns OK although one utterance fails, and
    // the failure shows in that utterance's status.
    ASSERT_EQ(orvel::gigaam::run_batch(o.session, ptrs, lengths, 3, nullptr), ORVEL_STATUS_OK);
    ASSERT_EQ(o.session->batch_results.size(), 3u);
    EXPECT_EQ(o.session->batch_results[0].status, ORVEL_STATUS_OK);
    EXPECT_EQ(o.session->batch_results[1].status, ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(o.session->batch_results[2].status, ORVEL_STATUS_OK);
    EXPECT_TRUE(o.session->batch_results[2].has_result);

    // through the interface, too
    o.session->batch_results.clear();
    ASSERT_EQ(orvel_run_batch(o.session, ptrs, lengths, 3, nullptr), ORVEL_STATUS_OK);
    ASSERT_EQ(o.session->batch_results.size(), 3u);
    EXPECT_EQ(o.session->batch_results[1].status, ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(o.session->batch_results[2].status, ORVEL_STATUS_OK);

    // a batch whose utterance is shorter than one window: that one fails alone
    const int short_lengths[2] = {8000, 399};
    o.session->batch_results.clear();
    ASSERT_EQ(orvel::gigaam::run_batch(o.session, ptrs, short_lengths, 2, nullptr), ORVEL_STATUS_OK);
    ASSERT_EQ(o.session->batch_results.size(), 2u);
    EXPECT_EQ(o.session->batch_results[0].status, ORVEL_STATUS_OK);
    EXPECT_EQ(o.session->batch_results[1].status, ORVEL_STATUS_INVALID_ARGUMENT);
}

// The fallback ends wherever the callback's one stop falls, the run's own
// poll included.
TEST(GigaamRun, FallbackEndsOnAnAbortSeenOnce) {
    Opened o;
    open(o, GigaamGeometry{});
    // The 399-sample utterance cannot fill a window, which puts this batch on the one-by-one path
    // where the aborts are to be tried.
    orvel::test::expect_one_shot_aborts_end_batch(
        o.session, {speech_like(8000, 1), speech_like(399, 3), speech_like(9000, 2), speech_like(8000, 4)});
}

// Sessions of one model decode at once on their own threads, each with its
// own step graphs over the model's one copy of the head, and each result is
// a lone run's.
TEST(GigaamRun, RnntSessionsOfOneModelRunAtOnce) {
    GigaamGeometry g;
    g.head = "rnnt";
    Opened o;
    open(o, g);
    const std::vector<float> pcm = speech_like(16000, 3);
    ASSERT_EQ(orvel_run(o.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), ORVEL_STATUS_OK);
    const std::vector<int32_t> want = ids_of(*o.session);
    // Without this check, sessions that decode nothing would match an empty reference and the test
    // would prove nothing.
    ASSERT_FALSE(want.empty());
    constexpr int kSessions = 3, kRuns = 3;
    std::vector<orvel_session*> sessions(kSessions, nullptr);
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 2;
    for (orvel_session*& s : sessions) ASSERT_EQ(orvel_session_init(o.model, &sp, &s), ORVEL_STATUS_OK);
    // Sized before the threads start, so each thread appends to its own element and no lock is
    // needed.
    std::vector<std::vector<std::vector<int32_t>>> got(kSessions);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i)
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRuns; ++r) {
                // A failed run just ends its thread; the count of kRuns results, checked after the
                // join, reports it.
                if (orvel_run(sessions[i], pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != ORVEL_STATUS_OK)
                    return;
                got[static_cast<size_t>(i)].push_back(ids_of(*sessions[i]));
            }
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kSessions; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(got[static_cast<size_t>(i)].size(), static_cast<size_t>(kRuns));
        for (const auto& ids : got[static_cast<size_t>(i)]) EXPECT_EQ(ids, want);
        // These sessions are freed here because Opened frees the model, and its own session, when
        // the test ends.
        orvel_session_free(sessions[i]);
    }
}

} // namespace
