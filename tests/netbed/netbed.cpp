/*
 * Builds and removes sets of network namespaces by running the netbed script, and runs programs
 * inside them through `ip netns exec`. Commands start with posix_spawnp, with stdout optionally
 * sent to a pipe or /dev/null. Each test_bed records its unique prefix in fixed storage while it
 * lives, so a SIGINT, SIGTERM or SIGHUP handler can run the script's down command for every live
 * bed. scoped_namespace moves the calling thread into a namespace and back; child_process keeps a
 * program running and reads its output line by line.
 */
#include "netbed.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace netbed {
namespace {

const char* const script = NETBED_SCRIPT;

// The pointers borrow the strings' buffers, so the result is valid only while argv lives; the
// trailing null ends the list as exec requires.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Searches PATH for argv[0]; a non-negative stdout_fd becomes the child's stdout. Returns the
// child's pid, or -1 if it could not be started.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    auto args = c_argv(argv);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// A wait cut short by a signal is retried; a child ended by a signal, or a failed wait, gives -1.
int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_argv(const std::vector<std::string>& argv, bool quiet = false) {
    // The parent closes its copy right after spawning, while the child keeps the duplicate on its
    // stdout.
    const int sink = quiet ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    const pid_t pid = spawn(argv, sink);
    if (sink >= 0) ::close(sink);
    return pid < 0 ? -1 : wait_exit(pid);
}

// Live beds, kept in fixed storage so that the signal handler can tear them down
// without allocating.
constexpr std::size_t max_beds = 16;
constexpr std::size_t max_prefix = 32;
// Prefixes longer than 31 characters are cut to fit, leaving room for the terminating zero.
std::array<std::array<char, max_prefix>, max_beds> live_prefixes{};
std::mutex live_lock;

// Takes the first empty slot; with all 16 slots in use, the prefix is not recorded.
void register_bed(const std::string& prefix) {
    std::lock_guard guard(live_lock);
    for (auto& slot : live_prefixes)
        if (slot[0] == '\0') {
            std::strncpy(slot.data(), prefix.c_str(), max_prefix - 1);
            return;
        }
}

void unregister_bed(const std::string& prefix) {
    std::lock_guard guard(live_lock);
    for (auto& slot : live_prefixes)
        if (prefix == slot.data()) slot[0] = '\0';
}

// Runs the script's down command for each recorded bed and waits for it. It then restores the
// default action and raises the signal again, so the process ends as that signal would end it.
void on_fatal_signal(int signal_number) {
    for (auto& slot : live_prefixes) {
        if (slot[0] == '\0') continue;
        char down[] = "down";
        char* argv[] = {const_cast<char*>(script), down, slot.data(), nullptr};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execv(script, argv);
            ::_exit(127);
        }
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void install_signal_teardown() {
    // The handlers are installed once per process, however many beds are built.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action{};
        action.sa_handler = on_fatal_signal;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGHUP, &action, nullptr);
    });
}

std::string fresh_prefix() {
    static std::atomic<int> counter{0};
    // Unique per process and per bed: pid 4242 building its second bed gets tgnb4242x2.
    return "tgnb" + std::to_string(::getpid()) + "x" + std::to_string(++counter);
}

}  // namespace

std::vector<std::string> in_namespace(const std::string& ns_name, const std::vector<std::string>& argv) {
    std::vector<std::string> full{"ip", "netns", "exec", ns_name};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::string unavailable_reason() {
    if (::geteuid() != 0) return "the network test bed needs root";
    // The probe runs once, and later calls reuse its result.
    static const int probe = run_argv({"ip", "netns", "list"}, true);
    if (probe != 0) return "the network test bed needs `ip netns` (iproute2)";
    if (::access(script, X_OK) != 0) return std::string("test bed script missing: ") + script;
    return {};
}

test_bed::test_bed(const options& opts) : prefix_(fresh_prefix()), private_hops_(opts.private_hops) {
    install_signal_teardown();
    run_argv({script, "sweep"});
    std::vector<std::string> argv{script, "up", prefix_, "--private-hops", std::to_string(opts.private_hops)};
    if (!opts.silent.empty()) {
        std::string list;
        for (const auto& s : opts.silent) list += (list.empty() ? "" : ",") + s;
        argv.insert(argv.end(), {"--silent", list});
    }
    if (!opts.bottleneck.empty())
        argv.insert(argv.end(), {"--bottleneck", opts.bottleneck, "--fifo", std::to_string(opts.fifo)});
    // Registered before up runs, so an interrupt while building still tears the partial bed down;
    // a failed up is undone the same way before throwing.
    register_bed(prefix_);
    if (run_argv(argv) != 0) {
        run_argv({script, "down", prefix_});
        unregister_bed(prefix_);
        throw std::runtime_error("netbed: building test bed " + prefix_ + " failed");
    }
}

test_bed::~test_bed() {
    run_argv({script, "down", prefix_});
    unregister_bed(prefix_);
}

int test_bed::run(const std::string& node, const std::vector<std::string>& argv) const {
    return run_argv(in_namespace(ns(node), argv));
}

std::string test_bed::output(const std::string& node, const std::vector<std::string>& argv) const {
    int fds[2];
    // If the pipe cannot be made, the command does not run and the result is empty.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = spawn(in_namespace(ns(node), argv), fds[1]);
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (pid >= 0) wait_exit(pid);
    return text;
}

void test_bed::set_silent(const std::string& node, bool silent) const {
    // -A appends a rule dropping the node's outgoing ICMP, and -D deletes one matching rule.
    run(node, {"iptables", silent ? "-A" : "-D", "OUTPUT", "-p", "icmp", "-j", "DROP"});
}

scoped_namespace::scoped_namespace(const std::string& ns_name)
    : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int target = ::open(("/run/netns/" + ns_name).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = target >= 0 && original_ >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (!entered) {
        if (original_ >= 0) ::close(original_);
        throw std::runtime_error("netbed: cannot enter namespace " + ns_name);
    }
}

scoped_namespace::~scoped_namespace() {
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
}

child_process::child_process(const test_bed& bed, const std::string& node, const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("netbed: pipe");
    pid_ = spawn(in_namespace(bed.ns(node), argv), fds[1]);
    ::close(fds[1]);
    stdout_fd_ = fds[0];
    if (pid_ < 0) throw std::runtime_error("netbed: cannot start " + argv.at(0));
}

child_process::~child_process() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        wait_exit(pid_);
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// Bytes after the returned line stay in pending_ for the next call. timeout_ms applies to each
// poll, so a line arriving in pieces can take longer in total.
std::string child_process::read_line(int timeout_ms) {
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        pollfd readable{stdout_fd_, POLLIN, 0};
        if (::poll(&readable, 1, timeout_ms) <= 0) return {};
        char buffer[512];
        const ssize_t got = ::read(stdout_fd_, buffer, sizeof buffer);
        if (got <= 0) return {};
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace netbed
