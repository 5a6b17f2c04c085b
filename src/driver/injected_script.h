#pragma once

namespace kestrabel {

// Helpers the driver installs in every document: element lookup by CSS, role and accessible
// name, text and test id (through open shadow roots), visibility and the checks before an
// action. Evaluating it defines globalThis.__kestrabelDriver once.
extern const char* const INJECTED_SCRIPT;

}  // namespace kestrabel
