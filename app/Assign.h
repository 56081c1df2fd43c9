#pragma once

#include <utility>

namespace orvella {

// Stores `value` in `field` and tells whether that changed it, so that the caller notifies only
// on a real change.
template <typename T, typename U>
bool assignChanged(T& field, U&& value) {
    if (field == value) return false;
    field = std::forward<U>(value);
    return true;
}

}  // namespace orvella
