// scripts/check-host-calls, the check that keeps folder reading, link reading, byte copying, folder
// making and process starting in Host/Foundation and Host/Linux/Processes: this tree passes it, and
// a planted call fails it, named by file and line, while names that only resemble a call do not.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TestSupport.h"

namespace {

const std::string kCheck = NOLT_SOURCE_DIR "/scripts/check-host-calls";

void plant(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::writeFile(path, text);
}

TEST(HostCallsCheck, ThisTreePasses) {
    auto run = testsupport::runProcess(kCheck, {});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(HostCallsCheck, APlantedCallFailsItAndNamesThatOnlyResembleOneDoNot) {
    testsupport::TempDir tree;
    // Where the jobs belong, anything goes.
    plant(tree / "Host/Foundation/Owner.cc", "void f() { readdir(d); fork(); }\n");
    plant(tree / "Host/Linux/Processes/Owner.cc", "void f() { execve(p, a, e); }\n");
    // The exceptions, each in its file.
    plant(tree / "Tools/ToolsAdditions/Task.cc", "int e = ::posix_spawn(&pid, p, a, b, v, environ);\n");
    plant(tree / "Tools/nolt/Driver.cc", "int i = std::system(c);\nvoid r() { execv(\"/proc/self/exe\", v); }\n");
    plant(tree / "Host/Tools/veyla-run/Launcher.cc", "void l() { fexecve(fd, a, environ); }\n");
    plant(tree / "Host/Linux/Sandbox/Planted.cc",
                           "// fork() in a comment, and /* readlink(x) */ in another\n"
                           "const char* text = \"mkdir(p, 0)\";\n"
                           "void a() { ImpatientExecutor::executeBlock(b, 1.0, c); task.system(); item->fork(); }\n"
                           "void b() { pid_t child = fork(); }\n"
                           "void c() { ::mkdir(p, 0755); std::system(\"x\"); }\n"
                           "long d(int fd) { return syscall(SYS_getdents64, fd, buffer, size); }\n"
                           "void e() { Other::readlink(p); executeBlocks(x); }\n");
    plant(tree / "Tools/Elsewhere/Planted.h", "inline void f() { posix_spawnp(&p, n, a, b, v, e); }\n");
    auto run = testsupport::runProcess(kCheck, {"--root", tree.path()});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out,
              "Host/Linux/Sandbox/Planted.cc:4: fork called outside Host/Foundation and Host/Linux/Processes\n"
              "Host/Linux/Sandbox/Planted.cc:5: mkdir called outside Host/Foundation and Host/Linux/Processes\n"
              "Host/Linux/Sandbox/Planted.cc:5: system called outside Host/Foundation and Host/Linux/Processes\n"
              "Host/Linux/Sandbox/Planted.cc:6: getdents64 called outside Host/Foundation and Host/Linux/Processes\n"
              "Tools/Elsewhere/Planted.h:1: posix_spawnp called outside Host/Foundation and Host/Linux/Processes\n");

    // An exception whose call went away is reported, so that the list says what the code does.
    plant(tree / "Tools/nolt/Driver.cc", "int i = std::system(c);\n");
    auto stale = testsupport::runProcess(kCheck, {"--root", tree.path()});
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.out.find("Tools/nolt/Driver.cc: the exception for execv matches no call any more"), std::string::npos)
        << stale.out;
}

}  // namespace
