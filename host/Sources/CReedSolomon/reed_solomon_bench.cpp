// Parity encoding throughput against Intel ISA-L's ec_encode_data on the same
// shapes, one core. Throughput counts the data bytes of a block; after the
// runs the ratio of each of our kernels to ISA-L is printed per shape.

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "CReedSolomon/reed_solomon.h"
#include "CReedSolomon/reed_solomon_kernels.h"

namespace {

using creedsolomon::Isa;

// The label is also the key that joins the two halves of the report: main registers benchmarks
// under it and Finalize looks the rates up by it, for example "200+40x1376".
struct Shape {
    int ds, ps, len;
    std::string label() const {
        return std::to_string(ds) + "+" + std::to_string(ps) + "x" + std::to_string(len);
    }
};

const Shape kShapes[] = {{200, 40, 1376}, {213, 42, 1376}, {4, 2, 120}};
const uint8_t kAudioMatrix[8] = {0x77, 0x40, 0x38, 0x0e, 0xc7, 0xa7, 0x0d, 0x6c};

// The shards of one shape with a coder for them, data first and parity after, as the encoder
// expects. `pointers` refers to the buffers inside `shards`, so these must not be resized while
// the block is in use.
struct Block {
    std::vector<std::vector<uint8_t>> shards;
    std::vector<uint8_t*> pointers;
    reed_solomon* rs;

    explicit Block(const Shape& s) : shards(s.ds + s.ps, std::vector<uint8_t>(s.len)) {
        // A fixed seed, so that each benchmark of a shape encodes the same bytes.
        std::mt19937 rng(7);
        for (auto& shard : shards)
            for (auto& b : shard) b = uint8_t(rng());
        for (auto& shard : shards) pointers.push_back(shard.data());
        rs = reed_solomon_new(s.ds, s.ps);
        // kAudioMatrix has 4 * 2 = 8 coefficients and so fits this shape alone; the others keep
        // the default Cauchy matrix.
        if (s.ds == 4 && s.ps == 2) vd_rs_set_parity_matrix(rs, kAudioMatrix);
    }
    ~Block() { reed_solomon_release(rs); }
};

void ours(benchmark::State& state, Shape shape, Isa isa) {
    // Checked before any kernel runs. The run is then marked as failed, and RatioReporter leaves
    // it out of the ratios.
    if (!creedsolomon::supported(isa)) {
        state.SkipWithError("not supported on this processor");
        return;
    }
    Block block(shape);
    for (auto _ : state) {
        creedsolomon::encodeWith(isa, block.rs, block.pointers.data(), block.rs->ts, shape.len);
        // Together with the clobber below, keeps the compiler from dropping an encode whose output
        // nobody reads.
        benchmark::DoNotOptimize(block.shards.back().data());
        benchmark::ClobberMemory();
    }
    // Parity bytes are not counted: 200+40x1376 gives 200 * 1376 = 275200 bytes per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * shape.ds * shape.len);
}

void isal(benchmark::State& state, Shape shape) {
    Block block(shape);
    // ISA-L expands each coefficient into a 32-byte table; 200+40 needs 32 * 200 * 40 = 256000
    // bytes.
    std::vector<uint8_t> tables(size_t(32) * shape.ds * shape.ps);
    // Uses the coder's own matrix, so both sides compute the same parity. The expansion stays
    // outside the timed loop.
    ec_init_tables(shape.ds, shape.ps, block.rs->matrix, tables.data());
    for (auto _ : state) {
        ec_encode_data(shape.len, shape.ds, shape.ps, tables.data(), block.pointers.data(),
                       block.pointers.data() + shape.ds);
        benchmark::DoNotOptimize(block.shards.back().data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * shape.ds * shape.len);
}

// Console output plus a closing table of ratios to ISA-L.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Skips failed runs and aggregates such as mean or median, which would otherwise mix
            // with the measured rates.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            auto it = run.counters.find("bytes_per_second");
            // A name reported again, as with repetitions, replaces the earlier rate, so the last
            // one counts.
            if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nthroughput relative to ISA-L ec_encode_data (one core; goal: ours >= 0.5)\n");
        for (const Shape& s : kShapes) {
            const auto reference = rates_.find("parity/isal/" + s.label());
            // Without the ISA-L run, for instance when a filter left it out, there is nothing to
            // divide by.
            if (reference == rates_.end()) continue;
            std::printf("  %-14s isal %8.0f MB/s", s.label().c_str(), reference->second / 1e6);
            // These words must match the names main registers; one that doesn't is silently left
            // out of the table.
            for (const char* kernel : {"ours", "gfni", "avx512", "avx2", "ssse3", "scalar"}) {
                const auto it = rates_.find(std::string("parity/") + kernel + "/" + s.label());
                if (it != rates_.end()) std::printf("  %s %.2fx", kernel, it->second / reference->second);
            }
            std::printf("\n");
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    for (const Shape& s : kShapes) {
        benchmark::RegisterBenchmark(("parity/isal/" + s.label()).c_str(), isal, s);
        // Runs the kernel reed_solomon_encode would pick, so it repeats one of the runs registered
        // below under its own name.
        benchmark::RegisterBenchmark(("parity/ours/" + s.label()).c_str(), ours, s, creedsolomon::best());
        for (Isa isa : {Isa::gfni, Isa::avx512, Isa::avx2, Isa::ssse3, Isa::scalar})
            benchmark::RegisterBenchmark(("parity/" + std::string(creedsolomon::name(isa)) + "/" + s.label()).c_str(),
                                         ours, s, isa);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // Calls the reporter's Finalize after the last run, which prints the ratios.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
