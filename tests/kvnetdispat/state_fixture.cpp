#include "state_fixture.h"

#include <sstream>

namespace test {

std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (auto b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string state_fixture::snapshot(kvnetdispat::client_id client) const {
    std::ostringstream text;
    const auto* c = state.client(client);
    if (c == nullptr) return "gone";
    text << "statistics " << c->statistics_on << " dispatcher " << c->dispatcher.size() << " drop "
         << c->drop_probability.value_or(0xFFFFFFFF) << " speeds " << c->process_speeds.size()
         << c->total_speed[0].has_value() << c->total_speed[1].has_value() << " flows " << state.flow_count()
         << " endpoints";
    for (const auto& [key, pid] : c->endpoints) text << ' ' << int(key.protocol) << ':' << key.local_port << '>' << pid;
    for (const auto& [id, f] : state.flows().all())
        text << " flow " << id << " owner " << f.owner << " rate " << f.rate << '/' << f.interval << " prior "
             << int(f.priority) << " ids " << f.process_ids.size() << " patterns " << f.patterns.size() << " tcp "
             << f.tcp_sections.count << " udp " << f.udp_sections.count;
    text << " totals " << state.counters().total(0) << '/' << state.counters().total(1);
    return text.str();
}

}  // namespace test
