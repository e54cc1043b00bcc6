// Hostile model values: every numeric key of a small model of each family
// (and every header integer of a legacy Whisper file) set in turn to values a
// broken or hostile file may hold. Each file is opened and, when it opens,
// run on half a second of audio, and streamed where the model streams. Every
// case must end with a status: a ggml assert, a sanitizer report or a run
// that does not end fails the test binary itself, so the case about to run is
// always printed first (ORVEL_EDGE_FORK=1 runs each case in a child of its own
// and lists every failing case instead of stopping at the first).
//
// A new family joins with one row in kFamilies: its name and a function that
// returns a small model of the family that loads and runs. Keys and values are
// not listed per family: every numeric key the model's file holds is set.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "canary_fixture.h"
#include "canary_qwen_fixture.h"
#include "cohere_fixture.h"
#include "funasr_nano_fixture.h"
#include "gigaam_fixture.h"
#include "granite_fixture.h"
#include "granite_nar_fixture.h"
#include "models/medasr/medasr_fixture.h"
#include "models/small_models.h"
#include "models/whisper/whisper_bin_fixture.h"
#include "moonshine_fixture.h"
#include "mss_fixture.h"
#include "parakeet_fixture.h"
#include "qwen3_asr_fixture.h"
#include "run_rig.h"
#include "sensevoice_fixture.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"
#include "voxtral_fixture.h"
#include "voxtral_realtime_fixture.h"
#include "whisper_fixture.h"

namespace {

using namespace orvel::test;

// Small models of each family that load and run; the smaller the model, the
// more of the table's time goes to the values under test.
FixtureSpec parakeet_tdt() { return make_parakeet_fixture(small::parakeet()); }
FixtureSpec parakeet_streaming_ctc() {
    ParakeetGeometry g = small::parakeet();
    g.head = "ctc";
    g.att_style = "chunked_limited";
    g.att_left = 8;
    g.att_right = 1;
    g.conv_left = 4;
    g.conv_right = 0;
    g.write_streaming_keys = true;
    g.chunk_left = {8};
    g.chunk_chunk = {2};
    g.chunk_right = {1};
    return make_parakeet_fixture(g);
}
FixtureSpec gigaam_rnnt() { return make_gigaam_fixture(small::gigaam()); }
FixtureSpec medasr() { return make_medasr_fixture(small::medasr()); }
CanaryGeometry small_canary() {
    CanaryGeometry g;
    g.enc_layers = 1;
    g.dec_layers = 1;
    g.enc_d = 8;
    g.enc_ff = 8;
    g.dec_d = 8;
    g.dec_ff = 8;
    g.max_position = 24;
    return g;
}
FixtureSpec canary() {
    const CanaryGeometry g = small_canary();
    FixtureSpec f = make_canary_fixture(g);
    canary_run_test::canary_format(f, g.vocab);
    return f;
}
FixtureSpec cohere() { return make_cohere_fixture(small_canary()); }
FixtureSpec whisper() {
    WhisperGeometry g;
    g.enc_layers = 1;
    g.dec_layers = 1;
    g.d_model = 8;
    g.ffn_dim = 8;
    g.max_target_positions = 16;
    // One-second windows: a run of half a second encodes 50 positions, not
    // the 1500 of a thirty-second window.
    g.max_source_positions = 50;
    FixtureSpec f = make_whisper_fixture(g);
    f.set_u32("stt.frontend.chunk_length", 1)
        .set_u32("stt.frontend.n_samples", 16000)
        .set_u32("stt.frontend.nb_max_frames", 100);
    return f;
}
FixtureSpec moonshine() {
    MoonshineGeometry g;
    g.n_layers_enc = 1;
    g.n_layers_dec = 1;
    g.max_pos = 12;
    return make_moonshine_fixture(g);
}
FixtureSpec moonshine_streaming() { return make_mss_fixture(small::moonshine_streaming()); }
FixtureSpec qwen3_asr() {
    QwenAsrGeometry g;
    g.enc_layers = 1;
    // The smallest context that holds the prompt, half a second of audio
    // and the 256 tokens the run reserves.
    g.max_positions = 640;
    FixtureSpec f = make_qwen3_asr_fixture(g);
    // A zero output norm gives equal logits, and the host argmax keeps the
    // last of equal maxima: the first token is the last id, made the end of
    // text, so a run is a prefill and one step rather than the 256-token
    // budget random weights would use.
    const size_t H = f.tensor("dec.output_norm.weight").values.size();
    f.set_tensor_values("dec.output_norm.weight", std::vector<float>(H, 0.0f));
    f.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(qwen3_asr_fixture_vocab({}).size() - 1));
    return f;
}
FixtureSpec sensevoice() {
    SenseVoiceGeometry g;
    g.n_blocks = 2;
    g.tp_blocks = 1;
    return make_sensevoice_fixture(g);
}

