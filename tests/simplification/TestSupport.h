#pragma once

#include "kit/simplification/FrameworkPack.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace orvella::test {

// A resource bundle in a fresh temporary folder, removed at the end of the test.
class TempBundle {
public:
    TempBundle() {
        std::random_device device;
        root_ = std::filesystem::temp_directory_path() / ("orvella-bundle-" + std::to_string(device()));
        std::filesystem::create_directories(root_ / "Frameworks");
    }
    ~TempBundle() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempBundle(const TempBundle&) = delete;
    TempBundle& operator=(const TempBundle&) = delete;

    // Writes `contents` at `relativePath` inside the bundle.
    void write(const std::string& relativePath, const std::string& contents) const {
        auto path = root_ / relativePath;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << contents;
    }

    ResourceBundle bundle() const { return ResourceBundle(root_); }

private:
    std::filesystem::path root_;
};

// A French pack built in code, with no language data.
inline FrameworkPack frenchPack(SimplificationFramework framework, std::string systemPrompt,
                                std::string retryPromptTemplate, FrameworkPack::Thresholds thresholds,
                                std::vector<FrameworkPack::FewShot> fewShots = {}) {
    FrameworkPack pack;
    pack.framework = framework;
    pack.language = "fr";
    pack.displayName = "Test";
    pack.systemPrompt = std::move(systemPrompt);
    pack.retryPromptTemplate = std::move(retryPromptTemplate);
    pack.thresholds = thresholds;
    pack.fewShots = std::move(fewShots);
    return pack;
}

}  // namespace orvella::test
