#pragma once

#include "runtime/lm/LanguageModel.h"

namespace orvella {

// Builds the tokenizer from a model folder's tokenizer files, its ids bounded by the model's vocabulary.
struct FolderTokenizerLoader final : lm::TokenizerLoader {
    std::shared_ptr<lm::Tokenizer> load(const std::filesystem::path& folder, const lm::ModelConfig& config) const override;
};

}  // namespace orvella
