// Times a whole GigaAM utterance offline through orvel_run on a synthetic
// model at a real model's geometry (RNN-T head), and the same front-end,
// encoder and greedy decoding through a plain PyTorch model on the same
// weights in the same run, at each thread count. Prints real-time factors
// and the ratio.
//   orvel_bench_gigaam [seconds=20] [layers=16] [d_model=768] [threads=1,8] [repeat=3] [blank_bias=0.5]
// The machine may be shared: every time is the minimum over the repeats.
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

#include <unistd.h>

#include "gigaam_fixture.h"
#include "orvel.h"
#include "support/gguf_writer.h"

extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A voiced sound with a gliding pitch, syllable-rate loudness and noise.
std::vector<float> speech_like(int64_t n) {
    std::vector<float> x(static_cast<size_t>(n));
    uint32_t r = 12345;
    double phase = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        phase += 2.0 * M_PI * (120.0 + 50.0 * std::sin(2.0 * M_PI * 0.9 * t)) / 16000.0;
        double v = 0.0;
        for (int h = 1; h <= 16; ++h) v += std::sin(h * phase) / h;
        r = r * 1664525u + 1013904223u;
        const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t);
        x[static_cast<size_t>(i)] =
            static_cast<float>(0.2 * env * v + 0.02 * (static_cast<double>(r >> 8) / 16777216.0 - 0.5));
    }
    return x;
}

struct Best {
    double wall = 1e30, mel = 1e30, enc = 1e30, dec = 1e30;
    int tokens = 0;
};

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int layers = argc > 2 ? std::atoi(argv[2]) : 16;
    const int d_model = argc > 3 ? std::atoi(argv[3]) : 768;
    const std::string thread_list = argc > 4 ? argv[4] : "1,8";
    const int repeat = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
    const float blank_bias = argc > 6 ? static_cast<float>(std::atof(argv[6])) : 0.5f;
    std::vector<int> threads;
    {
        std::stringstream ss(thread_list);
        for (std::string item; std::getline(ss, item, ',');) threads.push_back(std::atoi(item.c_str()));
    }

    // GigaAM v3's shape: 64 mels from 320-point frames every 10 ms, 16 heads,
    // a 320-wide predictor and joint, 1025 classes.
    orvel::test::GigaamGeometry g;
    g.n_layers = layers;
    g.d_model = d_model;
    g.n_heads = 16;
    g.d_ff = 4 * d_model;
    g.conv_kernel = 5;
    g.subs_kernel = 5;
    g.num_mels = 64;
    g.n_fft = 320;
    g.win_length = 320;
    g.pred_hidden = 320;
    g.joint_hidden = 320;
    g.classes = 1025;
    g.weight_scale = 1.0f / std::sqrt(static_cast<float>(d_model));

    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_gigaam_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm = speech_like(static_cast<int64_t>(seconds * 16000.0));
    if (!orvel::test::write_npy(dir / "pcm.npy", pcm.data(), {static_cast<int64_t>(pcm.size())})) return 1;

    orvel::test::FixtureSpec f = orvel::test::make_gigaam_fixture(g);
    // The blank a little ahead, so that many frames emit nothing.
    {
        std::vector<float> bias = f.tensor("joint.out.bias").values;
        bias[static_cast<size_t>(g.classes - 1)] += blank_bias;
        f.set_tensor_values("joint.out.bias", bias);
    }
    const auto path = dir / "model.gguf";
    if (!f.write(path) || !f.write_npy(dir)) return 1;

    std::printf("gigaam offline: %.0f s audio, %d blocks x %d wide, %d heads, %d mels, rnnt head (%d classes)\n",
                seconds, g.n_layers, g.d_model, g.n_heads, g.num_mels, g.classes);
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    orvel_model* model = nullptr;
    if (orvel_model_load_file(path.c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
    std::map<int, Best> ours;
    for (int n : threads) {
        if (openblas_set_num_threads != nullptr) openblas_set_num_threads(n);
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        sp.n_threads = n;
        orvel_session* s = nullptr;
        if (orvel_session_init(model, &sp, &s) != ORVEL_STATUS_OK) return 1;
        Best b;
        for (int r = 0; r < repeat + 1; ++r) { // the first round warms up
            const auto t0 = Clock::now();
            if (orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr) != ORVEL_STATUS_OK) return 1;
            const double wall = ms_since(t0);
            orvel_timings t;
            orvel_timings_init(&t);
            orvel_get_timings(s, &t);
            if (r == 0) continue;
            b.wall = std::min(b.wall, wall);
            b.mel = std::min<double>(b.mel, t.mel_ms);
            b.enc = std::min<double>(b.enc, t.encode_ms);
            b.dec = std::min<double>(b.dec, t.decode_ms);
            b.tokens = orvel_n_tokens(s);
        }
        ours[n] = b;
        orvel_session_free(s);
    }
    orvel_model_free(model);

    std::map<int, Best> ref;
    {
        const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_gigaam.py " +
                                dir.string() + " threads=" + thread_list + " repeat=" + std::to_string(repeat) +
                                " heads=" + std::to_string(g.n_heads) + " hop=" + std::to_string(g.hop_length) +
                                " n_fft=" + std::to_string(g.n_fft);
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, p) != nullptr) {
                int n = 0, tok = 0, frames = 0;
                Best b;
                if (std::sscanf(line, "threads %d mel_ms %lf enc_ms %lf dec_ms %lf tokens %d frames %d", &n, &b.mel,
                                &b.enc, &b.dec, &tok, &frames) == 6) {
                    b.tokens = tok;
                    b.wall = b.mel + b.enc + b.dec;
                    ref[n] = b;
                } else {
                    std::fputs(line, stdout);
                }
            }
            pclose(p);
        }
    }
    std::filesystem::remove_all(dir);

    const double audio_ms = seconds * 1000.0;
    std::printf("%-8s %-4s %9s %9s %9s %9s %8s %7s %7s\n", "engine", "thr", "total_ms", "mel_ms", "enc_ms", "dec_ms",
                "RTF", "tokens", "x_torch");
    for (int n : threads) {
        const Best* r = ref.count(n) ? &ref[n] : nullptr;
        if (r != nullptr)
            std::printf("%-8s %-4d %9.1f %9.1f %9.1f %9.1f %8.4f %7d %7s\n", "torch", n, r->wall, r->mel, r->enc,
                        r->dec, r->wall / audio_ms, r->tokens, "1.00");
        const Best& o = ours[n];
        char ratio[16] = "-";
        if (r != nullptr) std::snprintf(ratio, sizeof ratio, "%.2f", r->wall / o.wall);
        std::printf("%-8s %-4d %9.1f %9.1f %9.1f %9.1f %8.4f %7d %7s\n", "orvel", n, o.wall, o.mel, o.enc, o.dec,
                    o.wall / audio_ms, o.tokens, ratio);
    }
    std::printf("goal: orvel at least 2x the reference at 8 threads\n");
    return 0;
}
