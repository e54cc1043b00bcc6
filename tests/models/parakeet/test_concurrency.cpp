// Sessions and models on several threads at once: loads of one file, a batch
// beside a stream on two sessions of one model, and sessions on the accel
// backend. Every concurrent result must equal the one computed alone. The
// ThreadSanitizer build runs this binary. The accel backend against the CPU
// backend alone is checked here too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/model.h"
#include "ggml-backend.h"
#include "models/parakeet/model.h"
#include "parakeet_fixture.h"
#include "stream_fixture.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::parakeet::ParakeetSession;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::make_parakeet_fixture;
using orvel::test::ParakeetGeometry;
using orvel::test::TempDir;

std::vector<float> speech_like(int32_t n, uint32_t seed) {
    std::vector<float> x(static_cast<size_t>(n));
    uint32_t r = seed;
    double phase = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        phase += 2.0 * M_PI * (130.0 + 50.0 * std::sin(2.0 * M_PI * (1.1 + 0.1 * seed) * t)) / 16000.0;
        double v = 0.0;
        for (int h = 1; h <= 10; ++h) v += std::sin(h * phase) / h * (1.0 + 0.8 * std::sin(2.0 * M_PI * 0.9 * h * t));
        r = r * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(r >> 8) / 16777216.0 - 0.5) * 0.05;
        x[static_cast<size_t>(i)] = static_cast<float>(0.2 * v + noise);
    }
    return x;
}

// Larger head weights, so that the decoder emits tokens frame by frame
// instead of following its biases.
void sharpen_head(FixtureSpec& f) {
    for (const char* name : {"joint.enc.weight", "joint.pred.weight", "joint.out.weight", "pred.embed.weight"}) {
        std::vector<float> v = f.tensor(name).values;
        for (float& x : v) x *= 6.0f;
        f.set_tensor_values(name, v);
    }
}

orvel_model* load(const std::string& path, int32_t backend) {
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = backend;
    orvel_model* m = nullptr;
    return orvel_model_load_file(path.c_str(), &lp, &m) == ORVEL_STATUS_OK ? m : nullptr;
}

orvel_session* session(orvel_model* m, int32_t n_threads) {
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = n_threads;
    orvel_session* s = nullptr;
    return m != nullptr && orvel_session_init(m, &sp, &s) == ORVEL_STATUS_OK ? s : nullptr;
}

struct Result {
    orvel_status status = ORVEL_STATUS_INVALID_ARGUMENT;
    std::vector<int32_t> ids;
    std::vector<float> enc;
    bool operator==(const Result& o) const { return status == o.status && ids == o.ids; }
};

Result run(orvel_session* s, const std::vector<float>& pcm) {
    Result r;
    r.status = orvel_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    for (int32_t i = 0; i < orvel_n_tokens(s); ++i) {
        orvel_token t;
        orvel_token_init(&t);
        orvel_get_token(s, i, &t);
        r.ids.push_back(t.id);
    }
    r.enc = dynamic_cast<ParakeetSession*>(s)->enc_out_host;
    return r;
}

std::vector<Result> run_batch(orvel_session* s, const std::vector<std::vector<float>>& pcm) {
    std::vector<const float*> ptrs;
    std::vector<int32_t> lens;
    for (const auto& p : pcm) {
        ptrs.push_back(p.data());
        lens.push_back(static_cast<int32_t>(p.size()));
    }
    std::vector<Result> out;
    if (orvel_run_batch(s, ptrs.data(), lens.data(), static_cast<int32_t>(pcm.size()), nullptr) != ORVEL_STATUS_OK)
        return out;
    for (int32_t b = 0; b < orvel_batch_n_results(s); ++b) {
        Result r;
        r.status = orvel_batch_status(s, b);
        for (int32_t i = 0; i < orvel_batch_n_tokens(s, b); ++i) {
            orvel_token t;
            orvel_token_init(&t);
            orvel_batch_get_token(s, b, i, &t);
            r.ids.push_back(t.id);
        }
        out.push_back(std::move(r));
    }
    return out;
}

// The whole stream in pieces of 100 ms; the final text.
std::string stream(orvel_session* s, const std::vector<float>& pcm) {
    if (orvel_stream_begin(s, nullptr, nullptr) != ORVEL_STATUS_OK) return "<begin failed>";
    for (size_t at = 0; at < pcm.size(); at += 1600) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(1600, pcm.size() - at));
        if (orvel_stream_feed(s, pcm.data() + at, n, nullptr) != ORVEL_STATUS_OK) return "<feed failed>";
    }
    if (orvel_stream_finalize(s, nullptr) != ORVEL_STATUS_OK) return "<finalize failed>";
    return orvel_full_text(s);
}

