// Peak resident memory of one orvel_run per family against the audio's
// length: each family's test-fixture model (small widths, so what grows with
// the length stands out) on the CPU backend at 2 threads, each run in a
// process of its own. Lengths: 1 s, L and 2 L, where L is just under the
// published max_audio_ms, or `unbounded` seconds where none is published. A
// family passes when the 2 L run is refused with 17 or its peak is at most
// about twice the L run's; "growth" compares what each adds over the 1 s run.
// The audio itself (4 bytes a sample) is in every peak.
//   orvel_bench_peak_rss [families=all, comma-separated] [unbounded=120]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_common.h"
#include "canary_fixture.h"
#include "canary_qwen_fixture.h"
#include "cohere_fixture.h"
#include "funasr_nano_fixture.h"
#include "gigaam_fixture.h"
#include "granite_fixture.h"
#include "granite_nar_fixture.h"
#include "medasr_fixture.h"
#include "moonshine_fixture.h"
#include "mss_fixture.h"
#include "orvel.h"
#include "parakeet_fixture.h"
#include "qwen3_asr_fixture.h"
#include "sensevoice_fixture.h"
#include "voxtral_fixture.h"
#include "voxtral_realtime_fixture.h"
#include "whisper_fixture.h"

namespace {

using namespace orvel::test;

struct Run {
    int status = -1;
    double peak_mb = 0;
    long long max_audio_ms = 0;
};

// Loads `path` and runs `seconds` of audio (none when 0) in a child.
Run run_in_child(const std::string& path, double seconds) {
    Run r;
    int fd[2];
    if (pipe(fd) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        Run c;
        orvel_model_load_params lp;
        orvel_model_load_params_init(&lp);
        lp.backend = ORVEL_BACKEND_CPU;
        orvel_model* model = nullptr;
        orvel_session* s = nullptr;
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        sp.n_threads = 2;
        c.status = orvel_model_load_file(path.c_str(), &lp, &model);
        if (c.status == ORVEL_STATUS_OK) {
            orvel_capabilities caps;
            orvel_capabilities_init(&caps);
            if (orvel_model_get_capabilities(model, &caps) == ORVEL_STATUS_OK) c.max_audio_ms = caps.max_audio_ms;
            c.status = orvel_session_init(model, &sp, &s);
        }
        if (c.status == ORVEL_STATUS_OK && seconds > 0) {
            const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0));
            c.status = orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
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

// A merge table lets the byte-level tokenizers of the LLM fixtures encode
// their prompts.
template <typename G>
G with_merges() {
    G g;
    g.extra_pieces.insert(g.extra_pieces.begin(), "zq");
    g.merges = {"z q"};
    return g;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> only;
    if (argc > 1 && std::string(argv[1]) != "all") {
        std::stringstream ss(argv[1]);
        for (std::string item; std::getline(ss, item, ',');) only.push_back(item);
    }
    const double unbounded = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 120.0;
    const std::vector<std::pair<std::string, std::function<FixtureSpec()>>> families = {
        {"parakeet", [] { return make_parakeet_fixture(ParakeetGeometry{}); }},
        {"whisper", [] { return make_whisper_fixture(WhisperGeometry{}); }},
        {"gigaam", [] { return make_gigaam_fixture(GigaamGeometry{}); }},
        {"medasr", [] { return make_medasr_fixture(MedAsrGeometry{}); }},
        {"canary", [] { return make_canary_fixture(CanaryGeometry{}); }},
        {"cohere", [] { return make_cohere_fixture(CanaryGeometry{}); }},
        {"moonshine", [] { return make_moonshine_fixture(MoonshineGeometry{}); }},
        {"moonshine_streaming", [] { return make_mss_fixture(MssGeometry{}); }},
        {"qwen3_asr", [] { return make_qwen3_asr_fixture(QwenAsrGeometry{}); }},
        {"sensevoice", [] { return make_sensevoice_fixture(SenseVoiceGeometry{}); }},
        {"voxtral", [] { return make_voxtral_fixture(VoxtralGeometry{}); }},
        {"voxtral_realtime", [] { return make_voxtral_rt_fixture(VoxtralRtGeometry{}); }},
        {"canary_qwen", [] { return make_canary_qwen_fixture(CanaryQwenGeometry{}); }},
        {"granite", [] { return make_granite_fixture(with_merges<GraniteGeometry>()); }},
        {"granite_nar", [] { return make_granite_nar_fixture(GraniteNarGeometry{}); }},
        {"funasr_nano", [] { return make_funasr_nano_fixture(with_merges<FunAsrNanoGeometry>()); }},
    };
    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_peak_rss_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::printf("peak resident memory per run (MB), test-fixture models, cpu backend, 2 threads\n");
    std::printf("%-20s %10s %8s %8s %8s %8s %7s %7s %5s %5s\n", "family", "max_ms", "L_s", "1s_MB", "L_MB", "2L_MB",
                "2L/L", "growth", "st_L", "st_2L");
    std::fflush(stdout); // before the children fork
    for (const auto& [name, make] : families) {
        if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
        const std::string path = (dir / (name + ".gguf")).string();
        // Written in a child, so that this process's heap stays small.
        const pid_t writer = fork();
        if (writer == 0) _exit(make().write(path) ? 0 : 1);
        int wst = 0;
        if (writer < 0 || waitpid(writer, &wst, 0) != writer || !WIFEXITED(wst) || WEXITSTATUS(wst) != 0) {
            std::printf("%-20s fixture not written\n", name.c_str());
            continue;
        }
        const Run info = run_in_child(path, 0);
        if (info.status != ORVEL_STATUS_OK) {
            std::printf("%-20s load failed: %s\n", name.c_str(), orvel_status_string(static_cast<orvel_status>(info.status)));
            continue;
        }
        const double L = info.max_audio_ms > 0 ? 0.98 * static_cast<double>(info.max_audio_ms) / 1000.0 : unbounded;
        const Run base = run_in_child(path, 1.0), one = run_in_child(path, L), two = run_in_child(path, 2 * L);
        const double growth = (two.peak_mb - base.peak_mb) / std::max(1e-9, one.peak_mb - base.peak_mb);
        std::printf("%-20s %10lld %8.1f %8.1f %8.1f %8.1f %7.2f %7.2f %5d %5d\n", name.c_str(), info.max_audio_ms, L,
                    base.peak_mb, one.peak_mb, two.peak_mb, two.peak_mb / std::max(1e-9, one.peak_mb), growth,
                    one.status, two.status);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
