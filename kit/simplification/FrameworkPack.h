#pragma once

#include "kit/core/Errors.h"
#include "kit/core/SessionTypes.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvella {

// The folder that holds the kit's resources ("Frameworks/<name>.json" and the like).
class ResourceBundle {
public:
    explicit ResourceBundle(std::filesystem::path root) : root_(std::move(root)) {}

    // The kit's own bundle: "resources" beside the executable when present, else the build's copy.
    static ResourceBundle kit();

    const std::filesystem::path& root() const { return root_; }

    // The regular file `<root>/<subdirectory>/<name>.<extension>`, or nothing. A name that reaches
    // into another folder ("a/b", "..") is never found.
    std::optional<std::filesystem::path> url(const std::string& name, const std::string& extension,
                                             const std::string& subdirectory) const;

private:
    std::filesystem::path root_;
};

// The prompt and rule set with which one session language is simplified.
struct FrameworkPack {
    struct Thresholds {
        int maxWordsHard = 0;
        int maxWordsSoft = 0;

        friend bool operator==(const Thresholds&, const Thresholds&) = default;
    };

    struct FewShot {
        std::string source;
        std::string simplified;

        friend bool operator==(const FewShot&, const FewShot&) = default;
    };

    // No message text of its own: Error::describe gives its sentence.
    class LoadError : public Error {
    public:
        enum class Kind { resourceNotFound };

        static LoadError resourceNotFound(std::string resourceName) {
            return LoadError(Kind::resourceNotFound, std::move(resourceName));
        }

        Kind kind() const noexcept { return kind_; }
        // The resource name that was looked for.
        const std::string& resourceName() const noexcept { return resourceName_; }

    private:
        LoadError(Kind kind, std::string resourceName)
            : Error("OrvellaKit.FrameworkPack.LoadError", static_cast<int>(kind)),
              kind_(kind),
              resourceName_(std::move(resourceName)) {}

        Kind kind_;
        std::string resourceName_;
    };

    SimplificationFramework framework;
    std::string language;
    std::string displayName;
    std::string systemPrompt;
    std::string retryPromptTemplate;
    Thresholds thresholds;
    std::vector<FewShot> fewShots;
    std::optional<std::string> baseLang;
    std::optional<std::vector<std::string>> stopwords;
    std::optional<std::string> lengthUnit;

    // Reads "Frameworks/<resourceName>.json" of the bundle. Throws LoadError when there is no such
    // file, std::system_error when it cannot be read, DecodingError when it is not a valid pack.
    static FrameworkPack load(const std::string& resourceName, const ResourceBundle& bundle = ResourceBundle::kit());
    static FrameworkPack load(SimplificationFramework framework, const ResourceBundle& bundle = ResourceBundle::kit());

    // Decodes a pack from JSON text; throws DecodingError.
    static FrameworkPack decode(const std::string& jsonText);

    // The same pack without examples (for fine-tuned models).
    FrameworkPack leanVariant() const;

    friend bool operator==(const FrameworkPack&, const FrameworkPack&) = default;
};

// Missing keys and wrong types throw DecodingError; unknown keys are ignored; absent optional
// fields are left out when encoding.
void to_json(nlohmann::json& j, const FrameworkPack::Thresholds& t);
void from_json(const nlohmann::json& j, FrameworkPack::Thresholds& t);
void to_json(nlohmann::json& j, const FrameworkPack::FewShot& f);
void from_json(const nlohmann::json& j, FrameworkPack::FewShot& f);
void to_json(nlohmann::json& j, const FrameworkPack& pack);
void from_json(const nlohmann::json& j, FrameworkPack& pack);

}  // namespace orvella
