// orvel-server: streams live audio from standard input and prints JSON lines,
// each opened by "QK>", on standard output.
#include <cstdio>
#include <cstring>

#include "orvel.h"

namespace {

int usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s model.gguf [chunk_ms=160] [right_ms=160] | --serve\n", argv0);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--serve") == 0) return usage(argv[0]);
    orvel_session* session = nullptr;
    const orvel_status st = orvel_open(argv[1], nullptr, nullptr, &session);
    if (st != ORVEL_STATUS_OK) {
        std::fprintf(stderr, "%s: cannot open model %s: %s\n", argv[0], argv[1], orvel_status_string(st));
        return 1;
    }
    // The streaming protocol arrives with the streaming interface.
    orvel_close(session);
    return 0;
}
