// libdrevik_i2cdev_shim.so in the processes it is made for: programs started with it preloaded, talking
// to the node it serves through libc, with the scenario's trace and flash files as the record.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/host.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ShimTest : public testing::Test {
  protected:
    ShimTest() {
        std::string pattern = testing::TempDir() + "shim-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        EXPECT_NE(mkdtemp(buffer.data()), nullptr);
        dir = buffer.data();
        node = (dir / "dev" / "i2c-3").string();  // never created: the shim serves the path itself
        std::ofstream(dir / "scenario.txt")
            << "device_type=N3080-SHIM-TEST V1\ntrace=trace.txt\nflash=flash.bin\n";
    }
    ~ShimTest() override { fs::remove_all(dir); }

    // Runs `program` with the shim preloaded; answers its standard output.
    std::string Run(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::size_t equals = entry.find('=');
            if (equals != std::string::npos) env[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        env["LD_PRELOAD"] = DREVIK_I2CDEV_SHIM;
        // Both the program and the shim carry AddressSanitizer, whose runtime is then not the first library.
        env["ASAN_OPTIONS"] =
            (env.count("ASAN_OPTIONS") ? env["ASAN_OPTIONS"] + ":" : "") + "verify_asan_link_order=0";
        env["DREVIK_I2CDEV_SHIM_DEV"] = node;
        env["DREVIK_SIM_SCENARIO"] = (dir / "scenario.txt").string();
        for (const auto& [key, value] : extra) env[key] = value;

        std::vector<std::string> envText;
        for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
        std::vector<char*> envp, argv;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        const std::string out = (dir / "stdout.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        return ReadText(out);
    }

    // The trace's transfer lines without their times.
    std::vector<std::string> Trace() const {
        std::istringstream in(ReadText(dir / "trace.txt"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] != '#') lines.push_back(line.substr(line.find(' ') + 1));
        }
        return lines;
    }

    fs::path dir;
    std::string node;
};

TEST_F(ShimTest, PlaysTheNodeForPlainLibcCalls) {
    EXPECT_EQ(Run({DREVIK_SHIM_CLIENT, node}),
              "open: 0\n"
              "I2C_FUNCS: 0\n"
              "functions: 0xf7f0001\n"
              "identification request: 1\n"
              "identification read: 2\n"
              "device type: N3080-SHIM-TEST V1\n"
              "43 messages: -1 errno 22\n"
              "I2C_SLAVE: 0\n"
              "write: 1\n"
              "read: 32\n"
              "device type again: N3080-SHIM-TEST V1\n"
              "openat: 0\n"
              "I2C_FUNCS after openat: 0\n"
              "close openat: 0\n"
              "close: 0\n"
              "I2C_FUNCS after close: -1 errno 9\n"
              "I2C_FUNCS on /dev/null: -1 errno 25\n");
    // The request as the controller took it (register 0xA0, then seven bytes), and the reply it gave to
    // each register read: the register byte alone, then the read, two transactions each time.
    std::string reply = "R 92 0 00 32 0 ";
    const std::string text = "N3080-SHIM-TEST V1";
    for (std::size_t i = 0; i < 32; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
        reply += hex;
    }
    EXPECT_EQ(Trace(), (std::vector<std::string>{"W 92 1 A0 7 0 F1000000000000", "W 92 0 00 1 0 A0", reply,
                                                 "W 92 0 00 1 0 A0", reply}));
    EXPECT_EQ(fs::file_size(dir / "flash.bin"), sim::kFlashFileSize);
}

TEST_F(ShimTest, OpenFailsWithTheConfiguredErrno) {
    EXPECT_EQ(Run({DREVIK_SHIM_CLIENT, node}, {{"DREVIK_I2CDEV_SHIM_OPEN_ERRNO", "13"}}),
              "open: -1 errno 13\n");
}

TEST_F(ShimTest, TheLibcSeamUpdatesTheSimulatedController) {
    std::vector<std::uint8_t> image(700);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 5);
    std::ofstream(dir / "image.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    EXPECT_EQ(Run({DREVIK_BUS_CLIENT, node, (dir / "image.bin").string()}),
              "identified: N3080-SHIM-TEST V1\nupdate: success\n");
    EXPECT_EQ(ReadText(dir / "flash.bin").substr(0, image.size()), std::string(image.begin(), image.end()));

    EXPECT_EQ(Run({DREVIK_BUS_CLIENT, node}, {{"DREVIK_I2CDEV_SHIM_OPEN_ERRNO", "13"}}).substr(0, 12),
              "permission: ");
}

// A node that exists as a file, as shim_env.py makes it, is opened itself: flock, which the shim leaves to
// libc, locks that node for every process, as on a real system, and the node's ioctls stay the adapter's.
TEST_F(ShimTest, FlockOnTheServedNodeLocksThatNode) {
    fs::create_directories(dir / "dev");
    std::ofstream(node).flush();
    const int holder = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(Run({DREVIK_SHIM_CLIENT, node, "lock"}),
              "open: 0\nflock: -1 errno 11\nI2C_FUNCS: 0\nfunctions: 0xf7f0001\n");
    close(holder);
    EXPECT_EQ(Run({DREVIK_SHIM_CLIENT, node, "lock"}),
              "open: 0\nflock: 0\nI2C_FUNCS: 0\nfunctions: 0xf7f0001\n");
}

}  // namespace
