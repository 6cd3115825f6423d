/*
 * Checks kvnet::al_setting_impl, which keeps values by section and key, stores the default on the
 * first read of a key and returns the stored value after that, and writes the whole store to its
 * file only when destroyed. It also checks parse_decimal, which get_int applies to stored text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "control_library/core/al_setting_impl.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class settings_store : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("tidegate-settings-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    std::string file() const { return (dir / "configure.ini").string(); }
};

TEST_F(settings_store, first_default_wins_for_strings_and_ints) {
    kvnet::al_setting_impl store(file());
    EXPECT_EQ(store.get_string("network_monitor", "first_route", "0.0.0.0"), "0.0.0.0");
    EXPECT_EQ(store.get_string("network_monitor", "first_route", "10.1.1.1"), "0.0.0.0");
    EXPECT_EQ(store.get_int("smart_control", "ping_time_limit", 3000), 3000);
    EXPECT_EQ(store.get_int("smart_control", "ping_time_limit", 300), 3000);
}

TEST_F(settings_store, two_first_readers_store_one_value) {
    kvnet::al_setting_impl store(file());
    std::string seen_a, seen_b;
    std::thread a([&] { seen_a = store.get_string("s", "k", "from a"); });
    std::thread b([&] { seen_b = store.get_string("s", "k", "from b"); });
    a.join();
    b.join();
    // Whichever thread reads first stores its default, so both see the same value, though which
    // one wins is not fixed.
    EXPECT_EQ(seen_a, seen_b);
}

TEST(parse_decimal, reads_like_the_c_library) {
    struct case_row {
        const char* text;
        int value;
    };
    // Leading spaces and tabs and one sign are accepted, and digits stop at the first other
    // character. Text without a leading digit gives 0 (" - 5" has a space after the sign), hex is
    // not read, and values beyond the int range clamp to INT_MAX or INT_MIN.
    const case_row rows[] = {
        {"4", 4},           {"  \t-12", -12},   {"+7", 7},          {"12abc", 12},        {"abc12", 0},
        {"", 0},            {"-", 0},           {" - 5", 0},        {"0x1F", 0},          {"2147483647", 2147483647},
        {"99999999999", 2147483647},            {"-2147483648", -2147483647 - 1},         {"-99999999999", -2147483647 - 1},
    };
    for (const auto& row : rows) EXPECT_EQ(kvnet::parse_decimal(row.text), row.value) << '"' << row.text << '"';
}

TEST_F(settings_store, stored_text_is_parsed_by_get_int) {
    kvnet::al_setting_impl store(file());
    store.get_string("network_monitor", "ping_ttl", "x4");
    store.get_string("network_monitor", "reverse_port", "8000tcp");
    // "x4" parses to 0, so the stored text wins over the default 4 even when it is not a number.
    EXPECT_EQ(store.get_int("network_monitor", "ping_ttl", 4), 0);
    EXPECT_EQ(store.get_int("network_monitor", "reverse_port", 1), 8000);
}

TEST_F(settings_store, file_is_written_at_destruction_in_byte_order_with_crlf) {
    {
        kvnet::al_setting_impl store(file());
        store.get_int("smart_control", "ping_time_limit", 3000);
        store.get_int("network_monitor", "use_raw_socket", 1);
        store.get_string("network_monitor", "first_route", "0.0.0.0");
        store.get_int("network_monitor", "ping_ttl", 4);
        store.get_string("Network_monitor", "Zeta", "upper case sorts first");
        store.get_string("network_monitor", "\xC3\xA9t\xC3\xA9", "high bytes sort last");
        EXPECT_FALSE(fs::exists(file())) << "nothing is written before unload";
    }
    // Sections and keys sort by byte value: "Network_monitor" comes before "network_monitor"
    // because 'N' is below 'n', and the key starting with byte 0xC3 follows the ASCII keys. Each
    // line ends in CRLF, and each section ends in a blank line.
    EXPECT_EQ(read_file(file()),
              "[Network_monitor]\r\nZeta=upper case sorts first\r\n\r\n"
              "[network_monitor]\r\nfirst_route=0.0.0.0\r\nping_ttl=4\r\nuse_raw_socket=1\r\n"
              "\xC3\xA9t\xC3\xA9=high bytes sort last\r\n\r\n"
              "[smart_control]\r\nping_time_limit=3000\r\n\r\n");
}

TEST_F(settings_store, empty_store_truncates_to_an_empty_file_and_errors_are_swallowed) {
    { std::ofstream(file()) << "old contents"; }
    { kvnet::al_setting_impl store(file()); }
    // An empty store still rewrites its file, truncating the old contents to zero bytes.
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_EQ(fs::file_size(file()), 0u);

    // An unwritable location loses the file without an error escaping the destructor.
    { kvnet::al_setting_impl store((dir / "missing" / "configure.ini").string()); store.get_int("a", "b", 1); }
    // The destructor does not create the missing directory.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
