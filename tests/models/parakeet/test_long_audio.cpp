// Long inputs through orvel_run on a tiny model: past one tile of the host
// attention, with the pre-encoder in pieces and through the row-blocked
// graph (ORVEL_NO_FLASH), the run equals the untiled, whole form's, and the compute buffer grows with the length,
// not its square. A graph that cannot be allocated is out of memory (7),
// with the audio's length and the buffer it asked for in the message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/compute_alloc.h"
#include "ggml-backend.h"
#include "layers/conformer.h"
#include "layers/host_attention.h"
#include "models/parakeet/model.h"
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

// Samples per encoder frame: hop 160, three stride-2 stages.
constexpr int32_t kFrameSamples = 1280;
constexpr int32_t kLongFrames = 10000;

// A gliding tone with noise, varied enough that frames differ over the
// whole length (a repeated short block would too, but less so).
std::vector<float> long_audio(int32_t n) {
    std::vector<float> x(static_cast<size_t>(n));
    uint32_t r = 7;
    double phase = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        phase += 2.0 * M_PI * (150.0 + 80.0 * std::sin(2.0 * M_PI * 0.37 * t)) / 16000.0;
        r = r * 1664525u + 1013904223u;
        x[static_cast<size_t>(i)] =
            static_cast<float>(0.3 * std::sin(phase) + 0.1 * std::sin(3.0 * phase) +
                               (static_cast<double>(r >> 8) / 16777216.0 - 0.5) * 0.05);
    }
    return x;
}

struct Loaded {
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    ~Loaded() {
        if (session != nullptr) orvel_session_free(session);
        if (model != nullptr) orvel_model_free(model);
    }
};

void open(const FixtureSpec& f, const TempDir& dir, Loaded& out) {
    const auto path = dir / "m.gguf";
    ASSERT_TRUE(f.write(path));
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    ASSERT_EQ(orvel_model_load_file(path.c_str(), &lp, &out.model), ORVEL_STATUS_OK);
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 2;
    ASSERT_EQ(orvel_session_init(out.model, &sp, &out.session), ORVEL_STATUS_OK);
}

struct RunOut {
    std::vector<float> enc;
    std::vector<int32_t> ids;
    size_t buffer = 0; // the session's compute buffer after the run
};

RunOut run(orvel_session* session, const std::vector<float>& audio, int32_t n) {
    RunOut out;
    EXPECT_EQ(orvel_run(session, audio.data(), n, nullptr), ORVEL_STATUS_OK);
    auto* s = dynamic_cast<ParakeetSession*>(session);
    out.enc = s->enc_out_host;
    for (int32_t i = 0; i < orvel_n_tokens(session); ++i) {
        orvel_token t;
        orvel_token_init(&t);
        EXPECT_EQ(orvel_get_token(session, i, &t), ORVEL_STATUS_OK);
        out.ids.push_back(t.id);
    }
    ggml_backend_sched_t sched = s->sched_backends.sched(1);
    for (ggml_backend_t b : s->sched_backends.backends()) out.buffer += ggml_backend_sched_get_buffer_size(sched, b);
    return out;
}

double rel_diff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return INFINITY;
    double d = 0.0, m = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        d = std::max(d, static_cast<double>(std::fabs(a[i] - b[i])));
        m = std::max(m, static_cast<double>(std::fabs(b[i])));
    }
    return d / std::max(m, 1e-30);
}

FixtureSpec long_fixture() {
    // One block, and a CTC head: the greedy decode of 10,000 frames stays cheap.
    ParakeetGeometry g;
    g.n_layers = 1;
    g.head = "ctc";
    return make_parakeet_fixture(g);
}

TEST(ParakeetLongAudio, TiledAndRowBlockedAttentionEqualTheUntiledRun) {
    if (!orvel::host_attention::available()) GTEST_SKIP() << "processor without AVX2/FMA";
    TempDir dir;
    Loaded l;
    open(long_fixture(), dir, l);
    if (l.session == nullptr) return;
    const std::vector<float> audio = long_audio(kLongFrames * kFrameSamples);
    const int32_t half = kLongFrames / 2 * kFrameSamples, full = kLongFrames * kFrameSamples;

    // The host attention: 10,000 keys are past one tile.
    const RunOut tiled_half = run(l.session, audio, half);
    const RunOut tiled = run(l.session, audio, full);
    ASSERT_GE(tiled.enc.size(), static_cast<size_t>(16 * (kLongFrames - 1)));
    EXPECT_LE(static_cast<double>(tiled.buffer), 2.3 * static_cast<double>(tiled_half.buffer))
        << "compute buffer " << tiled_half.buffer << " at half the length, " << tiled.buffer << " at all of it";
    {
        // One pass over every key, as before tiles.
        const long long prev = orvel::host_attention::testing::set_tile_keys(1 << 15);
        const RunOut untiled = run(l.session, audio, full);
        orvel::host_attention::testing::set_tile_keys(prev);
        EXPECT_LE(rel_diff(tiled.enc, untiled.enc), 1e-5);
        EXPECT_EQ(tiled.ids, untiled.ids);
    }
    {
        // The pre-encoder over the features in pieces of 64 output frames.
        const int64_t prev = orvel::conformer::testing::set_pre_encode_piece_floats(1 << 12);
        const RunOut pieces_half = run(l.session, audio, half);
        const RunOut pieces = run(l.session, audio, full);
        orvel::conformer::testing::set_pre_encode_piece_floats(prev);
        EXPECT_LE(rel_diff(pieces.enc, tiled.enc), 1e-5);
        EXPECT_EQ(pieces.ids, tiled.ids);
        EXPECT_LE(static_cast<double>(pieces.buffer), 2.3 * static_cast<double>(pieces_half.buffer));
    }

    // The plain graph in row blocks (small ones, so there are many).
    setenv("ORVEL_NO_FLASH", "1", 1);
    const int64_t prev_floats = orvel::conformer::testing::set_row_block_floats(1 << 22);
    Loaded g;
    open(long_fixture(), dir, g);
    const RunOut graph_half = run(g.session, audio, half);
    const RunOut graph = run(g.session, audio, full);
    orvel::conformer::testing::set_row_block_floats(prev_floats);
    unsetenv("ORVEL_NO_FLASH");
    EXPECT_LE(static_cast<double>(graph.buffer), 2.3 * static_cast<double>(graph_half.buffer))
        << "compute buffer " << graph_half.buffer << " at half the length, " << graph.buffer << " at all of it";
    EXPECT_LE(rel_diff(graph.enc, tiled.enc), 1e-4);
    EXPECT_EQ(graph.ids, tiled.ids);
}

