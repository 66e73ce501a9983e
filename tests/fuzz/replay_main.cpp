// The native build's stand-in for libFuzzer: runs a target's LLVMFuzzerTestOneInput on every file of its
// committed corpus (or on the files and folders named), so that the native suite replays every input the
// fuzzer kept, every finding included, under the native build's sanitizers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Only targets with a set-up of their own define it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path named(argv[i]);
        if (std::filesystem::is_directory(named)) {
            for (const auto& entry : std::filesystem::directory_iterator(named))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        } else {
            inputs.push_back(named);
        }
    }
    // A replay that finds nothing to run would pass without checking anything.
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    // The reproducers of reported defects (finding-*) go last: every other input has been checked by the
    // time the first of them stops the run.
    auto isFinding = [](const std::filesystem::path& p) {
        return p.filename().string().rfind("finding-", 0) == 0;
    };
    std::sort(inputs.begin(), inputs.end(), [&](const auto& a, const auto& b) {
        return isFinding(a) != isFinding(b) ? isFinding(b) : a < b;
    });

    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                              std::istreambuf_iterator<char>()};
        // Named before it runs: a failing property aborts, and the log then ends with the input's name.
        std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::fprintf(stderr, "%zu inputs replayed\n", inputs.size());
    return 0;
}
