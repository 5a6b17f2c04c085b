#pragma once
#include <functional>
#include <string>

namespace kestrabel {

// Receives one line for the user's log; may be called from any thread.
using LogFunction = std::function<void(const std::string&)>;

}  // namespace kestrabel
