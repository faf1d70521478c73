/*
 * Installs the Linux host before runLauncher, which fetches it through currentHost.
 */
#include "Launcher.h"
#include "Linux/LinuxHost.h"

int main(int argc, char** argv) {
    veyla::setCurrentHost(veyla::makeLinuxHost());
    return veyla::launcher::runLauncher(argc, argv);
}
