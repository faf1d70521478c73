/*
 * Installs the Linux host first, because the commands reach their services through
 * veyla::currentHost().
 */
#include "Driver.h"
#include "Interfaces/Host.h"
#include "Linux/LinuxHost.h"

int main(int argc, char** argv) {
    veyla::setCurrentHost(veyla::makeLinuxHost());
    return nolt::runDriver(argc, argv);
}