bool has_accel_device() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
        if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_ACCEL) return true;
    return false;
}

// Three threads load one file at once, each on its own request, run the same
// utterance and free the model; every run gives what one load alone gives.
TEST(ParakeetConcurrency, LoadsOfOneFile) {
    ParakeetGeometry g;
    g.head = "rnnt";
    FixtureSpec f = make_parakeet_fixture(g);
    sharpen_head(f);
    TempDir dir;
    const std::string path = (dir / "m.gguf").string();
    ASSERT_TRUE(f.write(path));
    const std::vector<float> x = speech_like(12000, 3);
    Result want;
    {
        LogCapture log;
        orvel_model* m = load(path, ORVEL_BACKEND_CPU);
        orvel_session* s = session(m, 1);
        ASSERT_NE(s, nullptr) << log.joined();
        want = run(s, x);
        orvel_session_free(s);
        orvel_model_free(m);
    }
    ASSERT_EQ(want.status, ORVEL_STATUS_OK);
    ASSERT_FALSE(want.ids.empty());
    const int32_t requests[] = {ORVEL_BACKEND_AUTO, ORVEL_BACKEND_CPU, ORVEL_BACKEND_CPU_ACCEL};
    Result got[3];
    // No log capture from here on: the library logs from every thread, the
    // capture is not made for that.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> threads;
        for (int k = 0; k < 3; ++k) {
            threads.emplace_back([&, k] {
                orvel_model* m = load(path, requests[k]);
                orvel_session* s = session(m, 1 + k % 2);
                if (s != nullptr) got[k] = run(s, x);
                orvel_session_free(s);
                orvel_model_free(m);
            });
        }
        for (auto& t : threads) t.join();
        for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k].ids, want.ids) << "request " << requests[k];
    }
}

