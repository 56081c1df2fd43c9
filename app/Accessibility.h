#pragma once

namespace orvella {

// What Qt Quick 6.4 tells assistive technology about an item, corrected where it is wrong: a
// disabled control is reported disabled (not enabled and focusable), a text label is not
// focusable, and a password field is named by its placeholder. Before the first window is made;
// calling it again does nothing.
void installAccessibilityCorrections();

}  // namespace orvella
