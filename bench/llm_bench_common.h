// What the audio-LLM benchmarks share: loading a fixture model and opening
// sessions on the CPU, the timed rounds of orvel_run split into the
// encoder, the prompt pass and the greedy steps, the reference's per-thread
// rows, the table of both sides and their ratios, a batch against single
// runs, the transcript check against the reference's greedy ids, and the
// bytes a greedy step reads set against the measured memory bandwidth.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "bandwidth.h"
#include "bench_common.h"
#include "core/model.h"
#include "ggml.h"
#include "layers/lm_graph.h"
#include "orvel.h"
#include "support/gguf_writer.h"

namespace orvel::bench {

// A fresh folder orvel_bench_<name>_<pid> under the temporary one, for the
// fixture and what the reference reads.
inline std::filesystem::path scratch_dir(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_" + name + "_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// The model file on the CPU backend; nullptr when it does not load.
inline orvel_model* load_cpu_model(const std::filesystem::path& file) {
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    orvel_model* model = nullptr;
    if (orvel_model_load_file(file.c_str(), &lp, &model) != ORVEL_STATUS_OK) return nullptr;
    return model;
}

// Writes f to dir/m.gguf and, when npy, its weights as .npy files for the
// reference; false when either fails.
inline bool write_fixture(const orvel::test::FixtureSpec& f, const std::filesystem::path& dir, bool npy) {
    return f.write(dir / "m.gguf") && (!npy || f.write_npy(dir));
}

// write_fixture, then the written model on the CPU; f is gone before the
// model loads, so that the two never share the memory. nullptr on failure.
inline orvel_model* load_fixture(orvel::test::FixtureSpec f, const std::filesystem::path& dir, bool npy) {
    {
        const orvel::test::FixtureSpec spec = std::move(f);
        if (!write_fixture(spec, dir, npy)) return nullptr;
    }
    return load_cpu_model(dir / "m.gguf");
}

// The tokens each run decodes (the prompt pass's and the steps'), 0 for the
// family's own budget. Random weights never reach end-of-stream, so without
// it a run decodes the whole budget of 256 or more tokens over a head of
// 150,000 pieces; a few dozen say what a step costs and keep the benchmark
// short. The reference decodes the same number.
inline int32_t& decode_tokens() {
    static int32_t n = 0;
    return n;
}

// A session of model on n threads, decoding decode_tokens() tokens at most;
// nullptr when it does not open.
inline orvel_session* open_session(orvel_model* model, int n_threads) {
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = n_threads;
    orvel_session* s = nullptr;
    if (orvel_session_init(model, &sp, &s) != ORVEL_STATUS_OK) return nullptr;
    s->max_new_tokens = decode_tokens();
    return s;
}

// The fastest of the timed rounds, per phase of a decoder run.
struct Phases {
    double wall = 1e30, mel = 1e30, enc = 1e30, prefill = 1e30, step = 1e30;
    int steps = 0;
};

// The phase report of a run with ORVEL_PERF_DEBUG set, in the
// "prefill_compute X" / "step_loop X ms (N steps, Y ms/step)" form.
struct StepLoopPerf {
    double prefill = 0, step = 0;
    int steps = 0;
    static void cb(orvel_log_level, const char* text, void* self) {
        auto* p = static_cast<StepLoopPerf*>(self);
        if (const char* a = std::strstr(text, "prefill_compute")) std::sscanf(a, "prefill_compute %lf", &p->prefill);
        if (const char* b = std::strstr(text, "step_loop"))
            std::sscanf(b, "step_loop %*f ms (%d steps, %lf ms/step)", &p->steps, &p->step);
    }
};

// Sets ORVEL_PERF_DEBUG and sends the log to perf while it lives.
template <class Perf> struct PerfDebug {
    explicit PerfDebug(Perf& perf) {
        setenv("ORVEL_PERF_DEBUG", "1", 1);
        orvel_log_set(&Perf::cb, &perf);
    }
    ~PerfDebug() {
        orvel_log_set(nullptr, nullptr);
        unsetenv("ORVEL_PERF_DEBUG");
    }
    PerfDebug(const PerfDebug&) = delete;
    PerfDebug& operator=(const PerfDebug&) = delete;
};

// repeat + 1 runs of pcm on a session of n threads, the first a warm-up; the
// fastest wall, mel and encoder times go into r, and take(r, timings, wall)
// folds in the decoder's phases of each timed run. A run that stops at the
// token cap counts; false when the session does not open or a run fails.
// *text, when given, takes the transcript of the last run.
template <class Take>
bool time_phases(orvel_model* model, int n, const std::vector<float>& pcm, int repeat, Phases& r, std::string* text,
                 Take take) {
    orvel_session* s = open_session(model, n);
    if (s == nullptr) return false;
    for (int i = 0; i < repeat + 1; ++i) {
        const auto t0 = Clock::now();
        const orvel_status st = orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        const double wall = ms_since(t0);
        if (st != ORVEL_STATUS_OK && st != ORVEL_STATUS_OUTPUT_TRUNCATED) {
            orvel_session_free(s);
            return false;
        }
        orvel_timings t;
        orvel_timings_init(&t);
        orvel_get_timings(s, &t);
        if (i == 0) continue;
        r.wall = std::min(r.wall, wall);
        r.mel = std::min<double>(r.mel, t.mel_ms);
        r.enc = std::min<double>(r.enc, t.encode_ms);
        take(r, t, wall);
    }
    if (text != nullptr) *text = orvel_full_text(s) != nullptr ? orvel_full_text(s) : "";
    orvel_session_free(s);
    return true;
}

// Folds the phases a perf capture saw into r.
template <class Perf> void take_perf(Phases& r, const Perf& perf) {
    r.prefill = std::min(r.prefill, perf.prefill);
    r.step = std::min(r.step, perf.step);
    r.steps = perf.steps;
}

// time_phases at each thread count, the decoder's phases from the perf
// report Perf captures; *text, when given, takes the last transcript.
template <class Perf>
bool time_perf_phases(orvel_model* model, const std::vector<int>& threads, const std::vector<float>& pcm, int repeat,
                      std::map<int, Phases>& ours, std::string* text) {
    Perf perf;
    const PerfDebug<Perf> debug(perf);
    for (int n : threads) {
        Phases r;
        if (!time_phases(model, n, pcm, repeat, r, text,
                         [&](Phases& p, const orvel_timings&, double) { take_perf(p, perf); }))
            return false;
        ours[n] = r;
    }
    return true;
}

// Runs the reference command; each line "row N mel_ms=.. enc_ms=..
// prefill_ms=.. step_ms=.. steps=.. [ids=a,b,..]" (the ids when with_ids)
// goes to on_row(N, phases, ids) with wall = the sum of the phases, every
// other line is echoed after "  torch: ".
template <class OnRow> void read_phase_reference(const std::string& cmd, bool with_ids, OnRow on_row) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return;
    static char line[1 << 16];
    static char ids_buf[1 << 15];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        int n = 0;
        Phases r;
        ids_buf[0] = '\0';
        const bool row =
            with_ids ? std::sscanf(line, "row %d mel_ms=%lf enc_ms=%lf prefill_ms=%lf step_ms=%lf steps=%d ids=%32767s",
                                   &n, &r.mel, &r.enc, &r.prefill, &r.step, &r.steps, ids_buf) == 7
                     : std::sscanf(line, "row %d mel_ms=%lf enc_ms=%lf prefill_ms=%lf step_ms=%lf steps=%d", &n,
                                   &r.mel, &r.enc, &r.prefill, &r.step, &r.steps) == 6;
        if (row) {
            r.wall = r.mel + r.enc + r.prefill + r.step * r.steps;
            on_row(n, r, std::string(ids_buf));
        } else {
            std::printf("  torch: %s", line);
        }
    }
    pclose(p);
}

