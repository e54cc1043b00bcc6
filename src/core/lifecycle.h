// Once-per-process start-up shared by the loader and the backend initialisers.
#pragma once

namespace orvel {

// Runs ggml_time_init exactly once per process; thread-safe.
void ensure_ggml_time_init();

} // namespace orvel