// Whisper's temperature ladder decodes a window up to six times when the
// text looks wrong, as random weights' text always does: one attempt.
const void* whisper_one_attempt() {
    static const orvel_whisper_run_ext ext = [] {
        orvel_whisper_run_ext e;
        orvel_whisper_run_ext_init(&e);
        e.temperature_increment = 0.0f;
        return e;
    }();
    return &ext;
}

struct Family {
    const char* name;
    FixtureSpec (*make)();
    const void* (*run_ext)() = nullptr; // the run extension, when the family's runs take one
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// The six audio-LLM families at the sizes of their loader-fuzzer seeds.
FixtureSpec voxtral() { return make_voxtral_fixture(small::voxtral()); }
FixtureSpec voxtral_realtime() { return make_voxtral_rt_fixture(VoxtralRtGeometry{}); }
FixtureSpec canary_qwen() { return make_canary_qwen_fixture(small::canary_qwen()); }
// Their prompts are encoded, which a byte-level vocabulary does only with merges.
FixtureSpec granite() {
    GraniteGeometry g;
    g.merges = {"z q"};
    return make_granite_fixture(g);
}
FixtureSpec granite_nar() { return make_granite_nar_fixture(small::granite_nar()); }
FixtureSpec funasr_nano() {
    FunAsrNanoGeometry g;
    g.merges = {"a b"};
    return make_funasr_nano_fixture(g);
}

const Family kFamilies[] = {
    {"parakeet_tdt", parakeet_tdt},
    {"parakeet_streaming_ctc", parakeet_streaming_ctc},
    {"gigaam", gigaam_rnnt},
    {"medasr", medasr},
    {"canary", canary},
    {"cohere", cohere},
    {"whisper", whisper, whisper_one_attempt},
    {"moonshine", moonshine},
    {"moonshine_streaming", moonshine_streaming},
    {"qwen3_asr", qwen3_asr},
    {"sensevoice", sensevoice},
    {"voxtral", voxtral},
    {"voxtral_realtime", voxtral_realtime},
    {"canary_qwen", canary_qwen},
    {"granite_speech", granite},
    {"granite_speech_nar", granite_nar},
    {"funasr_nano", funasr_nano},
};

// Integers as a cast to the key's type turns them: -1 is 2^32 - 1 in a
// UINT32 and 2^31 is INT32_MIN in an INT32. 65536 passes most size bounds
// and sets the most work a bound lets through.
const int64_t kIntEdges[] = {0, 1, -1, 65536, 0x7FFFFFFF, int64_t{1} << 31};
const int64_t kU64Edges[] = {0, 1, -1, int64_t{1} << 32, std::numeric_limits<int64_t>::min()};
const float kFloatEdges[] = {0.0f,
                             1.0f,
                             -1.0f,
                             std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             3.0e38f};

struct EdgeCase {
    std::string what;
    FixtureSpec spec;
};

std::string float_text(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
}

// Every numeric key, and each element of a short array (the first and last
// of a long one), at every edge value of its type.
std::vector<EdgeCase> edge_cases(const FixtureSpec& base) {
    std::vector<EdgeCase> out;
    for (const FixtureSpec::NumericKey& k : base.numeric_keys()) {
        std::vector<size_t> elements;
        if (k.n == 0) elements.push_back(0);
        for (size_t i = 0; i < k.n; ++i) {
            if (k.n <= 4 || i == 0 || i + 1 == k.n) elements.push_back(i);
        }
        for (size_t i : elements) {
            const std::string name = k.n == 0 ? k.key : k.key + "[" + std::to_string(i) + "]";
            if (k.type == GGUF_TYPE_FLOAT32) {
                for (float v : kFloatEdges) {
                    EdgeCase c{name + " = " + float_text(v), base};
                    if (k.n == 0) c.spec.set_f32(k.key, v);
                    else c.spec.set_arr_element(k.key, i, v);
                    out.push_back(std::move(c));
                }
                continue;
            }
            const bool wide = k.type == GGUF_TYPE_UINT64;
            for (int64_t v : wide ? std::vector<int64_t>(std::begin(kU64Edges), std::end(kU64Edges))
                                  : std::vector<int64_t>(std::begin(kIntEdges), std::end(kIntEdges))) {
                EdgeCase c{name + " = " + std::to_string(v), base};
                if (k.n > 0) c.spec.set_arr_element(k.key, i, v);
                else if (k.type == GGUF_TYPE_UINT32) c.spec.set_u32(k.key, static_cast<uint32_t>(v));
                else if (k.type == GGUF_TYPE_INT32) c.spec.set_i32(k.key, static_cast<int32_t>(static_cast<uint32_t>(v)));
                else c.spec.set_u64(k.key, static_cast<uint64_t>(v));
                out.push_back(std::move(c));
            }
        }
    }
    return out;
}

// Half a second of a voiced sound: a low tone with harmonics and a little
// noise, so that front-ends and decoders see something other than silence.
const std::vector<float>& audio() {
    static const std::vector<float> a = [] {
        std::vector<float> s(8000);
        uint32_t state = 12345;
        for (size_t i = 0; i < s.size(); ++i) {
            const double t = static_cast<double>(i) / 16000.0;
            state = state * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
            s[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 140 * t) + 0.15 * std::sin(2 * M_PI * 420 * t) +
                                      0.05 * std::sin(2 * M_PI * 1260 * t) + noise);
        }
        return s;
    }();
    return a;
}