// The same, keeping the rows by thread count and the last row's ids.
inline void read_phase_reference(const std::string& cmd, std::map<int, Phases>& ref, std::string& ref_ids) {
    read_phase_reference(cmd, true, [&](int n, const Phases& r, const std::string& ids) {
        ref[n] = r;
        ref_ids = ids;
    });
}

// The table of our phases against the reference's, a row per precision and
// thread count.
inline void print_phase_header() {
    std::printf("%-5s %-4s %9s %9s %9s %10s %9s %9s %9s %9s %8s\n", "prec", "thr", "total_ms", "RTF", "enc_RTF",
                "prefill_ms", "step_ms", "torch_ms", "t_enc", "t_step", "x_torch");
}

// Prints the row of n threads; the reference row, or nullptr (and a row
// saying so) when the reference has none.
inline const Phases* print_phase_row(const char* prec, int n, const Phases& o, const std::map<int, Phases>& ref,
                                     double audio_ms) {
    const auto it = ref.find(n);
    if (it == ref.end()) {
        std::printf("%-5s %-4d %9.1f %9.4f %9.4f %10.1f %9.2f   (no reference row)\n", prec, n, o.wall,
                    o.wall / audio_ms, o.enc / audio_ms, o.prefill, o.step);
        return nullptr;
    }
    const Phases& t = it->second;
    std::printf("%-5s %-4d %9.1f %9.4f %9.4f %10.1f %9.2f %9.1f %9.1f %9.2f %8.2f\n", prec, n, o.wall,
                o.wall / audio_ms, o.enc / audio_ms, o.prefill, o.step, t.wall, t.enc, t.step, t.wall / o.wall);
    return &t;
}

