#pragma once

#include "kit/simplification/FrameworkPack.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvella::test {

// A resource bundle in a fresh temporary folder, removed at the end of the test.
class TempBundle {
public:
    TempBundle() { std::filesystem::create_directories(root_.path() / "Frameworks"); }

    // Writes `contents` at `relativePath` inside the bundle.
    void write(const std::string& relativePath, const std::string& contents) const {
        auto path = root_.path() / relativePath;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << contents;
    }

    ResourceBundle bundle() const { return ResourceBundle(root_.path()); }

private:
    testing::TempDir root_{"orvella-bundle"};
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