// Limited attention context widens the position table to every distance a
// query can see, a table per query row: in row blocks (with the host
// operator reading each block's table, and in the plain graph) the run equals
// the one-table graph's.
TEST(ParakeetLongAudio, LimitedContextInRowBlocksEqualsOneTable) {
    TempDir dir;
    const std::vector<float> audio = long_audio(2000 * kFrameSamples);
    for (const bool no_flash : {false, true}) {
        SCOPED_TRACE(no_flash ? "plain graph" : "host operator");
        if (no_flash) setenv("ORVEL_NO_FLASH", "1", 1);
        RunOut out[2];
        for (int blocked = 0; blocked < 2; ++blocked) {
            ParakeetGeometry g;
            g.n_layers = 1;
            g.head = "ctc";
            g.att_left = 64;
            g.att_right = 32;
            const int64_t prev = orvel::conformer::testing::set_row_block_floats(blocked ? 1 << 16 : 0);
            Loaded l;
            open(make_parakeet_fixture(g), dir, l);
            if (l.session != nullptr) out[blocked] = run(l.session, audio, static_cast<int32_t>(audio.size()));
            orvel::conformer::testing::set_row_block_floats(prev);
        }
        if (no_flash) unsetenv("ORVEL_NO_FLASH");
        EXPECT_LE(rel_diff(out[1].enc, out[0].enc), 1e-5);
        EXPECT_EQ(out[1].ids, out[0].ids);
        EXPECT_LT(out[1].buffer, out[0].buffer) << "the blocks hold less than the whole table";
    }
}

// Chunked attention context (the causal models') over a long input: the
// chunks are a rule the attention makes per block of rows, not a [T, T]
// mask, so on the host operator and in the plain graph's row blocks the
// compute buffer grows with the length.
TEST(ParakeetLongAudio, ChunkedContextGrowsLinearly) {
    TempDir dir;
    const std::vector<float> audio = long_audio(5000 * kFrameSamples);
    for (const bool no_flash : {false, true}) {
        SCOPED_TRACE(no_flash ? "plain graph" : "host operator");
        if (!no_flash && !orvel::host_attention::available()) continue;
        if (no_flash) setenv("ORVEL_NO_FLASH", "1", 1);
        ParakeetGeometry g;
        g.n_layers = 1;
        g.head = "ctc";
        g.att_style = "chunked_limited";
        g.att_left = 12;
        g.att_right = 3;
        g.conv_left = 4;
        g.conv_right = 0;
        Loaded l;
        open(make_parakeet_fixture(g), dir, l);
        RunOut half, full;
        if (l.session != nullptr) {
            half = run(l.session, audio, static_cast<int32_t>(audio.size() / 2));
            full = run(l.session, audio, static_cast<int32_t>(audio.size()));
        }
        if (no_flash) unsetenv("ORVEL_NO_FLASH");
        EXPECT_LE(static_cast<double>(full.buffer), 2.3 * static_cast<double>(half.buffer))
            << "compute buffer " << half.buffer << " at half the length, " << full.buffer << " at all of it";
    }
}

// Under a compute-buffer cap the encoder graph cannot fit: 7, the message
// naming the audio and the buffer asked for; without the cap the same
// session runs.
TEST(ParakeetLongAudio, AGraphThatCannotBeAllocatedIsOutOfMemory) {
    TempDir dir;
    Loaded l;
    open(long_fixture(), dir, l);
    if (l.session == nullptr) return;
    const std::vector<float> audio = long_audio(40000);
    {
        LogCapture logs;
        const size_t prev = orvel::testing::set_compute_buffer_cap(16 * 1024);
        const orvel_status st = orvel_run(l.session, audio.data(), 40000, nullptr);
        orvel::testing::set_compute_buffer_cap(prev);
        EXPECT_EQ(st, ORVEL_STATUS_OUT_OF_MEMORY);
        EXPECT_TRUE(logs.contains("parakeet run: 2.5 s of audio needs ")) << logs.joined();
        EXPECT_TRUE(logs.contains(" of compute buffer for its encoder graph, more than the 16.0 KB allowed"))
            << logs.joined();
    }
    EXPECT_EQ(orvel_run(l.session, audio.data(), 40000, nullptr), ORVEL_STATUS_OK);
}

} // namespace
