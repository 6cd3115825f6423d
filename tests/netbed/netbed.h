#pragma once
// The network test bed for C++ tests: builds the namespaces of netbed.sh for the life of
// one object and tears them down again, also when the test fails or the process is
// interrupted (SIGINT/SIGTERM). Beds left behind by a killed process are swept away by
// the next bed that is built.
#include <sys/types.h>

#include <string>
#include <vector>

namespace netbed {

struct options {
    int private_hops = 2;             // the first public hop is at hop private_hops + 1
    std::vector<std::string> silent;  // "r2", "server": their own ICMP is dropped
    std::string bottleneck;           // HTB rate on r1 towards the host, e.g. "8mbit"
    int fifo = 1000;                  // packets of the FIFO below the bottleneck

    options& hops(int private_count) { return private_hops = private_count, *this; }
    options& silence(const std::string& node) { return silent.push_back(node), *this; }
    options& limit(const std::string& rate, int packets = 1000) { return bottleneck = rate, fifo = packets, *this; }
};

// Why the test bed cannot be built here, or empty when it can (root, `ip netns`).
std::string unavailable_reason();

class test_bed {
public:
    explicit test_bed(const options& opts = {});
    ~test_bed();
    test_bed(const test_bed&) = delete;
    test_bed& operator=(const test_bed&) = delete;

    const std::string& prefix() const { return prefix_; }
    // Namespace name of "host", "r1".., "server".
    std::string ns(const std::string& node) const { return prefix_ + "-" + node; }
    // The first public hop ("r3" with two private hops).
    std::string public_router() const { return "r" + std::to_string(private_hops_ + 1); }
    int public_hop() const { return private_hops_ + 1; }

    // Runs argv inside the node's namespace; returns its exit status (-1 if it could not run).
    int run(const std::string& node, const std::vector<std::string>& argv) const;
    // The same, capturing standard output.
    std::string output(const std::string& node, const std::vector<std::string>& argv) const;

    // Drops (or lets through again) the node's own ICMP messages.
    void set_silent(const std::string& node, bool silent) const;

private:
    std::string prefix_;
    int private_hops_;
};

// Puts the calling thread into a named network namespace until destroyed. Threads
// started meanwhile from this thread stay in it, and so do sockets opened in it.
class scoped_namespace {
public:
    explicit scoped_namespace(const std::string& ns_name);
    ~scoped_namespace();
    scoped_namespace(const scoped_namespace&) = delete;
    scoped_namespace& operator=(const scoped_namespace&) = delete;

private:
    int original_;
};

// A program running inside a node's namespace, ended (SIGTERM, then waited for) when
// the object goes. `ready_line` waits until the program prints a line on stdout.
class child_process {
public:
    child_process(const test_bed& bed, const std::string& node, const std::vector<std::string>& argv);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // The next line of standard output, or empty after timeout_ms / end of output.
    std::string read_line(int timeout_ms);

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string pending_;
};

// Runs a command in a node's namespace: `ip netns exec <ns> argv...`.
std::vector<std::string> in_namespace(const std::string& ns_name, const std::vector<std::string>& argv);

}  // namespace netbed
