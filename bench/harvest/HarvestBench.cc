// Copies every entry of a folder into a new folder the way the diagnostic harvest does (by
// descriptor, links as links, each file bounded by the size it had when opened), for run.sh to time
// against cp -a.
#include <sys/stat.h>

#include <cstdio>

#include "DiagnosticHarvest/HarvestCopy.h"
#include "Foundation/FileTree.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: harvest_bench SOURCE-FOLDER NEW-FOLDER\n");
        return 64;
    }
    auto source = veyla::OpenFolder::open(argv[1]);
    if (!source) {
        std::fprintf(stderr, "harvest_bench: %s\n", source.error().localizedDescription.c_str());
        return 1;
    }
    if (::mkdir(argv[2], 0755) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    auto destination = veyla::OpenFolder::open(argv[2]);
    auto entries = destination ? veyla::listFolder(*source) : veyla::Result<std::vector<veyla::FolderEntry>>();
    if (!destination || !entries) {
        std::fprintf(stderr, "harvest_bench: cannot read %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    int status = 0;
    for (const auto& [name, type] : *entries) {
        if (auto copied = nolt::harvest::copyItem(*source, name, *destination, name); !copied) {
            std::fprintf(stderr, "harvest_bench: %s\n", copied.error().localizedDescription.c_str());
            status = 1;
        }
    }
    return status;
}
