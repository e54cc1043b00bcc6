// Writes the synthetic streaming Parakeet model file: the demo and the
// benchmark stream through it when no trained model is at hand.
#include <cstdio>
#include <cstring>

#include "stream_fixture.h"

int main(int argc, char** argv) {
    const bool full = argc == 3 && std::strcmp(argv[2], "--full") == 0;
    if (argc < 2 || argc > 3 || (argc == 3 && !full)) {
        std::fprintf(stderr, "usage: %s out.gguf [--full]\n", argc > 0 ? argv[0] : "orvel-make-stream-fixture");
        return 2;
    }
    const orvel::test::ParakeetGeometry g =
        full ? orvel::test::stream_fixture_full_geometry() : orvel::test::stream_fixture_geometry();
    if (!orvel::test::make_parakeet_fixture(g).write(argv[1])) {
        std::fprintf(stderr, "error: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
