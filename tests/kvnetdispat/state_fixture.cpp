/*
 * Renders the parts of driver_state one client's request could change, plus the shared flow table
 * and counters, as a single line, so a test can compare the text taken before and after a send.
 */
#include "state_fixture.h"

#include <sstream>

namespace test {


std::string state_fixture::snapshot(kvnetdispat::client_id client) const {
    std::ostringstream text;
    const auto* c = state.client(client);
    // An unknown client gives just "gone", so its text never matches that of a live client.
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
