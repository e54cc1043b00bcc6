// orvel-server: streams live audio from standard input and prints JSON lines,
// each opened by "QK>", on standard output.
#include <cstdio>

#include "server.h"

int main(int argc, char** argv) { return orvel::server::server_main(argc, argv, stdin, stdout, stderr); }
