/*
 * Writes each fuzz input to a scratch file and hands its path to on_file, so code that opens files
 * by name can be fuzzed.
 */
#include "file_target.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "orvel.h"

namespace {

// Built once; the process id keeps parallel fuzzing processes off each other's file.
const std::string& scratch_path() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvel-fuzz" +
               orvel::fuzz::kScratchTag + "-" + std::to_string(getpid()) + ".bin";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvel_log_set(nullptr, nullptr); // silence the library and ggml
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratch_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    // Closing flushes the buffered bytes, so it must come before on_file reads them.
    std::fclose(f);
    orvel::fuzz::on_file(path);
    return 0;
}
