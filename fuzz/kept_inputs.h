// The inputs a fuzz target keeps beside its source: the ones that once broke
// it (fuzz/regressions/<target>/) and the hand-written seeds
// (fuzz/corpus/<target>/). The regression tests replay them.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sidecar::fuzzing {

inline const std::filesystem::path FUZZ_DIR = std::filesystem::path(__FILE__).parent_path();

// Every file kept for the target, hidden ones left out.
inline std::vector<std::filesystem::path> kept_inputs(const std::string& target) {
    std::vector<std::filesystem::path> files;
    for (const auto& dir : {FUZZ_DIR / "regressions" / target, FUZZ_DIR / "corpus" / target}) {
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
        }
    }
    return files;
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace sidecar::fuzzing
