// Time from start_trace_route to the pair (r3, 3) in the idle test bed, through the
// library's exports as a client calls them. Run as root inside `unshare -n`:
//   unshare -n bash -c 'ip link set lo up; build/<dir>/bench/route_discovery/bench_trace_route [runs]'
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "netbed.h"

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::stoi(argv[1]) : 20;
    if (auto reason = netbed::unavailable_reason(); !reason.empty()) {
        std::fprintf(stderr, "bench_trace_route: %s\n", reason.c_str());
        return 1;
    }
    netbed::test_bed bed;
    netbed::scoped_namespace host(bed.ns("host"));
    void* library = ::dlopen(KVNET_MANAGER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::fprintf(stderr, "%s\n", ::dlerror()), 1;
    auto start = reinterpret_cast<int (*)(int)>(::dlsym(library, "start_trace_route"));
    auto stop = reinterpret_cast<int (*)()>(::dlsym(library, "stop_trace_route"));
    auto query = reinterpret_cast<int (*)(std::uint32_t*, std::uint32_t*)>(::dlsym(library, "query_route_ip"));

    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        std::uint32_t address = 0, hop = 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (start(0) != 0) return 1;
        int result;
        while ((result = query(&address, &hop)) == 1) std::this_thread::yield();
        const auto t1 = std::chrono::steady_clock::now();
        stop();
        if (result != 0 || hop != 3) return std::fprintf(stderr, "run %d: result %d hop %u\n", i, result, hop), 1;
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("start_trace_route -> pair (198.51.100.1, 3): runs %d  min %.3f ms  median %.3f ms  max %.3f ms\n",
                runs, ms.front(), ms[ms.size() / 2], ms.back());
    ::dlclose(library);
}
