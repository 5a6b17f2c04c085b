#pragma once
#include <filesystem>
#include <memory>

#include "tree.h"

namespace httplib {
class Server;
}

namespace kestrabel::cloudsim {

// The simulated Adobe account behind the files host, the Express host and the sign-in host.
class CloudSim {
public:
    CloudSim(Tree tree, std::filesystem::path web_folder);
    ~CloudSim();
    CloudSim(const CloudSim&) = delete;
    CloudSim& operator=(const CloudSim&) = delete;

    void attach(httplib::Server& server);
    // Wakes every request that is being held back, so that the server can stop at once.
    void shutdown();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace kestrabel::cloudsim
