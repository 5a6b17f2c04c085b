// cloudsim: a stand-in for Adobe's "Your files" pages and the Express editor, served over
// HTTPS on 127.0.0.1 for tests and the demo.
#include <httplib.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "server.h"
#include "tls.h"
#include "tree.h"

using namespace kestrabel::cloudsim;

namespace {

int usage() {
    std::cerr << "usage: cloudsim --tree FILE [--port N] [--web FOLDER]\n"
                 "       cloudsim --generate FOLDERSxITEMS [--files-only] [--file-size BYTES]\n"
                 "                (writes a tree to standard output)\n";
    return 2;
}

Json startup_line(int port, const std::string& pin) {
    std::string to = " 127.0.0.1:" + std::to_string(port);
    std::string rules = std::string("--host-resolver-rules=MAP ") + FILES_HOST + to + ", MAP " +
                        EXPRESS_HOST + to + ", MAP " + SIGNIN_HOST + to;
    return {{"port", port},
            {"browser_args", {rules, "--ignore-certificate-errors-spki-list=" + pin}},
            {"start_url", std::string("https://") + FILES_HOST + "/files/cloud-documents"}};
}

}  // namespace

int main(int argc, char** argv) {
    std::string tree_path, web = CLOUDSIM_WEB_DIR, generate;
    int port = 0;
    GenerateOptions shape;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--files-only") {
            shape.files_only = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        if (arg == "--tree")
            tree_path = argv[++i];
        else if (arg == "--port")
            port = std::atoi(argv[++i]);
        else if (arg == "--web")
            web = argv[++i];
        else if (arg == "--generate")
            generate = argv[++i];
        else if (arg == "--file-size") {
            char* end = nullptr;
            shape.file_size = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0' || shape.file_size == 0) return usage();
        } else
            return usage();
    }
    if (!generate.empty()) {
        int folders = 0, items = 0;
        if (std::sscanf(generate.c_str(), "%dx%d", &folders, &items) != 2 || folders < 1 ||
            items < 0)
            return usage();
        std::cout << generate_tree(folders, items, shape).dump(2) << "\n";
        return 0;
    }
    if (tree_path.empty()) return usage();

    Tree tree;
    try {
        std::ifstream in(tree_path);
        if (!in) throw std::runtime_error("cannot read " + tree_path);
        tree = load_tree(Json::parse(in));
    } catch (const std::exception& error) {
        std::cerr << "cloudsim: invalid tree: " << error.what() << "\n";
        return 1;
    }

    // Signals go to one waiting thread, so the server threads never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Identity identity = make_identity({FILES_HOST, EXPRESS_HOST, SIGNIN_HOST});
    // Freed on every way out, after the server that uses it.
    struct IdentityOwner {
        Identity& identity;
        ~IdentityOwner() { free_identity(identity); }
    } owner{identity};
    httplib::SSLServer server(identity.certificate, identity.key);
    if (!server.is_valid()) {
        std::cerr << "cloudsim: TLS setup failed\n";
        return 1;
    }
    // Keep-alive connections each hold a worker; a browser opens several per host.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.set_keep_alive_timeout(2);
    // A small file goes out in many small writes. Without this the system holds each write
    // back until the one before is acknowledged, and the browser acknowledges late (about
    // 40 ms): a stall of this simulator's own that no real site's delivery has.
    server.set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which would let a second simulator share
    // a fixed port and take half of the requests.
    server.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    CloudSim sim(std::move(tree), web);
    sim.attach(server);

    int bound = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1)
                         : server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
        std::cerr << "cloudsim: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::cout << startup_line(bound, identity.spki_pin).dump() << std::endl;

    std::atomic<bool> signalled = false;
    std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
        signalled = true;
        sim.shutdown();
        server.stop();
    });
    server.listen_after_bind();
    // listen_after_bind also returns on its own errors; the waiter still needs its signal.
    if (!signalled) kill(getpid(), SIGTERM);
    waiter.join();
    return 0;
}
