// crandle: the platform's archive tool. All of the work is in Archive.cc.
#include <string>
#include <vector>

#include "Archive.h"

int main(int argc, char** argv) {
    return crandle::runCrandle(std::vector<std::string>(argv + 1, argv + argc));
}
