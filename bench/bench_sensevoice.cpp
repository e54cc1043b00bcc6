// Times SenseVoice utterances through orvel_run on a synthetic model at a
// real model's geometry (SAN-M blocks and tp blocks of width 512, 80 mels
// stacked 7 / 6, about 25,000 pieces), with F32 and F16 weights at each
// thread count, against a plain PyTorch model on the same weights in the same
// run (filterbank, encoder, CTC greedy); then a batch of 8 mixed lengths
// against the same 8 utterances run one by one.
//   orvel_bench_sensevoice [seconds=20] [blocks=50] [tp_blocks=20] [threads=1,8] [repeat=3] [vocab=25000]
// ORVEL_BENCH_NODES=1 profiles one run node by node at each thread count, for
// each weight type, instead.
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

#include "node_profile_bench.h"
#include "orvel.h"
#include "parakeet_bench_common.h"
#include "sensevoice_bench_common.h"
#include "sensevoice_fixture.h"
#include "support/gguf_writer.h"

using orvel::bench::Best;
using orvel::bench::Clock;
using orvel::bench::ms_since;

// Works in two halves joined by the scratch directory. The first loop builds, loads and times a
// model for each weight type and leaves the samples and the F32 weights on disk as arrays. The
// Python script then reads those arrays, and its printed lines are parsed into `ref`. The closing
// table pairs `ours` and `ref` by thread count, so both sides must be given the same thread list.
// In node-profiling mode the second half is skipped.
int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int blocks = argc > 2 ? std::atoi(argv[2]) : 50;
    const int tp_blocks = argc > 3 ? std::atoi(argv[3]) : 20;
    const std::string thread_list = argc > 4 ? argv[4] : "1,8";
    const int repeat = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
    const int vocab = argc > 6 ? std::atoi(argv[6]) : 25000;
    std::vector<int> threads;
    {
        std::stringstream ss(thread_list);
        for (std::string item; std::getline(ss, item, ',');) threads.push_back(std::atoi(item.c_str()));
    }
    const orvel::test::SenseVoiceGeometry g = orvel::bench::sensevoice_geometry(blocks, tp_blocks);

    // The process id in the name keeps two benches running at once from overwriting each other's
    // arrays or deleting them at the end.
    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_sensevoice_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0));
    // The reference gets the raw samples rather than finished features, because its own filterbank
    // is timed too.
    if (!orvel::test::write_npy(dir / "pcm.npy", pcm.data(), {static_cast<int64_t>(pcm.size())})) return 1;
    std::printf("sensevoice offline: %.0f s audio, %d + %d SAN-M blocks x %d wide, %d heads, FFN %d, kernel %d, "
                "%d mels x LFR %d/%d, vocab %d\n",
                seconds, g.n_blocks, g.tp_blocks, g.d_model, g.n_heads, g.d_ff, g.kernel, g.num_mels, g.lfr_m,
                g.lfr_n, vocab);

    std::map<std::string, std::map<int, Best>> ours;
    double batch_ms = 0, singles_ms = 0;
    for (const char* prec : {"F32", "F16"}) {
        orvel::test::SenseVoiceGeometry gp = g;
        // Only these two tensor types differ between the passes; every other dimension comes from
        // `g`, which is also what the script is told about the model.
        if (std::string(prec) == "F16") gp.matrix_type = gp.fsmn_type = GGML_TYPE_F16;
        const orvel::test::FixtureSpec f = orvel::bench::sensevoice_model(gp, vocab);
        const auto path = dir / (std::string("model_") + prec + ".gguf");
        if (!f.write(path)) return 1;
        // Exported on the F32 pass only: the reference runs float32 weights once and is set
        // against both orvel rows.
        if (std::string(prec) == "F32" && !f.write_npy(dir)) return 1;
        orvel_model_load_params lp;
        orvel_model_load_params_init(&lp);
        lp.backend = ORVEL_BACKEND_CPU;
        orvel_model* model = nullptr;
        if (orvel_model_load_file(path.c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
        // Deleting the file once it is loaded keeps the two weight types' models from taking up
        // disk space together.
        std::filesystem::remove(path);
        if (orvel::bench::nodes_mode()) {
            const std::string label = std::string("sensevoice offline ") + prec;
            for (int n : threads)
                if (!orvel::bench::profile_nodes(model, pcm, n, label.c_str())) return 1;
            orvel_model_free(model);
            continue;
        }
        // The thread count is a session parameter, so each count gets a new session while the
        // loaded model is shared.
        for (int n : threads) {
            orvel_session_params sp;
            orvel_session_params_init(&sp);
            sp.n_threads = n;
            orvel_session* s = nullptr;
            if (orvel_session_init(model, &sp, &s) != ORVEL_STATUS_OK) return 1;
            Best b;
            // One round more than asked for: with repeat=3 there are four runs and r = 1 to 3
            // count. As repeat is at least 1, at least one round is always kept.
            for (int r = 0; r < repeat + 1; ++r) { // the first round warms up
                const auto t0 = Clock::now();
                if (orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr) != ORVEL_STATUS_OK) return 1;
                const double wall = ms_since(t0);
                orvel_timings t;
                orvel_timings_init(&t);
                orvel_get_timings(s, &t);
                if (r == 0) continue;
                b.wall = std::min(b.wall, wall);
                // Each phase keeps its own minimum, so the three may come from different rounds
                // and need not add up to `wall`.
                b.mel = std::min<double>(b.mel, t.mel_ms);
                b.enc = std::min<double>(b.enc, t.encode_ms);
                b.dec = std::min<double>(b.dec, t.decode_ms);
                b.tokens = orvel_n_tokens(s);
            }
            ours[prec][n] = b;
            // The batch comparison runs for the last thread count in the list, not the largest:
            // "8,1" would measure it with one thread.
            if (std::string(prec) == "F32" && n == threads.back()) {
                // 8 utterances of 2 to 9 s: one batch against 8 runs.
                std::vector<std::vector<float>> utts;
                std::vector<const float*> ptrs;
                std::vector<int> lens;
                // Clip i has (2 + i) * 16000 samples, from 32,000 to 144,000, which makes 44 s of
                // audio in all.
                for (int i = 0; i < 8; ++i) utts.push_back(orvel::bench::speech_like((2 + i) * 16000, 100 + i));
                for (const auto& u : utts) {
                    // These pointers borrow the buffers in `utts`, which must stay alive and
                    // unchanged until the timing rounds end.
                    ptrs.push_back(u.data());
                    lens.push_back(static_cast<int>(u.size()));
                }
                batch_ms = singles_ms = 1e30;
                for (int r = 0; r < repeat + 1; ++r) {
                    auto t0 = Clock::now();
                    if (orvel_run_batch(s, ptrs.data(), lens.data(), 8, nullptr) != ORVEL_STATUS_OK) return 1;
                    const double bt = ms_since(t0);
                    // The clock restarts so that the eight single runs, on the same session and
                    // clips, are timed without the batch.
                    t0 = Clock::now();
                    for (int i = 0; i < 8; ++i)
                        if (orvel_run(s, ptrs[i], lens[i], nullptr) != ORVEL_STATUS_OK) return 1;
                    const double st = ms_since(t0);
                    if (r == 0) continue;
                    batch_ms = std::min(batch_ms, bt);
                    singles_ms = std::min(singles_ms, st);
                }
            }
            // Sessions are freed before the model they were created from.
            orvel_session_free(s);
        }
        orvel_model_free(model);
    }

    // Profiling leaves `ours` empty, so there is nothing to compare and the reference is not
    // started.
    if (orvel::bench::nodes_mode()) {
        std::filesystem::remove_all(dir);
        return 0;
    }
    std::map<int, Best> ref;
    int64_t frames = 0;
    {
        const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_sensevoice.py " +
                                dir.string() + " threads=" + thread_list + " repeat=" + std::to_string(repeat) +
                                " mels=" + std::to_string(g.num_mels) + " lfr_m=" + std::to_string(g.lfr_m) +
                                " lfr_n=" + std::to_string(g.lfr_n) + " heads=" + std::to_string(g.n_heads) +
                                " kernel=" + std::to_string(g.kernel) + " n_blocks=" + std::to_string(g.n_blocks) +
                                " tp_blocks=" + std::to_string(g.tp_blocks);
        // If the script cannot be started or prints no timing line, `ref` stays empty and the
        // ratio columns show n/a.
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, p) != nullptr) {
                int n = 0, tok = 0, fr = 0;
                Best b;
                // A timing line must yield all six fields. Phases of 10, 200 and 5 ms give a total
                // of 215 ms, since the script reports no total of its own, whereas orvel's is
                // measured around the whole call.
                if (std::sscanf(line, "threads %d mel_ms %lf enc_ms %lf dec_ms %lf tokens %d frames %d", &n, &b.mel,
                                &b.enc, &b.dec, &tok, &fr) == 6) {
                    b.tokens = tok;
                    b.wall = b.mel + b.enc + b.dec;
                    ref[n] = b;
                    frames = fr;
                } else {
                    // Other output is passed through, so the script's own messages on stdout stay
                    // visible.
                    std::fputs(line, stdout);
                }
            }
            pclose(p);
        }
    }
    // Must follow pclose, which waits for the script to finish with the arrays.
    std::filesystem::remove_all(dir);

    const double audio_ms = seconds * 1000.0;
    std::printf("stacked frames %lld (+4 prefix rows)\n", static_cast<long long>(frames));
    std::printf("%-8s %-4s %9s %9s %9s %9s %8s %7s %7s %7s\n", "engine", "thr", "total_ms", "feat_ms", "enc_ms",
                "dec_ms", "RTF", "tokens", "x_torch", "x_enc");
    for (int n : threads) {
        // Checking with count first avoids operator[] adding an empty entry for a thread count the
        // reference did not report.
        const Best* r = ref.count(n) ? &ref[n] : nullptr;
        if (r != nullptr)
            std::printf("%-8s %-4d %9.1f %9.1f %9.1f %9.1f %8.4f %7d %7s %7s\n", "torch-32", n, r->wall, r->mel,
                        r->enc, r->dec, r->wall / audio_ms, r->tokens, "1.00", "1.00");
        for (const char* prec : {"F32", "F16"}) {
            const Best& b = ours[prec][n];
            char ratio[16] = "n/a", enc_ratio[16] = "n/a";
            if (r != nullptr) {
                // Above 1 means orvel is faster: 300 ms for torch against 150 ms gives 2.00.
                std::snprintf(ratio, sizeof ratio, "%.2f", r->wall / b.wall);
                std::snprintf(enc_ratio, sizeof enc_ratio, "%.2f", r->enc / b.enc);
            }
            // The second character tells the types apart: '3' in "F32", '1' in "F16".
            std::printf("%-8s %-4d %9.1f %9.1f %9.1f %9.1f %8.4f %7d %7s %7s\n",
                        (std::string("orvel-") + (prec[1] == '3' ? "32" : "16")).c_str(), n, b.wall, b.mel, b.enc,
                        b.dec, b.wall / audio_ms, b.tokens, ratio, enc_ratio);
        }
    }
    // x_singles above 1 means batching pays: 800 ms of single runs against a 400 ms batch gives
    // 2.00.
    std::printf("batch of 8 (2..9 s, F32, %d threads): %.1f ms; 8 single runs %.1f ms; x_singles %.2f\n",
                threads.back(), batch_ms, singles_ms, singles_ms / batch_ms);
    std::printf("RTF = processing time / audio time; x_torch = torch total / orvel total, x_enc = torch encoder / "
                "orvel encoder, at the same thread count (torch runs float32 weights for both rows)\n");
    return 0;
}
