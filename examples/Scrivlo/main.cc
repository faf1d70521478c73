// Scrivlo, the example application: a small program packaged as the signed bundle Scrivlo.app.
#include "Linux/Sandbox/SandboxRuntime.h"
#include "ScrivloApp.h"

int main(int argc, char** argv) {
    veyla::sandbox::initializeApplicationSandbox();
    return scrivlo::run(argc, argv);
}
