#include "resample/filter.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>
#include <vector>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace ondra {

namespace {

// Passband and stopband edges as fractions of the lower Nyquist frequency
// (the passband edge is the least: a filter rounded up to whole vector blocks
// gets a wider band); the stopband starts at that Nyquist, so nothing above
// it folds back into the output. The attenuations are the Kaiser design
// targets (the measured figures are in docs/resampling-and-edits.md).
const ResampleQualityInfo kQualities[] = {
    {"fast", 0.80, 1.0, 96.0, 256},
    {"high", 0.90, 1.0, 117.0, 1024},
    {"best", 0.95, 1.0, 145.0, 2048},
};

constexpr double kPi = 3.14159265358979323846;

// Modified Bessel function of the first kind, order 0 (power series; the
// terms fall fast for the window's arguments, below 20).
double bessel_i0(double x) {
    const double q = 0.25 * x * x;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 500 && term > 1e-18 * sum; ++k) {
        term *= q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
    }
    return sum;
}

// Kaiser's beta for an attenuation of `db` decibels.
double kaiser_beta(double db) {
    if (db > 50.0) {
        return 0.1102 * (db - 8.7);
    }
    if (db >= 21.0) {
        return 0.5842 * std::pow(db - 21.0, 0.4) + 0.07886 * (db - 21.0);
    }
    return 0.0;
}

void check_rate(std::int64_t rate, const char* what) {
    if (rate < 1 || rate > kMaxResampleRate) {
        throw std::invalid_argument(std::string(what) + " must be between 1 and 2^31 Hz, got " +
                                    std::to_string(rate) + ".");
    }
}

// What a table is designed from (two filters with equal keys have equal rows).
struct TableKey {
    std::uint64_t up;
    std::uint64_t down;
    int taps;
    std::uint64_t phases;
    bool interpolated;
    double window;
    double cutoff;
    double attenuation_db;
    bool operator==(const TableKey& o) const {
        return up == o.up && down == o.down && taps == o.taps && phases == o.phases &&
               interpolated == o.interpolated && window == o.window && cutoff == o.cutoff &&
               attenuation_db == o.attenuation_db;
    }
};

constexpr std::size_t kAlignFloats = 16;

std::shared_ptr<const ResampleTable> design_table(const TableKey& key) {
    const int taps_int = key.taps;
    const std::uint64_t taps = static_cast<std::uint64_t>(taps_int);
    const std::uint64_t phases = key.phases;
    const std::uint64_t rows = key.interpolated ? phases + 1 : phases;
    const double cutoff = key.cutoff;
    auto table = std::make_shared<ResampleTable>();
    // Rows start on 64-byte boundaries (whole cache lines, whole vectors).
    table->coefficients.resize(checked_state_bytes(rows * taps + kAlignFloats, sizeof(float)) / sizeof(float));
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(table->coefficients.data());
    table->start = (kAlignFloats - (address / sizeof(float)) % kAlignFloats) % kAlignFloats;

    const double beta = kaiser_beta(key.attenuation_db);
    const double i0_beta = bessel_i0(beta);
    const double half = 0.5 * key.window;
    const double left = static_cast<double>(taps_int / 2 - 1);
    std::vector<double> row(taps);
    table->identity.resize(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        const double fraction = static_cast<double>(r) / static_cast<double>(phases);
        double sum = 0.0;
        for (std::uint64_t m = 0; m < taps; ++m) {
            // Time from input frame i - left + m to the output, in input frames.
            const double t = left - static_cast<double>(m) + fraction;
            const double u = t / half;
            double value = 0.0;
            if (std::fabs(u) < 1.0) {
                const double x = 2.0 * cutoff * t;
                // Exact zeros where the sinc has them (every other tap of a half-band).
                const double sinc = x == 0.0 ? 1.0 : x == std::round(x) ? 0.0 : std::sin(kPi * x) / (kPi * x);
                value = 2.0 * cutoff * sinc * bessel_i0(beta * std::sqrt(1.0 - u * u)) / i0_beta;
            }
            row[m] = value;
            sum += value;
        }
        float* out = table->coefficients.data() + table->start + r * taps;
        for (std::uint64_t m = 0; m < taps; ++m) {
            out[m] = static_cast<float>(row[m] / sum);
        }
        table->identity[r] = -1;
        const std::uint64_t nonzero = static_cast<std::uint64_t>(std::count_if(out, out + taps, [](float v) { return v != 0.0f; }));
        const float* one = std::find(out, out + taps, 1.0f);
        if (nonzero == 1 && one != out + taps) {
            table->identity[r] = static_cast<int>(one - out);
        }
    }
    return table;
}