struct Outcome {
    orvel_status open = ORVEL_STATUS_OK;
    orvel_status run = ORVEL_STATUS_OK;
    orvel_status stream = ORVEL_STATUS_OK;
    bool streamed = false;
    double seconds = 0.0; // open, run and stream together
};

Outcome open_and_run(const std::string& path, const void* run_ext = nullptr) {
    Outcome o;
    const auto t0 = std::chrono::steady_clock::now();
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 2;
    orvel_session* s = nullptr;
    o.open = orvel_open(path.c_str(), &lp, &sp, &s);
    if (o.open == ORVEL_STATUS_OK) {
        const std::vector<float>& a = audio();
        orvel_run_params rp;
        orvel_run_params_init(&rp);
        rp.ext = run_ext;
        o.run = orvel_run(s, a.data(), static_cast<int32_t>(a.size()), &rp);
        orvel_capabilities caps;
        orvel_capabilities_init(&caps);
        if (orvel_model_get_capabilities(orvel_get_model(s), &caps) == ORVEL_STATUS_OK && caps.streaming) {
            o.streamed = true;
            o.stream = orvel_stream_begin(s, nullptr, nullptr);
            if (o.stream == ORVEL_STATUS_OK) {
                const int32_t half = static_cast<int32_t>(a.size() / 2);
                orvel_stream_update u;
                orvel_stream_update_init(&u);
                o.stream = orvel_stream_feed(s, a.data(), half, &u);
                if (o.stream == ORVEL_STATUS_OK)
                    o.stream = orvel_stream_feed(s, a.data() + half, static_cast<int32_t>(a.size()) - half, &u);
                if (o.stream == ORVEL_STATUS_OK) o.stream = orvel_stream_finalize(s, &u);
            }
        }
        orvel_close(s);
    }
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return o;
}

// In a child of its own when asked: the parent then reports a case that dies
// and goes on with the next. The parent runs no graph, so no thread pool is
// live across the fork.
bool fork_cases() {
    const char* v = std::getenv("ORVEL_EDGE_FORK");
    return v != nullptr && *v != '\0' && *v != '0';
}

bool run_isolated(const std::string& path, const void* run_ext, Outcome& o, std::string& death) {
    if (!fork_cases()) {
        o = open_and_run(path, run_ext);
        return true;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        death = "pipe failed";
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const Outcome r = open_and_run(path, run_ext);
        const ssize_t n = write(fds[1], &r, sizeof r);
        _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(fds[1]);
    // A case that has not ended after a minute is reported as a hang.
    int st = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            close(fds[0]);
            death = "still running after 60 s";
            return false;
        }
        usleep(2000);
    }
    const ssize_t n = read(fds[0], &o, sizeof o);
    close(fds[0]);
    if (WIFSIGNALED(st)) {
        death = "killed by signal " + std::to_string(WTERMSIG(st));
        return false;
    }
    if (n != static_cast<ssize_t>(sizeof o) || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        death = "exited with " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        return false;
    }
    return true;
}

// A file is refused with 4 or opens; a run or a stream may end with any
// status the interface defines.
bool known_status(orvel_status s) { return s >= ORVEL_STATUS_OK && s <= ORVEL_STATUS_OUTPUT_TRUNCATED; }

