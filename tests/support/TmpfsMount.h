// A small tmpfs mounted on a folder for the life of the object, for tests of a full disk (CI runs
// as root; elsewhere the mount fails and the test skips).
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace testsupport {

class TmpfsMount {
public:
    // options are more of tmpfs's own, such as "nr_inodes=100" for a disk short of inodes.
    TmpfsMount(const std::string& folder, const std::string& size, const std::string& options = {}) : folder_(folder) {
        std::filesystem::create_directories(folder);
        const std::string all = "size=" + size + ",mode=0755" + (options.empty() ? "" : "," + options);
        mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, all.c_str()) == 0;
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