// The reference's time over ours per phase; `encoder` names the first.
inline void print_phase_ratios(const char* encoder, const Phases& o, const Phases& t) {
    std::printf("      ratios vs torch: %s %.2fx, prefill %.2fx, per step %.2fx, total %.2fx\n", encoder, t.enc / o.enc,
                t.prefill / o.prefill, t.step / o.step, t.wall / o.wall);
}

// The whole table: each thread count's row and, where the reference has
// one, extra(ours, reference) and the ratios line.
template <class Extra>
void print_phase_table(const char* prec, const std::vector<int>& threads, std::map<int, Phases>& ours,
                       const std::map<int, Phases>& ref, double audio_ms, const char* encoder, Extra extra) {
    print_phase_header();
    for (int n : threads) {
        const Phases& o = ours[n];
        const Phases* t = print_phase_row(prec, n, o, ref, audio_ms);
        if (t == nullptr) continue;
        extra(o, *t);
        print_phase_ratios(encoder, o, *t);
    }
}
inline void print_phase_table(const char* prec, const std::vector<int>& threads, std::map<int, Phases>& ours,
                              const std::map<int, Phases>& ref, double audio_ms) {
    print_phase_table(prec, threads, ours, ref, audio_ms, "encoder", [](const Phases&, const Phases&) {});
}

// b clips of `seconds` each, seeds 11, 12, ...
inline std::vector<std::vector<float>> batch_clips(int b, double seconds) {
    std::vector<std::vector<float>> clips;
    for (int i = 0; i < b; ++i) clips.push_back(speech_like(static_cast<int64_t>(seconds * 16000.0), 11 + i));
    return clips;
}

// repeat + 1 rounds, the first a warm-up, of one orvel_run_batch of clips
// against one orvel_run per clip on a session of n threads; the fastest of
// each. False when the session does not open or the batch fails.
inline bool time_batch(orvel_model* model, int n, const std::vector<std::vector<float>>& clips, int repeat,
                       double& batch_ms, double& single_ms) {
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const auto& c : clips) {
        ptrs.push_back(c.data());
        counts.push_back(static_cast<int32_t>(c.size()));
    }
    const int B = static_cast<int>(clips.size());
    orvel_session* s = open_session(model, n);
    if (s == nullptr) return false;
    batch_ms = 1e30;
    single_ms = 1e30;
    for (int i = 0; i < repeat + 1; ++i) {
        auto t0 = Clock::now();
        if (orvel_run_batch(s, ptrs.data(), counts.data(), B, nullptr) != ORVEL_STATUS_OK) {
            orvel_session_free(s);
            return false;
        }
        const double bm = ms_since(t0);
        t0 = Clock::now();
        for (int b = 0; b < B; ++b) orvel_run(s, ptrs[b], counts[b], nullptr);
        const double sm = ms_since(t0);
        if (i == 0) continue;
        batch_ms = std::min(batch_ms, bm);
        single_ms = std::min(single_ms, sm);
    }
    orvel_session_free(s);
    return true;
}

