// Moonshine offline runs at a tiny model's size against a plain PyTorch model
// of the same weights, in one run: real-time factors of the encoder and the
// decoder at each thread count, F32 and F16 weights and Q8_0 projections,
// and the ratio. Random weights rarely reach end-of-stream, so both sides
// decode to the same cap and their ids are checked equal (Q8_0's may part).
// Each token's bytes (the decoder's weights, the cross keys and values of the
// encoder rows and the rows decoded so far) over its time is set against the
// memory bandwidth measured at the start of the run.
//
//   orvel_bench_moonshine [seconds=10] [threads=1,8] [repeat=3] [cap=64] [types=F32,F16,Q8_0]
// `types` picks the weight types to time (each its model, run and reference).
// ORVEL_BENCH_NODES=1 profiles one F16 run node by node at each thread count
// instead (no reference).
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

#include "encdec_bench_common.h"
#include "moonshine_fixture.h"
#include "node_profile_bench.h"
#include "orvel.h"
#include "support/gguf_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Row {
    double wall = 1e30, enc = 1e30, dec = 1e30;
    std::string ids;
};

std::string ids_csv(const std::string& text) {
    std::string out;
    for (int32_t id : orvel::test::ids_of_text(text)) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

// The bench's geometry: the tiny model's widths, a decode cap of `cap`.
orvel::test::MoonshineGeometry bench_geometry(int cap) {
    orvel::test::MoonshineGeometry g;
    g.n_layers_enc = g.n_layers_dec = 6;
    g.d = 288;
    g.n_heads = 8;
    g.ffn_enc = 1152;
    g.ffn_dec = 1152;
    g.vocab = 32768;
    g.max_pos = cap;
    g.c1 = 576;
    g.kernels = {127, 7, 3};
    g.strides = {64, 3, 2};
    g.eos = g.vocab - 1;
    g.weight_scale = 0.1f;
    return g;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::string thread_list = argc > 2 ? argv[2] : "1,8";
    const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const int cap = argc > 4 ? std::max(2, std::atoi(argv[4])) : 64;
    const std::string type_list = "," + std::string(argc > 5 ? argv[5] : "F32,F16,Q8_0") + ",";
    std::vector<int> threads;
    {
        std::stringstream ss(thread_list);
        for (std::string item; std::getline(ss, item, ',');) threads.push_back(std::atoi(item.c_str()));
    }
    const orvel::test::MoonshineGeometry g = bench_geometry(cap);

    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_moonshine_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm = orvel::test::moonshine_audio(static_cast<int32_t>(seconds * 16000.0), 3);
    std::printf("moonshine offline: %.0f s audio, %d + %d layers x %d wide, %d heads, vocab %d, cap %d tokens\n",
                seconds, g.n_layers_enc, g.n_layers_dec, g.d, g.n_heads, g.vocab, cap);
    std::printf("(the machine may be shared: figures are indicative)\n");
    const std::map<int, double> bw = orvel::bench::measure_bandwidth(threads);
    // The encoder's rows: one per product of the stem's strides.
    const double enc_rows = std::floor(seconds * 16000.0 / (g.strides[0] * g.strides[1] * g.strides[2]));
    int rc = 0;
    for (const char* prec : {"F32", "F16", "Q8_0"}) {
        if (type_list.find("," + std::string(prec) + ",") == std::string::npos) continue;
        orvel::test::MoonshineGeometry gp = g;
        if (std::string(prec) == "F16") gp.matrix_type = gp.stem_type = GGML_TYPE_F16;
        // Quantized projections beside an F16 stem, as a quantized release ships them.
        if (std::string(prec) == "Q8_0") {
            gp.matrix_type = GGML_TYPE_Q8_0;
            gp.stem_type = GGML_TYPE_F16;
        }
        const orvel::test::FixtureSpec f = orvel::test::make_moonshine_fixture(gp);
        if (!orvel::test::write_moonshine_fixture(f, gp, dir)) return 1;
        orvel::test::write_npy(dir / "audio.npy", pcm.data(), {static_cast<int64_t>(pcm.size())});
        // The default precision keeps this family's caches F32 whatever the weights.
        const orvel::bench::EncDecStepBytes step_bytes =
            orvel::bench::encdec_step_bytes(dir / "m.gguf", gp.n_layers_dec, gp.d, GGML_TYPE_F32);

        orvel_model_load_params lp;
        orvel_model_load_params_init(&lp);
        lp.backend = ORVEL_BACKEND_CPU;
        orvel_model* model = nullptr;
        if (orvel_model_load_file((dir / "m.gguf").c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
        if (orvel::bench::nodes_mode()) {
            bool ok = true;
            if (std::string(prec) == "F16")
                for (int n : threads) ok = ok && orvel::bench::profile_nodes(model, pcm, n, "moonshine offline F16");
            orvel_model_free(model);
            if (!ok) return 1;
            continue;
        }
        std::map<int, Row> ours;
        for (int n : threads) {
            orvel_session_params sp;
            orvel_session_params_init(&sp);
            sp.n_threads = n;
            orvel_session* s = nullptr;
            if (orvel_session_init(model, &sp, &s) != ORVEL_STATUS_OK) return 1;
            Row r;
            for (int i = 0; i < repeat + 1; ++i) {
                const auto t0 = Clock::now();
                const orvel_status st = orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
                const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (st != ORVEL_STATUS_OK && st != ORVEL_STATUS_OUTPUT_TRUNCATED) return 1;
                orvel_timings t;
                orvel_timings_init(&t);
                orvel_get_timings(s, &t);
                if (i == 0) continue;
                r.wall = std::min(r.wall, wall);
                r.enc = std::min<double>(r.enc, t.encode_ms);
                r.dec = std::min<double>(r.dec, t.decode_ms);
                r.ids = ids_csv(orvel_full_text(s));
            }
            ours[n] = r;
            orvel_session_free(s);
        }
        orvel_model_free(model);

        std::map<int, Row> ref;
        const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_moonshine.py " +
                                dir.string() + " threads=" + thread_list + " repeat=" + std::to_string(repeat);
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char line[1 << 16];
            while (std::fgets(line, sizeof line, p) != nullptr) {
                int n = 0;
                double e = 0, dd = 0;
                char ids[1 << 15] = {0};
                if (std::sscanf(line, "row %d enc_ms=%lf dec_ms=%lf ids=%32767s", &n, &e, &dd, ids) >= 3) {
                    ref[n] = Row{e + dd, e, dd, ids};
                } else {
                    std::printf("  torch: %s", line);
                }
            }
            pclose(p);
        }
        for (int n : threads) {
            const Row& o = ours[n];
            const Row& t = ref[n];
            const double ms = seconds * 1000.0;
            std::printf("%s %d threads: orvel %.1f ms, RTF %.4f (enc %.1f ms, dec %.1f ms) | torch %.1f ms, RTF %.4f "
                        "(enc %.1f ms, dec %.1f ms) | speed-up %.2fx (enc %.2fx) | ids %s\n",
                        prec, n, o.wall, o.wall / ms, o.enc, o.dec, t.wall, t.wall / ms, t.enc, t.dec, t.wall / o.wall,
                        t.enc / std::max(o.enc, 1e-9), o.ids == t.ids ? "equal" : "DIFFER");
            // Quantized weights round the products off the reference's: their ids may part.
            if (o.ids != t.ids && std::string(prec) != "Q8_0") rc = 2;
            const double tokens =
                o.ids.empty() ? 0.0 : 1.0 + static_cast<double>(std::count(o.ids.begin(), o.ids.end(), ','));
            if (tokens > 0)
                orvel::bench::print_step_rate(prec, n, o.dec / tokens, step_bytes.at(enc_rows, 0.5 * tokens), bw);
        }
    }
    std::filesystem::remove_all(dir);
    return rc;
}