// The tables designed last, most recent first, up to kCachedFloats
// coefficients in all (a table larger than that is not kept).
constexpr std::size_t kCachedFloats = std::size_t{4} << 20;  // 16 MiB

std::shared_ptr<const ResampleTable> shared_table(const TableKey& key) {
    static std::mutex mutex;
    static std::list<std::pair<TableKey, std::shared_ptr<const ResampleTable>>> cache;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (auto it = cache.begin(); it != cache.end(); ++it) {
            if (it->first == key) {
                cache.splice(cache.begin(), cache, it);
                return cache.front().second;
            }
        }
    }
    // Designed outside the lock: another thread's filter does not wait.
    std::shared_ptr<const ResampleTable> table = design_table(key);
    const std::lock_guard<std::mutex> lock(mutex);
    cache.emplace_front(key, table);
    std::size_t total = 0;
    for (auto it = cache.begin(); it != cache.end();) {
        total += it->second->coefficients.size();
        it = total > kCachedFloats ? cache.erase(it) : std::next(it);
    }
    return table;
}

}  // namespace

const ResampleQualityInfo& resample_quality_info(ResampleQuality quality) {
    const int index = static_cast<int>(quality);
    if (index < 0 || index > 2) {
        throw std::invalid_argument("unknown resampling quality");
    }
    return kQualities[index];
}

ResampleBand resample_band(std::int64_t source_rate, std::int64_t target_rate, ResampleQuality quality) {
    check_rate(source_rate, "the source rate");
    check_rate(target_rate, "the target rate");
    const ResampleQualityInfo& info = resample_quality_info(quality);
    // Frequencies in cycles per input frame.
    const double low = 0.5 * std::min(1.0, static_cast<double>(target_rate) /
                                               static_cast<double>(source_rate));
    return ResampleBand{info.passband * low, info.stopband * low, info.attenuation_db,
                        info.interpolated_phases};
}

ResampleFilter::ResampleFilter(std::int64_t source_rate, std::int64_t target_rate,
                               const ResampleBand& band) {
    check_rate(source_rate, "the source rate");
    check_rate(target_rate, "the target rate");
    const std::int64_t g = std::gcd(source_rate, target_rate);
    up_ = static_cast<std::uint64_t>(target_rate / g);
    down_ = static_cast<std::uint64_t>(source_rate / g);
    if (up_ > static_cast<std::uint64_t>(kMaxResampleRatio) * down_ ||
        down_ > static_cast<std::uint64_t>(kMaxResampleRatio) * up_) {
        throw std::invalid_argument("the rates " + std::to_string(source_rate) + " and " +
                                    std::to_string(target_rate) +
                                    " Hz are more than 256 times apart.");
    }
    const double stop = band.stop;
    // Kaiser's length for the attenuation over the narrowest transition
    // allowed, rounded up to whole vector blocks (and longer than one output
    // step in input frames, so that the frames a stream keeps always cover
    // the next output) ...
    const double spread = (band.attenuation_db - 7.95) / 2.285;  // transition (radians) x (taps - 1)
    const double estimate = spread / (2.0 * kPi * (stop - band.pass)) + 1.0;
    const double step = std::ceil(static_cast<double>(down_) / static_cast<double>(up_));
    const double wanted = std::max(estimate, step + 2.0);
    taps_ = static_cast<int>(std::ceil(wanted / kTapMultiple)) * kTapMultiple;
    // (Such a table is exact: up_ * taps_ is far below kMaxExactTable.)
    lanes_ = up_ <= kLaneRows && taps_ <= kLaneTaps;
    // ... and the transition that window length affords: the passband
    // reaches as far as it can (at least band.pass), or a half-band's
    // transition narrows around its centre.
    const double window =  // frames
        lanes_ && up_ < down_ ? 2.0 * std::ceil(0.5 * wanted) : static_cast<double>(taps_);
    const double afforded = spread / (2.0 * kPi * (window - 1.0));
    const double cutoff = band.centred ? 0.5 * (band.pass + stop) : stop - 0.5 * afforded;
    const double low = std::min(0.5, 0.5 * static_cast<double>(up_) / static_cast<double>(down_));

    const std::uint64_t taps = static_cast<std::uint64_t>(taps_);
    // An interpolated table needs fewer rows when the kernel is smoother
    // (decimating: a lower cutoff per input frame).
    const std::uint64_t fine = std::max<std::uint64_t>(
        16, static_cast<std::uint64_t>(std::ceil(static_cast<double>(band.interpolated_phases) * 2.0 * low)));
    interpolated_ = up_ > fine && up_ * taps > kMaxExactTable;
    phases_ = interpolated_ ? fine : up_;
    const TableKey key{up_, down_, taps_, phases_, interpolated_, window, cutoff, band.attenuation_db};
    table_ = shared_table(key);
}

}  // namespace ondra
