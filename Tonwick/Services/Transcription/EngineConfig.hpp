#pragma once
// The speech engine's settings for loading one model. Apart from ParlatrixManager.hpp: the engine's
// configuration headers clash with Qt's keywords, and the Qt code never needs them.

#include <filesystem>
#include <optional>
#include <string>

#include "Parlatrix/Core/ParlatrixConfig.hpp"

namespace Tonwick {

// Large variants run the mel, encoder and decoder models on the CPU and GPU and the prefill model on the
// CPU, and are not prewarmed; the others take the engine's defaults and are prewarmed. The engine loads
// from `modelFolder` when there is one, else downloads `variant` from `repository` (absent: the
// engine's default repository) into `downloadBase`.
Parlatrix::ParlatrixConfig engineConfig(const std::string& variant,
                                        const std::optional<std::string>& repository,
                                        const std::optional<std::filesystem::path>& modelFolder,
                                        const std::filesystem::path& downloadBase,
                                        const std::string& endpoint);

}  // namespace Tonwick
