#pragma once
// Runs a test's body once on every instruction set this processor can run, best first, so that
// the code of each target is tested on the machine at hand and not only the best one's. The
// environment's choice is back in force when it returns, also after a failed assertion.
#include <gtest/gtest.h>

#include <string>

#include "CpuTarget.h"

namespace orvella::testing {

// body(target) for each target in rt::cpu::available(), with that target set.
template <class Body>
void forEachTarget(Body&& body) {
    namespace cpu = rt::cpu;
    struct Restore {
        ~Restore() { cpu::setTarget(std::nullopt); }
    } restore;
    for (cpu::Target t : cpu::available()) {
        cpu::setTarget(t);
        SCOPED_TRACE(std::string("target ") + cpu::name(t));
        body(t);
    }
}

}  // namespace orvella::testing
