// Times a whole Parakeet utterance offline through orvel_run on a synthetic
// model at a real model's geometry (RNN-T head), with F32 and F16 weights at
// each thread count, and the same features, encoder and greedy decoding
// through a plain PyTorch model on the same weights in the same run. Prints
// real-time factors, the ratio, and the encoder's matrix-product rate beside
// the machine's single-precision matrix-product peak (one large sgemm).
// Each weight type (F32, F16, Q8_0 matrices) runs on the CPU backend alone
// ("cpu"), with the accel backend before it ("accel", when the build has
// one) and as the default request chooses ("auto"). With F16 and Q8_0 both
// among the types, a line per backend and thread count gives Q8_0's speed
// over F16's, encoder and whole run.
//   orvel_bench_parakeet [seconds=60] [layers=17] [d_model=512] [threads=1,8] [repeat=3] [blank_bias=1.3]
//                        [backends=cpu,accel,auto] [types=F32,F16,Q8_0]
// The machine may be shared: every time is the minimum over the repeats.
// Long audio in one orvel_run, each length in a process of its own so that
// its peak resident memory is its own, beside the encoder time its operation
// count predicts at the rate of a 20 s run (attention grows with the square
// of the length, the rest linearly):
//   orvel_bench_parakeet long [minutes=10,30,60] [threads=8] [type=F16] [layers=17] [d_model=512]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "node_profile_bench.h"
#include "orvel.h"
#include "parakeet_bench_common.h"
#include "parakeet_fixture.h"
#include "support/gguf_writer.h"