struct FamilyEdgeValues : ::testing::TestWithParam<Family> {};

TEST_P(FamilyEdgeValues, EveryNumericKeyEndsWithAStatus) {
    const Family& fam = GetParam();
    const void* ext = fam.run_ext != nullptr ? fam.run_ext() : nullptr;
    TempDir dir;
    const std::string path = (dir / "m.gguf").string();
    const FixtureSpec base = fam.make();
    ASSERT_TRUE(base.write(path));
    {
        LogCapture log;
        Outcome good;
        std::string death;
        ASSERT_TRUE(run_isolated(path, ext, good, death)) << death;
        ASSERT_EQ(good.open, ORVEL_STATUS_OK) << log.joined();
        // Random weights may decode until the model's output cap.
        ASSERT_TRUE(good.run == ORVEL_STATUS_OK || good.run == ORVEL_STATUS_OUTPUT_TRUNCATED)
            << good.run << ": " << log.joined();
    }
    orvel_log_set(nullptr, nullptr);
    const std::vector<EdgeCase> cases = edge_cases(base);
    ASSERT_FALSE(cases.empty());
    int opened = 0, streamed = 0;
    double slowest = 0.0;
    std::string slowest_case;
    for (const EdgeCase& c : cases) {
        ASSERT_TRUE(c.spec.write(path)) << c.what;
        if (!fork_cases()) std::fprintf(stderr, "%s: %s\n", fam.name, c.what.c_str());
        Outcome o;
        std::string death;
        if (!run_isolated(path, ext, o, death)) {
            ADD_FAILURE() << c.what << ": " << death;
            continue;
        }
        EXPECT_TRUE(o.open == ORVEL_STATUS_OK || o.open == ORVEL_STATUS_GGUF_LOAD_ERROR)
            << c.what << ": open status " << o.open;
        EXPECT_TRUE(known_status(o.run)) << c.what << ": run status " << o.run;
        EXPECT_TRUE(known_status(o.stream)) << c.what << ": stream status " << o.stream;
        if (o.open == ORVEL_STATUS_OK) ++opened;
        if (o.streamed) ++streamed;
        if (o.seconds > slowest) {
            slowest = o.seconds;
            slowest_case = c.what;
        }
    }
    std::printf("%s: %zu cases, %d opened, %d streamed; slowest %.2f s (%s)\n", fam.name, cases.size(), opened,
                streamed, slowest, slowest_case.c_str());
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyEdgeValues, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& i) { return std::string(i.param.name); });

// The legacy Whisper file's header integers, the same way.
TEST(LegacyWhisperEdgeValues, EveryHeaderIntegerEndsWithAStatus) {
    TempDir dir;
    const std::string path = (dir / "m.bin").string();
    ASSERT_TRUE(write_file(path, whisper_bin_bytes()));
    {
        LogCapture log;
        Outcome good;
        std::string death;
        ASSERT_TRUE(run_isolated(path, whisper_one_attempt(), good, death)) << death;
        ASSERT_EQ(good.open, ORVEL_STATUS_OK) << log.joined();
    }
    orvel_log_set(nullptr, nullptr);
    int opened = 0;
    for (size_t i = 0; i < kWhisperBinHeader.size(); ++i) {
        for (int64_t v : kIntEdges) {
            WhisperBinHeader h = kWhisperBinHeader;
            h[i] = static_cast<int32_t>(static_cast<uint32_t>(v));
            const std::string what = std::string(kWhisperBinHeaderNames[i]) + " = " + std::to_string(h[i]);
            ASSERT_TRUE(write_file(path, whisper_bin_bytes(h))) << what;
            if (!fork_cases()) std::fprintf(stderr, "whisper legacy: %s\n", what.c_str());
            Outcome o;
            std::string death;
            if (!run_isolated(path, whisper_one_attempt(), o, death)) {
                ADD_FAILURE() << what << ": " << death;
                continue;
            }
            // A header that names no known model size is not a Whisper file.
            EXPECT_TRUE(o.open == ORVEL_STATUS_OK || o.open == ORVEL_STATUS_GGUF_LOAD_ERROR ||
                        o.open == ORVEL_STATUS_UNSUPPORTED_ARCHITECTURE)
                << what << ": open status " << o.open;
            EXPECT_TRUE(known_status(o.run)) << what << ": run status " << o.run;
            if (o.open == ORVEL_STATUS_OK) ++opened;
        }
    }
    std::printf("whisper legacy: %zu cases, %d opened\n", kWhisperBinHeader.size() * std::size(kIntEdges), opened);
}

} // namespace
