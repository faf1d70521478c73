// A small tmpfs mounted on a folder for the life of the object, for tests of a full disk (CI runs
// as root; elsewhere the mount fails and the test skips).
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace testsupport {

class TmpfsMount {
public:
    TmpfsMount(const std::string& folder, const std::string& size) : folder_(folder) {
        std::filesystem::create_directories(folder);
        mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
    }
    ~TmpfsMount() {
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string folder_;
    bool mounted_ = false;
};

}  // namespace testsupport
