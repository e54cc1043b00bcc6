// Times a whole GigaAM utterance offline through orvel_run on a synthetic
// model at a real model's geometry (RNN-T head), and the same front-end,
// encoder and greedy decoding through a plain PyTorch model on the same
// weights in the same run, at each thread count. Prints real-time factors
// and the ratio.
//   orvel_bench_gigaam [seconds=20] [layers=16] [d_model=768] [threads=1,8] [repeat=3] [blank_bias=0.5]
//                      [type=F32|F16]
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
#include "gigaam_fixture.h"
#include "orvel.h"
#include "support/gguf_writer.h"

using orvel::bench::Best;

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int layers = argc > 2 ? std::atoi(argv[2]) : 16;
    const int d_model = argc > 3 ? std::atoi(argv[3]) : 768;
    const std::string thread_list = argc > 4 ? argv[4] : "1,8";
    const int repeat = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
    const float blank_bias = argc > 6 ? static_cast<float>(std::atof(argv[6])) : 0.5f;
    const std::string type = argc > 7 ? argv[7] : "F32";
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);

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
    if (type == "F16") g.matrix_type = g.conv_type = GGML_TYPE_F16;

    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_gigaam_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0));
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

    std::printf("gigaam offline: %.0f s audio, %d blocks x %d wide, %d heads, %d mels, rnnt head (%d classes), %s "
                "weights\n",
                seconds, g.n_layers, g.d_model, g.n_heads, g.num_mels, g.classes, type.c_str());
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    orvel_model* model = nullptr;
    if (orvel_model_load_file(path.c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
    if (orvel::bench::nodes_mode()) {
        bool ok = true;
        for (int n : threads) ok = ok && orvel::bench::profile_nodes(model, pcm, n, "gigaam offline");
        orvel_model_free(model);
        std::filesystem::remove_all(dir);
        return ok ? 0 : 1;
    }
    std::map<int, Best> ours;
    for (int n : threads) {
        if (openblas_set_num_threads != nullptr) openblas_set_num_threads(n);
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
    {
        const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_gigaam.py " +
                                dir.string() + " threads=" + thread_list + " repeat=" + std::to_string(repeat) +
                                " heads=" + std::to_string(g.n_heads) + " hop=" + std::to_string(g.hop_length) +
                                " n_fft=" + std::to_string(g.n_fft);
        orvel::bench::run_reference(cmd, ref);
    }
    std::filesystem::remove_all(dir);

    const double audio_ms = seconds * 1000.0;
    orvel::bench::print_table_header();
    for (int n : threads) {
        const Best* r = ref.count(n) ? &ref[n] : nullptr;
        if (r != nullptr)
            orvel::bench::print_table_row("torch", n, *r, audio_ms, "1.00");
        const Best& o = ours[n];
        char ratio[16] = "-";
        if (r != nullptr) std::snprintf(ratio, sizeof ratio, "%.2f", r->wall / o.wall);
        orvel::bench::print_table_row("orvel", n, o, audio_ms, ratio);
    }
    std::printf("goal: orvel at least 2x the reference at 8 threads\n");
    return 0;
}
