// Moonshine Streaming offline runs at a tiny model's size against a plain
// PyTorch model of the same weights, in one run: real-time factors, the
// encoder and decoder split at each thread count, F32 and F16 weights, and
// the ratio. Random weights rarely reach end-of-stream, so both sides decode
// to the same generation budget and their ids are checked equal. Each
// token's bytes (the decoder's weights, the cross keys and values of the
// encoder rows and the rows decoded so far) over its time is set against the
// memory bandwidth measured at the start of the run.
//
//   orvel_bench_moonshine_streaming [seconds=20] [threads=1,8] [repeat=3]
// ORVEL_BENCH_NODES=1 profiles one F16 run node by node at each thread count
// instead (no reference).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "encdec_bench_common.h"
#include "mss_fixture.h"
#include "node_profile_bench.h"
#include "moonshine_streaming_bench_common.h"
#include "orvel.h"
#include "support/gguf_writer.h"

namespace {

using orvel::bench::Best;
using orvel::bench::Clock;

struct Row {
    Best b;
    std::string ids;
};

std::string ids_csv(const std::string& text) {
    std::string out;
    for (int32_t id : orvel::test::mss_ids_of_text(text))
        out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const std::string thread_list = argc > 2 ? argv[2] : "1,8";
    const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);

    const orvel::test::MssGeometry g = orvel::bench::mss_bench_geometry();

    const auto dir =
        std::filesystem::temp_directory_path() / ("orvel_bench_moonshine_streaming_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0));
    std::printf("moonshine_streaming offline: %.0f s audio, frames of %d, %d + %d layers x %d wide, %d heads of %d, "
                "windows (16, 4), vocab %d, %d positions\n",
                seconds, g.frame_len, g.n_layers_enc, g.n_layers_dec, g.d, g.enc_heads, g.enc_head_dim, g.vocab,
                g.max_pos);
    std::printf("(the machine may be shared: figures are indicative)\n");
    const double audio_ms = seconds * 1000.0;
    const std::map<int, double> bw =
        orvel::bench::nodes_mode() ? std::map<int, double>{} : orvel::bench::measure_bandwidth(threads);
    // The encoder's rows: a frame each, halved by each of the stem's two
    // stride-2 convolutions.
    const double enc_rows = std::floor(seconds * 16000.0 / g.frame_len / 4.0);
    int rc = 0;
    for (const char* prec : {"F32", "F16"}) {
        orvel::test::MssGeometry gp = g;
        if (std::string(prec) == "F16") gp.matrix_type = gp.conv_type = GGML_TYPE_F16;
        const orvel::test::FixtureSpec f = orvel::test::make_mss_fixture(gp);
        if (!orvel::test::write_mss_fixture(f, gp, dir)) return 1;
        orvel::test::write_npy(dir / "audio.npy", pcm.data(), {static_cast<int64_t>(pcm.size())});
        // Its caches stay F32 beside F16 weights.
        const orvel::bench::EncDecStepBytes step_bytes = orvel::bench::encdec_step_bytes(
            dir / "m.gguf", gp.n_layers_dec, static_cast<int64_t>(gp.dec_heads) * gp.dec_head_dim, GGML_TYPE_F32);

        orvel_model_load_params lp;
        orvel_model_load_params_init(&lp);
        lp.backend = ORVEL_BACKEND_CPU;
        orvel_model* model = nullptr;
        if (orvel_model_load_file((dir / "m.gguf").c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
        if (orvel::bench::nodes_mode()) {
            bool ok = true;
            if (std::string(prec) == "F16")
                for (int n : threads) ok = ok && orvel::bench::profile_nodes(model, pcm, n, "moonshine_streaming offline F16");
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
                const double wall = orvel::bench::ms_since(t0);
                if (st != ORVEL_STATUS_OK && st != ORVEL_STATUS_OUTPUT_TRUNCATED) return 1;
                orvel_timings t;
                orvel_timings_init(&t);
                orvel_get_timings(s, &t);
                if (i == 0) continue;
                r.b.wall = std::min(r.b.wall, wall);
                r.b.enc = std::min<double>(r.b.enc, t.encode_ms);
                r.b.dec = std::min<double>(r.b.dec, t.decode_ms);
                r.b.tokens = orvel_n_tokens(s);
                r.ids = ids_csv(orvel_full_text(s));
            }
            ours[n] = r;
            orvel_session_free(s);
        }
        orvel_model_free(model);

        std::map<int, Row> ref;
        const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR +
                                "/torch_moonshine_streaming.py " + dir.string() + " threads=" + thread_list +
                                " repeat=" + std::to_string(repeat);
        if (FILE* p = popen(cmd.c_str(), "r")) {
            std::vector<char> line(1 << 20);
            std::vector<char> ids(1 << 20);
            while (std::fgets(line.data(), static_cast<int>(line.size()), p) != nullptr) {
                int n = 0;
                double e = 0, dd = 0;
                ids[0] = 0;
                if (std::sscanf(line.data(), "row %d enc_ms=%lf dec_ms=%lf ids=%s", &n, &e, &dd, ids.data()) >= 3) {
                    Row r;
                    r.b.enc = e;
                    r.b.dec = dd;
                    r.b.wall = e + dd;
                    r.ids = ids.data();
                    ref[n] = r;
                } else {
                    std::printf("  torch: %s", line.data());
                }
            }
            pclose(p);
        }
        for (int n : threads) {
            const Row& o = ours[n];
            const Row& t = ref[n];
            std::printf("%s %d threads: orvel %.1f ms, RTF %.4f (enc %.1f ms, dec %.1f ms, %d tokens) | torch %.1f ms, "
                        "RTF %.4f (enc %.1f ms, dec %.1f ms) | speed-up %.2fx (enc %.2fx) | ids %s\n",
                        prec, n, o.b.wall, o.b.wall / audio_ms, o.b.enc, o.b.dec, o.b.tokens, t.b.wall,
                        t.b.wall / audio_ms, t.b.enc, t.b.dec, t.b.wall / o.b.wall, t.b.enc / std::max(o.b.enc, 1e-9),
                        o.ids == t.ids ? "equal" : "DIFFER");
            if (o.ids != t.ids) rc = 2;
            if (o.b.tokens > 0)
                orvel::bench::print_step_rate(prec, n, o.b.dec / o.b.tokens,
                                              step_bytes.at(enc_rows, 0.5 * o.b.tokens), bw);
        }
    }
    std::filesystem::remove_all(dir);
    return rc;
}
