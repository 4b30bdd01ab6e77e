// The main of every benchmark program: Google Benchmark's own, with the
// machine in the context and at the end of each run's label on the screen.

#include "common/testing/BenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <vector>

#include "common/Thread.h"

namespace common::testing {

namespace {

// Takes the first "model name" line of /proc/cpuinfo that has a value, so one entry stands for all
// processors.
std::string processorModel() {
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string model = line.substr(colon + 1);
        // Cuts the blanks around the value: "model name : X1 " gives "X1". A value of blanks alone
        // finds no first character, and the search goes on with the next line.
        const auto first = model.find_first_not_of(" \t");
        const auto last = model.find_last_not_of(" \t");
        if (first != std::string::npos) return model.substr(first, last - first + 1);
    }
    return "unknown processor";
}

// The default display reporter, each run's label ending with the machine.
class MachineLabels final : public benchmark::BenchmarkReporter {
public:
    // Takes ownership of inner.
    explicit MachineLabels(benchmark::BenchmarkReporter* inner) : inner_(inner) {}

    bool ReportContext(const Context& context) override {
        // The inner reporter does the printing, so it must write to the streams set on this one.
        inner_->SetOutputStream(&GetOutputStream());
        inner_->SetErrorStream(&GetErrorStream());
        return inner_->ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        // The runs arrive const, so the labels are changed in a copy.
        std::vector<Run> labelled = runs;
        for (Run& run : labelled) run.report_label = withMachine(run.report_label);
        inner_->ReportRuns(labelled);
    }
    void Finalize() override { inner_->Finalize(); }

private:
    std::unique_ptr<benchmark::BenchmarkReporter> inner_;
};

}  // namespace

std::string benchmarkMachine() {
    // The model is read once, while the core count is asked for at each call and so follows a
    // changed affinity.
    static const std::string model = processorModel();
    const int cores = common::usableCores();
    return model + ", " + std::to_string(cores) + (cores == 1 ? " core" : " cores");
}

std::string withMachine(const std::string& summary) {
    // "fast" becomes "fast; X1, 8 cores"; an empty label gets no leading separator.
    return summary.empty() ? benchmarkMachine() : summary + "; " + benchmarkMachine();
}

}  // namespace common::testing

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever is left is a mistake and
    // ends the program before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Context must be added before the run, because reporters receive it ahead of the results.
    benchmark::AddCustomContext("machine", common::testing::benchmarkMachine());
    common::testing::MachineLabels display(benchmark::CreateDefaultDisplayReporter());
    benchmark::RunSpecifiedBenchmarks(&display);
    benchmark::Shutdown();
    return 0;
}
