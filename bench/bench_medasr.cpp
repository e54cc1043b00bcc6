// Times a whole MedASR utterance offline through orvel_run on a synthetic
// model at a real model's size, and the same features, encoder and greedy
// CTC through a plain PyTorch model on the same weights in the same run, at
// each thread count (the reference's BLAS pinned to the same count). Prints
// real-time factors and the ratio.
//   orvel_bench_medasr [seconds=20] [layers=17] [hidden=512] [threads=1,8] [repeat=3] [type=F32|F16]
// ORVEL_BENCH_NODES=1 profiles one run node by node at each thread count
// instead. The reference runs float32 weights for both types.
// The machine may be shared: every time is the minimum over the repeats.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_common.h"
#include "node_profile_bench.h"
#include "medasr_fixture.h"
#include "orvel.h"
#include "support/gguf_writer.h"

using orvel::bench::Best;

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int layers = argc > 2 ? std::atoi(argv[2]) : 17;
    const int hidden = argc > 3 ? std::atoi(argv[3]) : 512;
    const std::string thread_list = argc > 4 ? argv[4] : "1,8";
    const int repeat = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
    const std::string type = argc > 6 ? argv[6] : "F32";
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);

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
    if (type == "F16") g.matrix_type = g.conv_type = GGML_TYPE_F16;

    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_medasr_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0));
    if (!orvel::test::write_npy(dir / "pcm.npy", pcm.data(), {static_cast<int64_t>(pcm.size())})) return 1;
    orvel::test::FixtureSpec f = orvel::test::make_medasr_fixture(g);
    // A real file's filterbank: triangles on the mel scale over the
    // front-end's band limits (the test fixture's random one fills every bin
    // of every band, which a real model's never does, and would time the
    // front-end on 257 bins a band).
    {
        const int64_t M = g.num_mels, bins = g.n_fft / 2 + 1;
        auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
        auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
        const double lo = mel(125.0), hi = mel(7500.0);
        std::vector<double> edge(static_cast<size_t>(M + 2));
        for (int64_t i = 0; i < M + 2; ++i) edge[i] = hz(lo + (hi - lo) * static_cast<double>(i) / (M + 1));
        std::vector<float> fb(static_cast<size_t>(M * bins), 0.0f); // bins x bands, band fastest
        for (int64_t b = 0; b < bins; ++b) {
            const double f_hz = static_cast<double>(g.sample_rate) * b / g.n_fft;
            for (int64_t m = 0; m < M; ++m) {
                const double up = (f_hz - edge[m]) / (edge[m + 1] - edge[m]);
                const double down = (edge[m + 2] - f_hz) / (edge[m + 2] - edge[m + 1]);
                fb[b * M + m] = static_cast<float>(std::max(0.0, std::min(up, down)));
            }
        }
        f.set_tensor_values("frontend.mel_filterbank", fb);
    }
    const auto path = dir / "model.gguf";
    if (!f.write(path) || !f.write_npy(dir)) return 1;

    std::printf("medasr offline: %.0f s audio, %d blocks x %d wide, %d heads, ff %d, kernel %d, %d mels, vocab %d, %s "
                "weights\n",
                seconds, g.n_layers, g.hidden, g.n_heads, g.intermediate, g.conv_kernel, g.num_mels, g.vocab,
                type.c_str());
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    orvel_model* model = nullptr;
    if (orvel_model_load_file(path.c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
    if (orvel::bench::nodes_mode()) {
        bool ok = true;
        for (int n : threads) ok = ok && orvel::bench::profile_nodes(model, pcm, n, "medasr offline");
        orvel_model_free(model);
        std::filesystem::remove_all(dir);
        return ok ? 0 : 1;
    }
    std::map<int, Best> ours;
    for (int n : threads) {
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        sp.n_threads = n;
        orvel_session* s = nullptr;
        if (orvel_session_init(model, &sp, &s) != ORVEL_STATUS_OK) return 1;
        Best b;
        if (!orvel::bench::time_runs(s, pcm, repeat, b)) return 1;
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
        orvel::bench::run_reference(cmd, ref, &frames);
    }
    std::filesystem::remove_all(dir);

    const double audio_ms = seconds * 1000.0;
    std::printf("encoder frames %lld\n", static_cast<long long>(frames));
    orvel::bench::print_table_header();
    for (int n : threads) {
        const Best* r = ref.count(n) ? &ref[n] : nullptr;
        if (r != nullptr)
            orvel::bench::print_table_row("torch", n, *r, audio_ms, "1.00");
        const Best& b = ours[n];
        char ratio[16] = "n/a";
        if (r != nullptr) std::snprintf(ratio, sizeof ratio, "%.2f", r->wall / b.wall);
        orvel::bench::print_table_row("orvel", n, b, audio_ms, ratio);
    }
    std::printf("RTF = processing time / audio time; x_torch = torch total / orvel total at the same thread count "
                "(goal: >= 2 at 8 threads)\n");
    return 0;
}