// On two sessions of one buffered-streaming model, one thread runs a batch
// while another streams; both give what they give alone.
TEST(ParakeetConcurrency, BatchBesideStreamOnOneModel) {
    FixtureSpec f = make_parakeet_fixture(orvel::test::stream_fixture_geometry());
    sharpen_head(f);
    TempDir dir;
    const std::string path = (dir / "m.gguf").string();
    ASSERT_TRUE(f.write(path));
    orvel_model* m = nullptr;
    {
        LogCapture log;
        m = load(path, ORVEL_BACKEND_CPU);
        ASSERT_NE(m, nullptr) << log.joined();
    }
    orvel_session* a = session(m, 2);
    orvel_session* b = session(m, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::vector<std::vector<float>> utts = {speech_like(9000, 1), speech_like(8200, 2), speech_like(4000, 4)};
    const std::vector<float> live = speech_like(20000, 7);

    const std::vector<Result> want_batch = run_batch(a, utts);
    ASSERT_EQ(want_batch.size(), utts.size());
    const std::string want_stream = stream(b, live);
    ASSERT_FALSE(want_stream.empty());
    size_t tokens = 0;
    for (const Result& r : want_batch) tokens += r.ids.size();
    EXPECT_GT(tokens, 0u);

    for (int round = 0; round < 2; ++round) {
        std::vector<Result> got_batch;
        std::string got_stream;
        std::thread ta([&] { got_batch = run_batch(a, utts); });
        std::thread tb([&] { got_stream = stream(b, live); });
        ta.join();
        tb.join();
        ASSERT_EQ(got_batch.size(), want_batch.size());
        for (size_t i = 0; i < want_batch.size(); ++i) EXPECT_EQ(got_batch[i], want_batch[i]) << "utterance " << i;
        EXPECT_EQ(got_stream, want_stream);
    }
    orvel_session_free(a);
    orvel_session_free(b);
    orvel_model_free(m);
}

// Each session keeps its own decoder graphs, thread pool and position
// projections from window to window: two streams of one model at once, on
// sessions of different thread counts, give what each gives alone, and so
// does each session's next stream.
TEST(ParakeetConcurrency, StreamsOnTwoSessionsOfOneModel) {
    FixtureSpec f = make_parakeet_fixture(orvel::test::stream_fixture_geometry());
    sharpen_head(f);
    TempDir dir;
    const std::string path = (dir / "m.gguf").string();
    ASSERT_TRUE(f.write(path));
    orvel_model* m = nullptr;
    {
        LogCapture log;
        m = load(path, ORVEL_BACKEND_CPU);
        ASSERT_NE(m, nullptr) << log.joined();
    }
    orvel_session* a = session(m, 1);
    orvel_session* b = session(m, 3);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::vector<float> live_a = speech_like(30000, 11), live_b = speech_like(26000, 12);
    const std::string want_a = stream(a, live_a), want_b = stream(b, live_b);
    ASSERT_FALSE(want_a.empty());
    ASSERT_FALSE(want_b.empty());
    for (int round = 0; round < 2; ++round) {
        std::string got_a, got_b;
        std::thread ta([&] { got_a = stream(a, live_a); });
        std::thread tb([&] { got_b = stream(b, live_b); });
        ta.join();
        tb.join();
        EXPECT_EQ(got_a, want_a) << "round " << round;
        EXPECT_EQ(got_b, want_b) << "round " << round;
    }
    orvel_session_free(a);
    orvel_session_free(b);
    orvel_model_free(m);
}

// A model wide and long enough that its matrix products reach the accel
// backend: the same tokens as the CPU backend alone, the encoder output
// within what float32 products in another order allow, also with two
// sessions of different thread counts computing at once.
TEST(ParakeetAccel, SameTokensAsTheCpuBackend) {
    if (!has_accel_device()) GTEST_SKIP() << "this build has no accel device";
    ParakeetGeometry g;
    g.head = "rnnt";
    g.d_model = 64;
    g.d_ff = 128;
    g.n_heads = 4;
    g.subsampling_channels = 32;
    g.num_mels = 64;
    g.pred_hidden = 32;
    g.joint_hidden = 32;
    g.vocab = 40;
    const struct {
        const char* what;
        ggml_type matrix;
    } types[] = {{"F32 weights", GGML_TYPE_F32}, {"F16 weights", GGML_TYPE_F16}};
    for (const auto& t : types) {
        SCOPED_TRACE(t.what);
        ParakeetGeometry gt = g;
        gt.matrix_type = t.matrix;
        FixtureSpec f = make_parakeet_fixture(gt);
        sharpen_head(f);
        TempDir dir;
        const std::string path = (dir / "m.gguf").string();
        ASSERT_TRUE(f.write(path));
        // 4 s: 50 encoder frames, above the accel backend's smallest product
        const std::vector<float> x = speech_like(64000, 5), y = speech_like(56000, 9);
        orvel_model* cpu = nullptr;
        orvel_model* accel = nullptr;
        {
            LogCapture log;
            cpu = load(path, ORVEL_BACKEND_CPU);
            accel = load(path, ORVEL_BACKEND_CPU_ACCEL);
            ASSERT_NE(cpu, nullptr) << log.joined();
            ASSERT_NE(accel, nullptr) << log.joined();
            EXPECT_TRUE(log.contains("parakeet: using accel backend: BLAS")) << log.joined();
        }
        orvel_session* sc = session(cpu, 2);
        orvel_session* s1 = session(accel, 1);
        orvel_session* s3 = session(accel, 3);
        const Result want_x = run(sc, x), want_y = run(sc, y);
        ASSERT_EQ(want_x.status, ORVEL_STATUS_OK);
        ASSERT_FALSE(want_x.ids.empty());
        Result got_x, got_y;
        std::thread t1([&] { got_x = run(s1, x); });
        std::thread t3([&] { got_y = run(s3, y); });
        t1.join();
        t3.join();
        EXPECT_EQ(got_x.ids, want_x.ids);
        EXPECT_EQ(got_y.ids, want_y.ids);
        // the products ran on the accel backend: the graph was split
        ggml_backend_sched_t sched = dynamic_cast<ParakeetSession*>(s1)->sched_backends.sched(0);
        ASSERT_NE(sched, nullptr);
        EXPECT_GT(ggml_backend_sched_get_n_splits(sched), 1);
        for (const auto& [got, want] : {std::pair<const Result&, const Result&>(got_x, want_x), {got_y, want_y}}) {
            ASSERT_EQ(got.enc.size(), want.enc.size());
            double worst = 0.0, scale = 0.0;
            for (size_t i = 0; i < want.enc.size(); ++i) {
                worst = std::max(worst, static_cast<double>(std::fabs(got.enc[i] - want.enc[i])));
                scale = std::max(scale, static_cast<double>(std::fabs(want.enc[i])));
            }
            EXPECT_LT(worst, (t.matrix == GGML_TYPE_F32 ? 1e-4 : 2e-2) * std::max(scale, 1.0));
        }
        orvel_session_free(sc);
        orvel_session_free(s1);
        orvel_session_free(s3);
        orvel_model_free(cpu);
        orvel_model_free(accel);
    }
}

} // namespace
