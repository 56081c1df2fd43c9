#include "app/RealBackends.h"

namespace orvella {

RealBackendBuilders RealBackendBuilders::builtIn() { return {}; }

bool realBackendsAvailable(const RealBackendBuilders& builders) {
    return builders.complete() && BackendFactory::realBackendsAvailable();
}

}  // namespace orvella