namespace {

using orvel::bench::Best;
using orvel::bench::Clock;
using orvel::bench::ms_since;
using orvel::bench::sgemm_gflops;

// Multiply-adds ×2 of the encoder's matrix products for T encoder frames:
// per block the two feed-forwards, q/k/v/out, the position projection over
// 2T-1 rows, both pointwise convolutions, and the two score products and the
// weighted sum; plus the pre-encoder's output projection.
double encoder_flops(const orvel::test::ParakeetGeometry& g, double T, double pre_in) {
    const double d = g.d_model, ff = g.d_ff;
    const double feed_forward = 2 * 2 * (2 * T * d * ff);
    const double projections = 4 * (2 * T * d * d) + 2 * (2 * T - 1) * d * d;
    const double pointwise = 2 * T * d * (2 * d) + 2 * T * d * d;
    const double scores = 2 * T * T * d + 2 * T * (2 * T - 1) * d + 2 * T * T * d;
    const double per_block = feed_forward + projections + pointwise + scores;
    return g.n_layers * per_block + 2 * T * pre_in * d;
}

// The benchmark's model of geometry g with `prec` weights written to path.
bool write_model(const orvel::test::ParakeetGeometry& g, const std::string& prec, float blank_bias,
                 const std::filesystem::path& path, const std::filesystem::path* npy_dir) {
    orvel::test::ParakeetGeometry gp = g;
    if (prec == "F16") gp.matrix_type = gp.conv_type = gp.pointwise_type = GGML_TYPE_F16;
    if (prec == "Q8_0") {
        gp.matrix_type = GGML_TYPE_Q8_0;
        gp.conv_type = gp.pointwise_type = GGML_TYPE_F16;
    }
    orvel::test::FixtureSpec f = orvel::test::make_parakeet_fixture(gp);
    // Weights drawn at one scale would leave the 3x3 convolutions (9 inputs
    // each) too weak and the constant biases, times sqrt(d), would make
    // every frame alike; the decoder would then emit ten tokens on every
    // frame or none at all.
    auto scale = [&](const std::string& name, float k) {
        std::vector<float> v = f.tensor(name).values;
        for (float& x : v) x *= k;
        f.set_tensor_values(name, v);
    };
    for (const char* n : {"conv.0", "conv.2", "conv.5"}) scale(std::string("enc.pre_encode.") + n + ".weight", 8.0f);
    for (const char* n : {"conv.0", "conv.2", "conv.3", "conv.5", "conv.6", "out"})
        scale(std::string("enc.pre_encode.") + n + ".bias", 0.0f);
    // the blank a little ahead, so that many frames emit nothing
    orvel::bench::raise_blank_bias(f, g, blank_bias);
    if (!f.write(path)) return false;
    return npy_dir == nullptr || f.write_npy(*npy_dir);
}

struct LongRun {
    double wall = 0, enc = 0, dec = 0;
    int32_t tokens = 0;
    double peak_mb = 0;
    int status = -1;
};

// One run of `seconds` of audio in a child process: its times and its peak
// resident memory (the audio, its features, the model and the run).
LongRun run_in_child(const std::filesystem::path& model_path, double seconds, int threads) {
    int fd[2];
    LongRun r;
    if (pipe(fd) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        LongRun c;
        const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0));
        orvel_model_load_params lp;
        orvel_model_load_params_init(&lp);
        lp.backend = ORVEL_BACKEND_CPU;
        orvel_model* model = nullptr;
        orvel_session* s = nullptr;
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        sp.n_threads = threads;
        c.status = orvel_model_load_file(model_path.c_str(), &lp, &model);
        if (c.status == ORVEL_STATUS_OK) c.status = orvel_session_init(model, &sp, &s);
        if (c.status == ORVEL_STATUS_OK) {
            const auto t0 = Clock::now();
            c.status = orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
            c.wall = ms_since(t0);
            orvel_timings t;
            orvel_timings_init(&t);
            orvel_get_timings(s, &t);
            c.enc = t.encode_ms;
            c.dec = t.decode_ms;
            c.tokens = orvel_n_tokens(s);
        }
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        c.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
        if (write(fd[1], &c, sizeof c) != static_cast<ssize_t>(sizeof c)) _exit(1);
        _exit(0);
    }
    close(fd[1]);
    if (pid > 0) {
        if (read(fd[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.status = -1;
        int wst = 0;
        waitpid(pid, &wst, 0);
    }
    close(fd[0]);
    return r;
}

int long_main(int argc, char** argv) {
    auto split = [](const std::string& list) {
        std::vector<std::string> out;
        std::stringstream ss(list);
        for (std::string item; std::getline(ss, item, ',');) out.push_back(item);
        return out;
    };
    const std::vector<std::string> minutes = split(argc > 2 ? argv[2] : "10,30,60");
    const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
    const std::string prec = argc > 4 ? argv[4] : "F16";
    const int layers = argc > 5 ? std::atoi(argv[5]) : 17;
    const int d_model = argc > 6 ? std::atoi(argv[6]) : 512;
    const orvel::test::ParakeetGeometry g = orvel::bench::real_geometry(layers, d_model);
    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_parakeet_long_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "model.gguf";
    // Written in a child: the fixture's host copies, freed but left in this
    // process's heap, would count in every run's peak forked from it.
    const pid_t writer = fork();
    if (writer == 0) _exit(write_model(g, prec, 1.3f, path, nullptr) ? 0 : 1);
    int wst = 0;
    if (writer < 0 || waitpid(writer, &wst, 0) != writer || !WIFEXITED(wst) || WEXITSTATUS(wst) != 0) return 1;
    const double pre_in = g.subsampling_channels * orvel::test::parakeet_fixture_freq_out(g.num_mels, false);
    auto frames = [](double seconds) { return std::ceil(seconds * 100.0 / 8.0); };

    std::printf("parakeet offline, long audio: %d blocks x %d wide, %s weights, %d threads, cpu backend\n",
                g.n_layers, g.d_model, prec.c_str(), threads);
    std::fflush(stdout); // before the children fork
    // The rate the prediction scales: a 20 s run, best of two.
    double rate = 0; // encoder FLOP per ms
    for (int i = 0; i < 2; ++i) {
        const LongRun r = run_in_child(path, 20.0, threads);
        if (r.status != ORVEL_STATUS_OK || r.enc <= 0) return 1;
        rate = std::max(rate, encoder_flops(g, frames(20.0), pre_in) / r.enc);
    }
    std::printf("20 s run: encoder %.1f GFLOP/s\n", rate / 1e6);
    std::fflush(stdout);
    std::printf("%-8s %8s %11s %11s %11s %11s %8s %8s %9s\n", "minutes", "frames", "total_ms", "enc_ms",
                "enc_pred_ms", "enc/pred", "dec_ms", "tokens", "peak_MB");
    for (const std::string& m : minutes) {
        const double seconds = std::atof(m.c_str()) * 60.0;
        if (seconds <= 0) continue;
        const LongRun r = run_in_child(path, seconds, threads);
        const double pred = encoder_flops(g, frames(seconds), pre_in) / rate;
        if (r.status != ORVEL_STATUS_OK) {
            std::printf("%-8s run failed: %s (peak %.0f MB)\n", m.c_str(),
                        orvel_status_string(static_cast<orvel_status>(r.status)), r.peak_mb);
            continue;
        }
        std::printf("%-8s %8.0f %11.0f %11.0f %11.0f %11.2f %8.0f %8d %9.0f\n", m.c_str(), frames(seconds), r.wall,
                    r.enc, pred, r.enc / pred, r.dec, r.tokens, r.peak_mb);
        std::fflush(stdout); // a row as soon as its run ends: the long ones take a while
    }
    std::filesystem::remove_all(dir);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "long") return long_main(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int layers = argc > 2 ? std::atoi(argv[2]) : 17;
    const int d_model = argc > 3 ? std::atoi(argv[3]) : 512;
    const std::string thread_list = argc > 4 ? argv[4] : "1,8";
    const int repeat = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
    // Added to the blank's joint bias: how often the random model emits.
    const float blank_bias = argc > 6 ? static_cast<float>(std::atof(argv[6])) : 1.3f;
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);
    auto split = [](const std::string& list) {
        std::vector<std::string> out;
        std::stringstream ss(list);
        for (std::string item; std::getline(ss, item, ',');) out.push_back(item);
        return out;
    };
    std::vector<std::string> backends = split(argc > 7 ? argv[7] : "cpu,accel,auto");
    const std::vector<std::string> types = split(argc > 8 ? argv[8] : "F32,F16,Q8_0");

    orvel::test::ParakeetGeometry g = orvel::bench::real_geometry(layers, d_model);

    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_parakeet_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0));
    if (!orvel::test::write_npy(dir / "pcm.npy", pcm.data(), {static_cast<int64_t>(pcm.size())})) return 1;

    std::printf("parakeet offline: %.0f s audio, %d blocks x %d wide, %d heads, %d mels, rnnt head (vocab %d)\n",
                seconds, g.n_layers, g.d_model, g.n_heads, g.num_mels, g.vocab);
    std::map<std::string, std::map<int, Best>> ours; // by "type/backend"
    int64_t enc_frames = 0;
    bool npy_written = false;
    for (const std::string& prec : types) {
        const auto path = dir / (std::string("model_") + prec + ".gguf");
        // The reference runs the first type's weights in float32.
        if (!write_model(g, prec, blank_bias, path, npy_written ? nullptr : &dir)) return 1;
        npy_written = true;

        for (const std::string& be : backends) {
            orvel_model_load_params lp;
            orvel_model_load_params_init(&lp);
            lp.backend = be == "cpu" ? ORVEL_BACKEND_CPU : be == "accel" ? ORVEL_BACKEND_CPU_ACCEL : ORVEL_BACKEND_AUTO;
            orvel_model* model = nullptr;
            if (orvel_model_load_file(path.c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
            for (int n : threads) {
                orvel_session_params sp;
                orvel_session_params_init(&sp);
                sp.n_threads = n;
                orvel_session* s = nullptr;
                if (orvel_session_init(model, &sp, &s) != ORVEL_STATUS_OK) return 1;
                Best b;
                if (!orvel::bench::time_runs(s, pcm, repeat, b)) return 1;
                ours[prec + "/" + be][n] = b;
                orvel_session_free(s);
            }
            orvel_model_free(model);
        }
        std::filesystem::remove(path);
    }

    // The PyTorch model on the same weights (float32) and the same audio.
    std::map<int, Best> ref;
    {
        const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_parakeet.py " +
                                dir.string() + " threads=" + thread_list + " repeat=" + std::to_string(repeat) +
                                " mels=" + std::to_string(g.num_mels) + " heads=" + std::to_string(g.n_heads) +
                                " kernel=" + std::to_string(g.conv_kernel);
        orvel::bench::run_reference(cmd, ref, &enc_frames);
    }
    std::filesystem::remove_all(dir);

    const double audio_ms = seconds * 1000.0;
    if (enc_frames == 0) enc_frames = static_cast<int64_t>(std::ceil(seconds * 100.0 / 8.0));
    const double pre_in = g.subsampling_channels * orvel::test::parakeet_fixture_freq_out(g.num_mels, false);
    const double flops = encoder_flops(g, static_cast<double>(enc_frames), pre_in);
    std::printf("encoder frames %lld, encoder matrix products %.1f GFLOP\n", static_cast<long long>(enc_frames),
                flops / 1e9);
    std::printf("%-16s %-4s %9s %9s %9s %9s %8s %7s %9s %7s\n", "engine", "thr", "total_ms", "mel_ms", "enc_ms",
                "dec_ms", "RTF", "tokens", "enc_GF/s", "x_torch");
    for (int n : threads) {
        const double peak = sgemm_gflops(n);
        const Best* r = ref.count(n) ? &ref[n] : nullptr;
        if (r != nullptr)
            std::printf("%-16s %-4d %9.1f %9.1f %9.1f %9.1f %8.4f %7d %9.1f %7s\n", "torch-F32", n, r->wall, r->mel,
                        r->enc, r->dec, r->wall / audio_ms, r->tokens, flops / (r->enc * 1e6), "1.00");
        for (const std::string& prec : types)
            for (const std::string& be : backends) {
                const Best& b = ours[prec + "/" + be][n];
                char ratio[16] = "n/a";
                if (r != nullptr) std::snprintf(ratio, sizeof ratio, "%.2f", r->wall / b.wall);
                std::printf("%-16s %-4d %9.1f %9.1f %9.1f %9.1f %8.4f %7d %9.1f %7s\n", (prec + "/" + be).c_str(), n,
                            b.wall, b.mel, b.enc, b.dec, b.wall / audio_ms, b.tokens, flops / (b.enc * 1e6), ratio);
            }
        // What quantizing the matrices buys: the same backend's F16 time over its Q8_0 time.
        const bool both = std::find(types.begin(), types.end(), "F16") != types.end() &&
                          std::find(types.begin(), types.end(), "Q8_0") != types.end();
        for (const std::string& be : backends)
            if (both) {
                const Best& h = ours["F16/" + be][n];
                const Best& q = ours["Q8_0/" + be][n];
                if (h.wall < 1e29 && q.wall < 1e29)
                    std::printf("Q8_0 over F16 (%s, %d threads): encoder %.1f ms vs %.1f ms, %.2fx; whole run %.2fx\n",
                                be.c_str(), n, q.enc, h.enc, h.enc / q.enc, h.wall / q.wall);
            }
        if (peak > 0) std::printf("sgemm 2048^3 peak at %d threads: %.1f GFLOP/s\n", n, peak);
    }
    std::printf("RTF = processing time / audio time; x_torch = torch total / orvel total at the same thread count "
                "(torch runs float32 weights for both rows)\n");
    return 0;
}
