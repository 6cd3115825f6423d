/*
 * Checks kvnet::file_ex and kvnet::file_exception in a scratch directory: how each open mode
 * treats existing and missing files, and how a mode 7 holder refuses a second writer but admits a
 * reader. Failures surface as exceptions whose text ends in ", error code: " followed by the errno
 * value, which error_code also returns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "control_library/core/file_ex.h"
#include "control_library/core/io_exception.h"

namespace {

namespace fs = std::filesystem;

class file_output : public ::testing::Test {
protected:
    // Naming the directory after the process id and the test keeps parallel runs and separate
    // tests from sharing files.
    fs::path dir = fs::temp_directory_path() / ("tidegate-file-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const char* name) const { return (dir / name).string(); }
    static std::string contents(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// Runs action and returns the text of the file_exception it throws, storing the code when code is
// given; any other exception propagates, and no throw at all gives "no file_exception".
std::string failure_text(const std::function<void()>& action, std::uint32_t* code = nullptr) {
    try {
        action();
    } catch (const kvnet::file_exception& error) {
        if (code) *code = error.error_code();
        return error.what();
    }
    return "no file_exception";
}

TEST(file_exception, composes_message_and_unsigned_code) {
    EXPECT_STREQ(kvnet::file_exception("open file:configure.ini error ", 5).what(),
                 "open file:configure.ini error , error code: 5");
    // The code prints as unsigned, so 0xFFFFFFFF shows as 4294967295.
    EXPECT_STREQ(kvnet::file_exception("x", 0xFFFFFFFFu).what(), "x, error code: 4294967295");
    // The composed text survives when the exception is reached through its io_exception base.
    const kvnet::io_exception& as_base = kvnet::file_exception("write file error", 28);
    EXPECT_STREQ(as_base.what(), "write file error, error code: 28");
}

TEST_F(file_output, mode_1_creates_new_and_refuses_an_existing_file) {
    { kvnet::file_ex created(path("a.ini"), 1); }
    EXPECT_TRUE(fs::exists(path("a.ini")));
    std::uint32_t code = 0;
    // Mode 1 on an existing file fails with EEXIST, and the message names the full path.
    EXPECT_EQ(failure_text([&] { kvnet::file_ex again(path("a.ini"), 1); }, &code),
              "open file:" + path("a.ini") + " error , error code: " + std::to_string(EEXIST));
    EXPECT_EQ(code, static_cast<std::uint32_t>(EEXIST));
}

TEST_F(file_output, mode_2_truncates_and_mode_3_and_others_need_an_existing_file) {
    { std::ofstream(path("b.ini")) << "previous"; }
    {
        kvnet::file_ex file(path("b.ini"), 2);
        file.write("new", 3);
    }
    EXPECT_EQ(contents(path("b.ini")), "new");
    { kvnet::file_ex reader(path("b.ini"), 3); }
    { kvnet::file_ex other(path("b.ini"), 7); }
    // Modes 3, 7 and 0 all need an existing file: each fails with ENOENT and creates nothing.
    for (int mode : {3, 7, 0}) {
        std::uint32_t code = 0;
        failure_text([&] { kvnet::file_ex missing(path("none.ini"), mode); }, &code);
        EXPECT_EQ(code, static_cast<std::uint32_t>(ENOENT)) << "mode " << mode;
        EXPECT_FALSE(fs::exists(path("none.ini")));
    }
}

TEST_F(file_output, a_writer_excludes_other_writers_but_not_readers) {
    { std::ofstream(path("c.ini")) << "kept"; }
    kvnet::file_ex writer(path("c.ini"), 7);
    std::uint32_t code = 0;
    failure_text([&] { kvnet::file_ex second(path("c.ini"), 2); }, &code);
    EXPECT_EQ(code, static_cast<std::uint32_t>(EBUSY));
    EXPECT_EQ(contents(path("c.ini")), "kept") << "a refused create-always must not truncate";
    // A mode 3 reader still opens while the writer holds the file.
    EXPECT_NO_THROW(kvnet::file_ex reader(path("c.ini"), 3));
}

TEST_F(file_output, zero_byte_write_does_nothing_and_failed_writes_report) {
    kvnet::file_ex file(path("d.ini"), 2);
    // A zero-length write with a null buffer writes nothing and must not throw.
    file.write(nullptr, 0);
    EXPECT_EQ(fs::file_size(path("d.ini")), 0u);

    kvnet::file_ex reader(path("d.ini"), 3);
    std::uint32_t code = 0;
    // Writing through a mode 3 handle fails with EBADF and throws "write file error" with that
    // code.
    EXPECT_EQ(failure_text([&] { reader.write("x", 1); }, &code), "write file error, error code: " + std::to_string(EBADF));
    EXPECT_EQ(code, static_cast<std::uint32_t>(EBADF));
}

}  // namespace
