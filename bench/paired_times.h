#pragma once
// A figure and its reference timed in turn, each round starting with the one that went second
// the round before, so that both see the same load of a shared machine. Reported side by side
// as counters: the minimum and the median of each, and the ratios ours / reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kestrabel::bench {

template <typename Work>
double seconds_of(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline double min_of(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

class PairedTimes {
public:
    // The names head the counters: "min_ms:reports" beside "min_ms:plain".
    PairedTimes(std::string ours, std::string reference)
        : ours_name_(std::move(ours)), reference_name_(std::move(reference)) {}

    // Times both once; the iteration's manual time is ours.
    template <typename Ours, typename Reference>
    void round(benchmark::State& state, Ours&& ours, Reference&& reference) {
        double ours_seconds = 0;
        double reference_seconds = 0;
        if (ours_.size() % 2 == 0) {
            ours_seconds = seconds_of(ours);
            reference_seconds = seconds_of(reference);
        } else {
            reference_seconds = seconds_of(reference);
            ours_seconds = seconds_of(ours);
        }
        add(ours_seconds, reference_seconds);
        state.SetIterationTime(ours_seconds);
    }

    void add(double ours_seconds, double reference_seconds) {
        ours_.push_back(ours_seconds);
        reference_.push_back(reference_seconds);
    }

    const std::vector<double>& ours() const { return ours_; }
    const std::vector<double>& reference() const { return reference_; }

    // Times in milliseconds; the ratios are of times, so below 1 means ours is faster.
    void report(benchmark::State& state) const {
        state.counters["min_ms:" + ours_name_] = min_of(ours_) * 1e3;
        state.counters["min_ms:" + reference_name_] = min_of(reference_) * 1e3;
        state.counters["median_ms:" + ours_name_] = median_of(ours_) * 1e3;
        state.counters["median_ms:" + reference_name_] = median_of(reference_) * 1e3;
        state.counters["ratio_min"] = min_of(ours_) / min_of(reference_);
        state.counters["ratio_median"] = median_of(ours_) / median_of(reference_);
    }

    // The same as throughputs of `bytes` each round, in MiB/s: the best (from the minimum
    // time) and the median, and the ratios ours / reference (above 1 means ours is faster).
    void report_throughput(benchmark::State& state, double bytes) const {
        const double mib = bytes / (1 << 20);
        state.counters["best_MiB/s:" + ours_name_] = mib / min_of(ours_);
        state.counters["best_MiB/s:" + reference_name_] = mib / min_of(reference_);
        state.counters["median_MiB/s:" + ours_name_] = mib / median_of(ours_);
        state.counters["median_MiB/s:" + reference_name_] = mib / median_of(reference_);
        state.counters["speed_ratio_best"] = min_of(reference_) / min_of(ours_);
        state.counters["speed_ratio_median"] = median_of(reference_) / median_of(ours_);
    }

private:
    std::string ours_name_;
    std::string reference_name_;
    std::vector<double> ours_;
    std::vector<double> reference_;
};

}  // namespace kestrabel::bench
