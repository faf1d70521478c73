// Scrivlo, the example application: a small program packaged as the signed bundle Scrivlo.app.
#include "ScrivloApp.h"

int main(int argc, char** argv) { return scrivlo::run(argc, argv); }
