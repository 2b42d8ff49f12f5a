// What a flood of new peers costs the peer-line limiter once its table is
// full: each new peer forgets the oldest one. The cost per line should not
// grow with the table's size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "util/string.h"
#include "fwork/PeerLogLimiter.h"

namespace {

std::vector<string> peer_names(size_t count, const char* prefix) {
    std::vector<string> names;
    names.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        string name;
        name.sprintf("%s%zu", prefix, i);
        names.push_back(name);
    }
    return names;
}

// A full table of peers all inside their interval, then one new peer per
// iteration: every line written forgets the oldest window. The flood has
// more names than the table holds, so a name comes round again forgotten.
void BM_NewPeerIntoAFullTable(benchmark::State& state) {
    const size_t table = static_cast<size_t>(state.range(0));
    Printer discard(new PrinterToFile(fopen("/dev/null", "a"), nullptr, 1), D_ALWAYS);
    Printer* previous = Printer::setDefPrinter(&discard);
    PeerLogLimiter limiter(3600, table);
    const std::vector<string> resident = peer_names(table, "10.0.");
    for (const string& peer : resident) limiter.log(peer, string("refused"));
    const std::vector<string> flood = peer_names(1 << 18, "10.1.");
    size_t next = 0;
    const string line("refused");
    for (auto _ : state) {
        benchmark::DoNotOptimize(limiter.log(flood[next], line));
        next = (next + 1) & (flood.size() - 1);
    }
    state.SetItemsProcessed(state.iterations());
    Printer::setDefPrinter(previous);
}
BENCHMARK(BM_NewPeerIntoAFullTable)->RangeMultiplier(4)->Range(256, 65536);

}  // namespace

BENCHMARK_MAIN();
