// vindle: signs application bundles, verifies and displays their signatures.
#include <cstdio>

#include "VindleTool.h"

int main(int argc, char** argv) { return vindle::runVindle(argc, argv, stdout, stderr); }
