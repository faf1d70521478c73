/*
 * Hands the command line to runLauncher and exits with its status.
 */
#include "Launcher.h"

int main(int argc, char** argv) { return veyla::launcher::runLauncher(argc, argv); }
