#pragma once

class QQmlEngine;

namespace orvella {

// Registers the application's QML module ("Orvella") once and points an engine at it.
void prepareQmlEngine(QQmlEngine& engine);

}  // namespace orvella
