/*
 * Writes a JSON tree to a temporary folder, spawns the server on it and blocks until the first
 * line of its output has come through a pipe. That line is parsed as JSON and kept; port, start
 * address and browser arguments are read from it on demand, so they work once construction has
 * succeeded. State and control requests each open a new TLS client to that port. Stopping reaps
 * the child and stores its exit status, and the destructor stops the child before it deletes the
 * folder.
 */
#pragma once
// The simulated Adobe cloud as a process of its own, for tests and benchmarks: started on a
// tree, its start-up line read, ended with SIGTERM. Errors are exceptions, so a benchmark
// can use it as well as a test.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kestrabel::testing {

// The process id keeps test programs running side by side apart: tag "sim" in process 4242 gives
// cloudsim-sim-4242. The same tag in the same process gives the same folder again, so simulators
// alive together need different tags, or the first one destroyed deletes the other's files.
inline std::filesystem::path temp_folder(const std::string& tag) {
    auto folder = std::filesystem::temp_directory_path() /
                  ("cloudsim-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

class Simulator {
public:
    using Json = nlohmann::ordered_json;

    explicit Simulator(const Json& tree, const std::string& tag = "sim") {
        folder_ = temp_folder(tag);
        tree_path_ = folder_ / "tree.json";
        // The unnamed stream closes at the end of this statement, so the tree is flushed before
        // the child opens it.
        std::ofstream(tree_path_) << tree.dump(2);
        start({CLOUDSIM_EXE, "--tree", tree_path_.string()});
    }
    ~Simulator() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Returns the exit status, or -1 when the process had to be killed.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(20)) {
        // Once the child is reaped, another call signals nothing and repeats the stored result, so
        // a test may stop the simulator before the destructor does.
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + grace;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = 0;
                return status_ = -1;
            }
            ::usleep(20000);
        }
        pid_ = 0;
        // A child ended by a signal also gives -1, even within the grace time.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

    const Json& line() const { return line_; }
    int port() const { return line_.at("port").get<int>(); }
    std::vector<std::string> browser_args() const {
        return line_.at("browser_args").get<std::vector<std::string>>();
    }
    std::string start_url() const { return line_.at("start_url").get<std::string>(); }

    std::unique_ptr<httplib::SSLClient> client() const {
        auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", port());
        cli->enable_server_certificate_verification(false);
        cli->set_read_timeout(30, 0);
        return cli;
    }

    // Gives a null Json on a failed request or a status other than 200, where control throws.
    Json state() const {
        auto cli = client();
        auto res = cli->Get("/__cloudsim/state", {{"Host", "127.0.0.1"}});
        return res && res->status == 200 ? Json::parse(res->body) : Json();
    }

    void control(const Json& body) const {
        auto cli = client();
        auto res = cli->Post("/__cloudsim/control", {{"Host", "127.0.0.1"}}, body.dump(),
                             "application/json");
        if (!res) throw std::runtime_error("the simulator's control endpoint did not answer");
        if (res->status != 200) {
            throw std::runtime_error("the simulator refused a control request: " + res->body);
        }
    }

private:
    void start(std::vector<std::string> args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the simulator");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + args[0]);
        }
        std::string text;
        pollfd wait_for{out[0], POLLIN, 0};
        // The parent's write end is closed by now, so a child that dies early ends the read with 0
        // instead of a full wait. The 20 seconds apply to each poll, not to the whole line.
        while (text.find('\n') == std::string::npos && ::poll(&wait_for, 1, 20000) > 0) {
            char buffer[4096];
            ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, std::size_t(got));
        }
        ::close(out[0]);
        if (text.find('\n') == std::string::npos) {
            // A constructor that throws runs no destructor, so the child has to be ended here.
            stop();
            throw std::runtime_error("the simulator printed no start-up line: " + text);
        }
        line_ = Json::parse(text.substr(0, text.find('\n')));
    }

    std::filesystem::path folder_;
    std::filesystem::path tree_path_;
    pid_t pid_ = 0;
    int status_ = -1;
    Json line_;
};

}  // namespace kestrabel::testing
