// Loading a synthetic fixture the way most family tests do: written to a
// temporary directory, loaded on the CPU, a session opened; the loader's
// refusals checked; speech-like audio to run on.
#pragma once

#include <cstdint>
#include <vector>

#include "orvel.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace orvel::test {

// Writes the spec to dir/m.gguf and loads it on the CPU; `unwritten` is what
// a file that cannot be written gives.
orvel_status load_fixture(const FixtureSpec& spec, const TempDir& dir, orvel_model** out,
                          orvel_status unwritten = ORVEL_STATUS_INVALID_ARGUMENT);

// Opens a session with these parameters (the rest at their defaults).
orvel_status open_session(orvel_model* model, int32_t precision, int32_t n_ctx, int32_t n_threads,
                          orvel_session** out);

// The loader must refuse the spec as a bad file, hand back no model and log
// a line containing `msg`.
void expect_load_refused(const FixtureSpec& spec, const char* what, const char* msg);

// A fixture with its model and session, both freed on destruction.
struct LoadedFixture {
    TempDir dir;
    FixtureSpec spec;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    LoadedFixture() = default;
    LoadedFixture(const LoadedFixture&) = delete;
    LoadedFixture& operator=(const LoadedFixture&) = delete;
    ~LoadedFixture();
};

// Keeps a copy of the spec in `l`, loads it (a file that cannot be written
// gives FILE_NOT_FOUND) and, when `with_session`, opens a session.
orvel_status open_fixture(LoadedFixture& l, const FixtureSpec& spec, int32_t precision, int32_t n_ctx,
                          int32_t n_threads, bool with_session = true);

// The default fixture of a family loaded (failures are reported, model stays
// null), freed on destruction.
struct LoadedModel {
    TempDir dir;
    orvel_model* model = nullptr;
    explicit LoadedModel(const FixtureSpec& spec);
    LoadedModel(const LoadedModel&) = delete;
    LoadedModel& operator=(const LoadedModel&) = delete;
    ~LoadedModel();
};

using InitContext = orvel_status (*)(orvel_model*, const orvel_session_params*, orvel_session**);

// The family's session init must refuse a model whose arch is another's.
void expect_other_family_refused(orvel_model* model, InitContext init);

// One session init (n_ctx 100; struct_size when not 0) with ORVEL_NO_FLASH
// and ORVEL_FORCE_FLASH set to the given values around it (null: unset).
orvel_status init_with_flash_env(InitContext init, orvel_model* model, int32_t precision, uint64_t struct_size,
                                 const char* no_flash, const char* force_flash, orvel_session** out);

// A few harmonics with a slow envelope and a little noise, at 16 kHz.
std::vector<float> speechlike(int64_t n, uint32_t seed);

} // namespace orvel::test
