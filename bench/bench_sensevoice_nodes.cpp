// Where the SenseVoice encoder's time goes, at the geometry of
// orvel_bench_sensevoice: the shared node-by-node profile
// (node_profile_bench.h) of one run on a synthetic model on the CPU backend.
// Prints the heaviest operations and shapes first.
//   orvel_bench_sensevoice_nodes [seconds=20] [blocks=50] [tp_blocks=20] [threads=1] [repeat=3] [f16=0]
//                                [batch=1] [vocab=25000] [model=PATH]
// With batch > 1 the profiled run is a batch of that many copies of the
// utterance, which encodes them in one padded graph. With repeat=0 the
// encoder graph alone is computed once, whole, and only its compute buffer
// is printed: run under /usr/bin/time -v for peak memory, with model=PATH
// (written there when absent, kept) so that a later run's peak is the run's
// own and not the model writer's. Any other repeat profiles (one warm-up
// run, then one profiled run).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "layers/sanm.h"
#include "models/sensevoice/encoder.h"
#include "models/sensevoice/model.h"
#include "node_profile_bench.h"
#include "orvel.h"
#include "sensevoice_bench_common.h"

namespace {

void fill(ggml_tensor* t, float v) {
    if (t == nullptr) return;
    std::vector<float> buf(static_cast<size_t>(ggml_nelements(t)), v);
    ggml_backend_tensor_set(t, buf.data(), 0, buf.size() * sizeof(float));
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int blocks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    const int tp_blocks = argc > 3 ? std::max(0, std::atoi(argv[3])) : 20;
    const int threads = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    const int repeat = argc > 5 ? std::max(0, std::atoi(argv[5])) : 3;
    const bool f16 = argc > 6 && std::atoi(argv[6]) != 0;
    const int batch = argc > 7 ? std::max(1, std::atoi(argv[7])) : 1;
    const int vocab = argc > 8 ? std::max(16, std::atoi(argv[8])) : 25000;
    const std::string kept = argc > 9 ? argv[9] : "";

    orvel::test::SenseVoiceGeometry g = orvel::bench::sensevoice_geometry(blocks, tp_blocks);
    if (f16) g.matrix_type = g.fsmn_type = GGML_TYPE_F16;
    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_sv_nodes_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = kept.empty() ? dir / "model.gguf" : std::filesystem::path(kept);
    if (!std::filesystem::exists(path) && !orvel::bench::sensevoice_model(g, vocab).write(path)) return 1;
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    orvel_model* model = nullptr;
    if (orvel_model_load_file(path.c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
    std::filesystem::remove_all(dir);
    auto* m = dynamic_cast<orvel::sensevoice::SenseVoiceModel*>(model);
    if (m == nullptr) return 1;
    if (repeat > 0) {
        char label[96];
        std::snprintf(label, sizeof label, "sensevoice %s, %.0f s, %d + %d blocks, batch of %d", f16 ? "F16" : "F32",
                      seconds, blocks, tp_blocks, batch);
        const bool ok = orvel::bench::profile_nodes(model, orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0)),
                                                    threads, label, nullptr, batch);
        orvel_model_free(model);
        return ok ? 0 : 1;
    }

    ggml_init_params ip{};
    ip.mem_size = orvel::sensevoice::kComputeCtxBytes;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    // 10 ms hops stacked 6 to one frame.
    const int32_t T = static_cast<int32_t>(seconds * 100.0 / g.lfr_n) + 1;
    const orvel::sensevoice::EncoderGraph eg =
        orvel::sensevoice::build_encoder_graph(ctx, m->weights, m->hparams, T, batch, batch > 1);
    if (eg.graph == nullptr) return 1;

    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    // The inputs are set once for every pass below: kept from the allocator,
    // which would otherwise hand their memory on after their last reader
    // (the prefix's row indices then read garbage on the next pass).
    for (ggml_tensor* t : {eg.features, eg.lid_idx, eg.event_emo_idx, eg.textnorm_idx, eg.pe, eg.attn_pad_mask,
                           eg.conv_pad_mask})
        if (t != nullptr) ggml_set_output(t);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    if (!ggml_gallocr_alloc_graph(ga, eg.graph)) return 1;

    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> feats(static_cast<size_t>(ggml_nelements(eg.features)));
    for (float& v : feats) v = nd(rng);
    ggml_backend_tensor_set(eg.features, feats.data(), 0, feats.size() * sizeof(float));
    const int32_t lid = 0, event_emo[2] = {1, 2}, textnorm = m->hparams.woitn;
    ggml_backend_tensor_set(eg.lid_idx, &lid, 0, sizeof lid);
    ggml_backend_tensor_set(eg.event_emo_idx, event_emo, 0, sizeof event_emo);
    ggml_backend_tensor_set(eg.textnorm_idx, &textnorm, 0, sizeof textnorm);
    std::vector<float> pe;
    orvel::sanm::build_sinusoidal_pe(pe, m->hparams.d_input, T + 4);
    ggml_backend_tensor_set(eg.pe, pe.data(), 0, pe.size() * sizeof(float));
    // Every frame valid: the masks only cost their operations.
    fill(eg.attn_pad_mask, 0.0f);
    fill(eg.conv_pad_mask, 1.0f);

    const size_t buffer = ggml_gallocr_get_buffer_size(ga, 0);
    const int64_t t0 = ggml_time_us();
    const bool ok = ggml_backend_graph_compute(cpu, eg.graph) == GGML_STATUS_SUCCESS;
    std::printf("sensevoice encoder %s, %.0f s (%d stacked frames + 4), batch of %d: compute buffer %.1f MiB, "
                "one pass %.1f ms\n",
                f16 ? "F16" : "F32", seconds, T, batch, static_cast<double>(buffer) / (1 << 20),
                (ggml_time_us() - t0) / 1000.0);
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    orvel_model_free(model);
    return ok ? 0 : 1;
}
