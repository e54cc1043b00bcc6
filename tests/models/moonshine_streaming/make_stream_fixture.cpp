// Writes the Moonshine Streaming model the server test streams through: a
// small encoder at a real model's frame length and windows, and a decoder
// that speaks about three tokens per second of audio and ends with eos.
#include <cstdio>
#include <filesystem>

#include "mss_chain_fixture.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s out_dir\n", argc > 0 ? argv[0] : "orvel-make-mss-stream-fixture");
        return 2;
    }
    orvel::test::MssGeometry g;
    g.frame_len = 80;
    g.n_layers_enc = 2;
    g.d = g.D = 64;
    g.enc_heads = 2;
    g.enc_head_dim = 16;
    g.ffn_enc = 64;
    g.windows = {16, 4, 16, 4};
    g.n_layers_dec = 2;
    g.dec_heads = 2;
    g.dec_head_dim = 32;
    g.ffn_dec = 64;
    g.vocab = 64;
    g.max_pos = 512;
    g.eos = g.vocab - 1;
    orvel::test::FixtureSpec f = orvel::test::make_mss_fixture(g);
    orvel::test::make_mss_chain_decoder(f, g, 3.0);
    if (!orvel::test::write_mss_fixture(f, g, argv[1])) {
        std::fprintf(stderr, "error: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
