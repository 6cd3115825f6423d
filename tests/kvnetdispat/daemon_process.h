#pragma once
// The real kvnetdispat, started for a test in a temporary device directory and stopped
// with SIGTERM at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test {

class daemon_process {
public:
    daemon_process(const std::filesystem::path& device_dir, std::vector<std::string> extra = {})
        : log_(device_dir.string() + ".log") {
        std::vector<std::string> arguments = {KVNETDISPAT_PATH, "--device-dir", device_dir.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            // A test that crashes must not leave its daemon behind.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            std::vector<char*> argv;
            for (auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(log, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~daemon_process() { stop(); }

    // True once the socket exists, false if the daemon ended first.
    bool wait_until_serving(const std::filesystem::path& socket) {
        for (int i = 0; i < 500; ++i) {
            if (std::filesystem::exists(socket)) return true;
            if (ended()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool ended() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return true;
    }

    // Stops with SIGTERM and returns the exit status.
    int stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
        }
        return exit_status_;
    }

    std::string log() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string log_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
};

}  // namespace test
