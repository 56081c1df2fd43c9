#pragma once

#include <string>

namespace orvella {

// printf's "%.Nf" without the process locale, which the interface sets from the user's: texts
// and files the system writes always use a decimal point. Empty for a value it cannot write.
std::string fixedDecimals(double value, int decimals);

}  // namespace orvella