// The batch line of F16 weights, for clips of audio_ms each.
inline void print_batch_line(int b, int n, double batch_ms, double single_ms, double audio_ms) {
    std::printf("F16   batch of %d at %d threads: %.1f ms (RTF %.4f) vs %d single runs %.1f ms: %.2fx\n", b, n,
                batch_ms, batch_ms / (b * audio_ms), b, single_ms, single_ms / batch_ms);
}

// "1,2,3" -> {1, 2, 3}.
inline std::vector<int32_t> parse_id_list(const std::string& csv) {
    std::vector<int32_t> ids;
    for (const char* c = csv.c_str(); *c != '\0';) {
        char* end = nullptr;
        const long v = std::strtol(c, &end, 10);
        if (end == c) break; // not a number: the list ends here rather than spinning on it
        ids.push_back(static_cast<int32_t>(v));
        c = *end == ',' ? end + 1 : end;
    }
    return ids;
}

// Whether our transcript is the text of the reference's greedy ids.
inline void print_transcript_check(const std::string& ours, const std::string& ref_text, size_t n_ids) {
    std::printf("F16   transcript vs torch: %s (%zu reference ids)\n", ours == ref_text ? "same text" : "differs",
                n_ids);
}

// The F16 tail of a run: a batch of b clips of `seconds` against single runs
// at n threads, then whether our transcript is the text decode(ids) of the
// reference's greedy ids. False when the batch fails.
template <class Decode>
bool batch_and_transcript(orvel_model* model, int n, int b, double seconds, int repeat, const std::string& ref_ids,
                          const std::string& ours, Decode decode) {
    double batch_ms = 0, single_ms = 0;
    if (!time_batch(model, n, batch_clips(b, seconds), repeat, batch_ms, single_ms)) return false;
    print_batch_line(b, n, batch_ms, single_ms, seconds * 1000.0);
    const std::vector<int32_t> ids = parse_id_list(ref_ids);
    print_transcript_check(ours, decode(ids), ids.size());
    return true;
}

// What one greedy step must read from memory: every decoder weight once
// (the blocks' matrices and norms, the final norm and the head over the whole
// vocabulary, one embedding row unless the embedding is the head) and, per
// cache row it attends, each layer's K and V row. Activations stay in the
// processor's caches and are left out.
struct StepBytes {
    double weights = 0;
    double kv_per_row = 0;

    double at(double attended_rows) const { return weights + kv_per_row * attended_rows; }
};

inline double tensor_bytes(const ggml_tensor* t) { return t != nullptr ? static_cast<double>(ggml_nbytes(t)) : 0.0; }

inline StepBytes lm_step_bytes(const orvel::lm_graph::Lm& lm, ggml_type kv_type) {
    StepBytes b;
    for (const auto& v : lm.blocks)
        for (const ggml_tensor* t : {v.attn_norm, v.ffn_norm, v.wq, v.wk, v.wv, v.wo, v.q_norm, v.k_norm, v.gate_up,
                                     v.down, v.ffn_scale})
            b.weights += tensor_bytes(t);
    b.weights += tensor_bytes(lm.output_norm) + tensor_bytes(lm.head);
    if (lm.token_embd != nullptr && lm.token_embd != lm.head)
        b.weights += static_cast<double>(ggml_row_size(lm.token_embd->type, lm.hidden));
    b.kv_per_row = 2.0 * static_cast<double>(lm.blocks.size()) *
                   static_cast<double>(ggml_row_size(kv_type, static_cast<int64_t>(lm.params.n_head_kv) *
                                                                  lm.params.head_dim));
    return b;
}

// The step rate of every thread count of a table: the steps after a prompt
// of prompt_len rows attend on average to half-way through what they add.
inline void print_step_rates(const char* prec, const std::vector<int>& threads, std::map<int, Phases>& ours,
                             const StepBytes& bytes, int64_t prompt_len, const std::map<int, double>& bw) {
    for (int n : threads) {
        const Phases& o = ours[n];
        print_step_rate(prec, n, o.step, bytes.at(static_cast<double>(prompt_len) + 0.5 * o.steps), bw);
    }
}

} // namespace orvel::bench
