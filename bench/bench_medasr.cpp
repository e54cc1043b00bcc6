// Times a whole MedASR utterance offline through orvel_run on a synthetic
// model at a real model's size, and the same features, encoder and greedy
// CTC through a plain PyTorch model on the same weights in the same run, at
// each thread count (the reference's BLAS pinned to the same count). Prints
// real-time factors and the ratio.
//   orvel_bench_medasr [seconds=20] [layers=17] [hidden=512] [threads=1,8] [repeat=3]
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

#include "medasr_fixture.h"
#include "orvel.h"
#include "parakeet_bench_common.h"
#include "support/gguf_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Best {
    double wall = 1e30, mel = 1e30, enc = 1e30, dec = 1e30;
    int32_t tokens = 0;
};

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int layers = argc > 2 ? std::atoi(argv[2]) : 17;
    const int hidden = argc > 3 ? std::atoi(argv[3]) : 512;
    const std::string thread_list = argc > 4 ? argv[4] : "1,8";
    const int repeat = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
    std::vector<int> threads;
    {
        std::stringstream ss(thread_list);
        for (std::string item; std::getline(ss, item, ',');) threads.push_back(std::atoi(item.c_str()));
    }

    orvel::test::MedAsrGeometry g;
    g.n_layers = layers;
    g.hidden = hidden;
    g.n_heads = 8;
    g.intermediate = 4 * hidden;
    g.conv_kernel = 15;
    g.sub_kernel = 5;
    g.sub_channels = 256;
    g.num_mels = 128;
    g.vocab = 512;
    g.weight_scale = 1.0f / std::sqrt(static_cast<float>(hidden));

    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_medasr_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0));
    if (!orvel::test::write_npy(dir / "pcm.npy", pcm.data(), {static_cast<int64_t>(pcm.size())})) return 1;
    orvel::test::FixtureSpec f = orvel::test::make_medasr_fixture(g);
    const auto path = dir / "model.gguf";
    if (!f.write(path) || !f.write_npy(dir)) return 1;

    std::printf("medasr offline: %.0f s audio, %d blocks x %d wide, %d heads, ff %d, kernel %d, %d mels, vocab %d\n",
                seconds, g.n_layers, g.hidden, g.n_heads, g.intermediate, g.conv_kernel, g.num_mels, g.vocab);
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    orvel_model* model = nullptr;
    if (orvel_model_load_file(path.c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
    std::map<int, Best> ours;
    for (int n : threads) {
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
    int64_t frames = 0;
    {
        char opts[256];
        std::snprintf(opts, sizeof opts, " threads=%s repeat=%d heads=%d kernel=%d eps=%g ff_w0=%g ff_w1=%g conv_w0=%g "
                                         "conv_w1=%g",
                      thread_list.c_str(), repeat, g.n_heads, g.conv_kernel, g.layer_norm_eps, g.ff_w0, g.ff_w1,
                      g.conv_w0, g.conv_w1);
        const std::string cmd = std::string("cd ") + ORVEL_BENCH_DIR + " && " + ORVEL_BENCH_PYTHON +
                                " torch_medasr.py " + dir.string() + opts;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, p) != nullptr) {
                int n = 0, tok = 0, fr = 0;
                Best b;
                if (std::sscanf(line, "threads %d mel_ms %lf enc_ms %lf dec_ms %lf tokens %d frames %d", &n, &b.mel,
                                &b.enc, &b.dec, &tok, &fr) == 6) {
                    b.tokens = tok;
                    b.wall = b.mel + b.enc + b.dec;
                    ref[n] = b;
                    frames = fr;
                } else {
                    std::fputs(line, stdout);
                }
            }
            pclose(p);
        }
    }
    std::filesystem::remove_all(dir);

    const double audio_ms = seconds * 1000.0;
    std::printf("encoder frames %lld\n", static_cast<long long>(frames));
    std::printf("%-8s %-4s %9s %9s %9s %9s %8s %7s %7s\n", "engine", "thr", "total_ms", "mel_ms", "enc_ms", "dec_ms",
                "RTF", "tokens", "x_torch");
    for (int n : threads) {
        const Best* r = ref.count(n) ? &ref[n] : nullptr;
        if (r != nullptr)
            std::printf("%-8s %-4d %9.1f %9.1f %9.1f %9.1f %8.4f %7d %7s\n", "torch", n, r->wall, r->mel, r->enc,
                        r->dec, r->wall / audio_ms, r->tokens, "1.00");
        const Best& b = ours[n];
        char ratio[16] = "n/a";
        if (r != nullptr) std::snprintf(ratio, sizeof ratio, "%.2f", r->wall / b.wall);
        std::printf("%-8s %-4d %9.1f %9.1f %9.1f %9.1f %8.4f %7d %7s\n", "orvel", n, b.wall, b.mel, b.enc, b.dec,
                    b.wall / audio_ms, b.tokens, ratio);
    }
    std::printf("RTF = processing time / audio time; x_torch = torch total / orvel total at the same thread count "
                "(goal: >= 2 at 8 threads)\n");
    return 0;
}
