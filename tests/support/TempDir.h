#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace orvella::testing {

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "orvella-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace orvella::testing
