// Loads the built kvnet_manager.so the way a client does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/isolated_namespace.h"

namespace {

namespace fs = std::filesystem;

// Each test copies the library into bin/ under a per-process temp directory and runs from a
// sibling work/ directory, so files placed beside the library can be told apart from files placed
// in the current directory.
class library_load : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("tidegate-load-" + std::to_string(::getpid()));
    fs::path library = dir / "bin" / "kvnet_manager.so";
    fs::path work = dir / "work";
    // Captured at construction, before SetUp moves into work/, so TearDown can step back out
    // before removing the whole tree.
    fs::path previous = fs::current_path();

    void SetUp() override {
        fs::create_directories(library.parent_path());
        fs::create_directories(work);
        // copy_file throws if the target already exists, so every test has to start from an empty
        // directory.
        fs::copy_file(KVNET_MANAGER_PATH, library);
        fs::current_path(work);
    }
    void TearDown() override {
        fs::current_path(previous);
        fs::remove_all(dir);
    }
};

TEST_F(library_load, creates_log_beside_itself_and_writes_no_settings_when_none_were_read) {
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    // The log folder follows where the library lies, not the working directory.
    EXPECT_TRUE(fs::is_directory(library.parent_path() / "log"));
    EXPECT_FALSE(fs::exists(work / "log"));
    ASSERT_EQ(::dlclose(handle), 0);
    EXPECT_FALSE(fs::exists(work / "configure.ini"));
}

TEST_F(library_load, settings_read_through_an_export_are_written_at_unload) {
    // Starting a trace sends packets, so this runs only inside an isolated network namespace.
    if (!test::isolated_namespace()) GTEST_SKIP() << "a trace would leave this machine; run inside unshare -n (scripts/test)";
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    using start_function = int (*)(int);
    using stop_function = int (*)();
    auto start_trace_route = reinterpret_cast<start_function>(::dlsym(handle, "start_trace_route"));
    auto stop_trace_route = reinterpret_cast<stop_function>(::dlsym(handle, "stop_trace_route"));
    ASSERT_TRUE(start_trace_route && stop_trace_route);
    ASSERT_EQ(start_trace_route(0), 0);  // the local trace reads its configured first hop
    EXPECT_EQ(stop_trace_route(), 0);
    EXPECT_FALSE(fs::exists(work / "configure.ini")) << "written only at unload";
    ASSERT_EQ(::dlclose(handle), 0);
    std::ifstream in(work / "configure.ini", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The exact bytes are checked: CRLF line endings and a blank line closing the section.
    EXPECT_EQ(text, "[network_monitor]\r\nfirst_route=0.0.0.0\r\n\r\n");
}

TEST_F(library_load, loads_when_the_log_folder_cannot_be_created) {
    // A regular file named log blocks the folder; loading must still succeed and leave that file
    // as it was.
    std::ofstream(library.parent_path() / "log") << "a file in the way";
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_TRUE(fs::is_regular_file(library.parent_path() / "log"));
    ASSERT_EQ(::dlclose(handle), 0);
}

}  // namespace
