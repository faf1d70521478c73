/*
 * Passes the command line to runAccessTool and exits with its status.
 */
#include "AccessTool.h"

int main(int argc, char** argv) { return veyla::accesstool::runAccessTool(argc, argv); }
