// What the Whisper graph tests share: a loaded fixture model, a session on
// its own backends, and helpers to allocate, fill and compute one graph.
#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "layers/threads.h"
#include "models/whisper/graphs.h"
#include "models/whisper/model.h"
#include "models/whisper/window.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"
#include "whisper_fixture.h"

namespace orvel::test {

// Loads a small Whisper model, opens a session on it and runs single graphs on that session's
// scheduler. A builder's graph goes to compute, which allocates it, calls the given function to
// upload inputs through the set helpers, and runs it; read then copies an output back. All graphs
// of one harness share that scheduler, so allocating one displaces the one before. mask_rows
// builds attention masks on the host, with kInf for closed positions.
constexpr float kInf = std::numeric_limits<float>::infinity();

// A constructor cannot return a status, so it stops at the first failed step and leaves a message
// in error. Tests check that error is empty before they use the accessors, which cast the handles
// unchecked.
struct WhisperHarness {
    TempDir dir;
    FixtureSpec spec;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    std::string error;

    explicit WhisperHarness(const WhisperGeometry& g, bool write_npy = false) {
        spec = make_whisper_fixture(g);
        if (!spec.write(dir / "m.gguf")) {
            error = "fixture write failed";
            return;
        }
        if (write_npy) spec.write_npy(dir.path());
        orvel_model_load_params p;
        orvel_model_load_params_init(&p);
        p.backend = ORVEL_BACKEND_CPU;
        LogCapture log;
        // The captured log becomes part of error, so a failed test shows why the loader refused
        // the file.
        if (orvel_model_load_file((dir / "m.gguf").c_str(), &p, &model) != ORVEL_STATUS_OK) {
            error = "load failed: " + log.joined();
            return;
        }
        // Few compute threads: the graphs are tiny, and on a loaded machine
        // every extra thread costs a barrier wait per node.
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        sp.n_threads = 2;
        if (orvel_session_init(model, &sp, &session) != ORVEL_STATUS_OK) {
            error = "session failed";
            return;
        }
        // Tests compute on the scheduler directly rather than through a session run, so the thread
        // count is set on it here, once the backends exist.
        if (s().sched_backends.ensure(m().backends, "test") != ORVEL_STATUS_OK) error = "backends failed";
        else orvel::configure_sched_n_threads(sched(), 2);
    }
    ~WhisperHarness() {
        // The session works on the model's weights, so it is freed first.
        orvel_session_free(session);
        orvel_model_free(model);
    }
    whisper::WhisperModel& m() { return *static_cast<whisper::WhisperModel*>(model); }
    whisper::WhisperSession& s() { return *static_cast<whisper::WhisperSession*>(session); }
    const whisper::WhisperHParams& hp() { return m().hparams; }
    ggml_backend_t backend() { return s().sched_backends.primary(); }
    ggml_backend_sched_t sched() { return s().sched_backends.sched(whisper::kSchedGraphNodes); }

    // Allocates the graph, lets `fill` upload its inputs, computes it.
    bool compute(ggml_cgraph* gf, const std::function<void()>& fill) {
        ggml_backend_sched_t sc = sched();
        // A builder that refused returns a null graph, which ends here as false instead of
        // reaching the scheduler.
        if (sc == nullptr || gf == nullptr) return false;
        ggml_backend_sched_reset(sc);
        if (!ggml_backend_sched_alloc_graph(sc, gf)) return false;
        // Has to sit between allocation and compute: earlier the inputs have no memory, later the
        // values come too late.
        fill();
        return ggml_backend_sched_graph_compute(sc, gf) == GGML_STATUS_SUCCESS;
    }
    // Computes an already allocated graph again (the static step graph).
    bool recompute(ggml_cgraph* gf) { return ggml_backend_sched_graph_compute(sched(), gf) == GGML_STATUS_SUCCESS; }

    static std::vector<float> read(const ggml_tensor* t) {
        // Reads four bytes per element, so t must be F32.
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    }
};

inline void set_f32(ggml_tensor* t, const std::vector<float>& v) {
    // Writes from the start of the tensor and takes the length from v; a shorter vector leaves the
    // rest of the tensor unchanged.
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}
inline void set_i32(ggml_tensor* t, const std::vector<int32_t>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}
inline void set_i64(ggml_tensor* t, const std::vector<int64_t>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int64_t));
}
inline void set_f16(ggml_tensor* t, const std::vector<float>& v) {
    std::vector<ggml_fp16_t> h(v.size());
    // Negative infinity converts to F16 infinity, so a mask keeps its closed positions.
    for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
}

// Row-major [rows][cols] mask: 0 where col < open(row), -inf elsewhere.
template <typename Open>
std::vector<float> mask_rows(int64_t rows, int64_t cols, Open open) {
    // Starts fully closed, then opens the front of each row. With 3 rows, 3 columns and open(r) =
    // r + 1, row 0 is 0, -inf, -inf and row 2 is all zeros. An open count above cols is clamped to
    // the row.
    std::vector<float> m(static_cast<size_t>(rows * cols), -kInf);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < std::min<int64_t>(cols, open(r)); ++c) m[static_cast<size_t>(r * cols + c)] = 0.0f;
    return m;
}

} // namespace orvel::test
