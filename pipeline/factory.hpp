#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "effects/effect.hpp"
#include "pipeline/params.hpp"

namespace ondra {

// What kind of value a key takes: a real number (read as float), a whole
// number (read as int; floats are refused), or audio (a file or an array with
// its sample rate, for keys such as an impulse response).
enum class ParamKind { number, integer, audio };

// What a key measures: its unit and the documented range outside which the
// package refuses a value before it reaches the factory (a frequency beyond
// 10 MHz, a delay beyond an hour, a level beyond 1000 dB are typing errors,
// never settings). The core itself still reads whatever it is given.
struct Quantity {
    const char* unit;  // "dB", "ms", "Hz" or "" for plain factors
    double refuse_below;
    double refuse_above;
};

constexpr Quantity kDecibels{"dB", -1000.0, 1000.0};
constexpr Quantity kHertz{"Hz", -1.0e7, 1.0e7};
constexpr Quantity kMilliseconds{"ms", -3.6e6, 3.6e6};  // one hour
constexpr Quantity kAmount{"", -1000.0, 1000.0};       // mixes, depths, widths, q, drive
constexpr Quantity kRatio{"", -1.0e30, 1.0e30};         // 1e30 stands for an infinite ratio
constexpr Quantity kStages{"", -4096.0, 4096.0};        // sections or stages in series
constexpr Quantity kSeconds{"s", -3600.0, 3600.0};      // decay times
constexpr Quantity kFrames{"", -1048576.0, 1048576.0};  // block and partition lengths

// One key of an effect type's parameter table: what the factory reads and
// what the catalogue (ondra._native.effect_catalog(), ondra/catalog.py, the
// command line and the docs) shows. The clamp is given as numbers, from which
// the package writes its words and its checks; a bound that is absent does
// not exist.
struct ParamInfo {
    const char* key = "";
    ParamKind kind = ParamKind::number;
    float default_value = 0.0f;
    Quantity quantity = kAmount;
    std::optional<double> low;            // clamp floor, in the key's unit
    std::optional<double> high;           // clamp ceiling, in the key's unit
    std::optional<double> high_per_rate;  // ceiling as a fraction of the sample rate (Hz keys)
    std::optional<double> low_samples;    // floor in samples (ms keys), on top of `low`
    bool absolute = false;                // the absolute value is taken before the clamp
    bool rounds = false;                  // rounded to whole samples (ms keys)
    const char* note = "";                // what the numbers cannot say
    float example = 0.0f;                 // a value that audibly differs from the default
    bool acts = true;                     // false: read, but without effect on this type
    bool sizes_memory = false;            // the value sizes a buffer (delay lines)
    int listed = -1;                      // order among the acting keys in listings (-1: table order)
    // Another key this one needs set before it can act (a shelf's slope needs
    // a gain), with the value the catalogue's own check sets it to.
    const char* probe_key = nullptr;
    float probe_value = 0.0f;
};

// An effect type: its name, where the catalogue files it, a one-line summary,
// its keys in the order the factory reads them (so the first unusable value
// in that order is the error reported) and the builder.
struct EffectType {
    const char* name;
    const char* family;
    const char* summary;
    std::vector<ParamInfo> params;
    // Reads the keys of a decoded spec and builds the effect for a sample
    // rate (Hz, >= 1) and channel count (>= 1).
    std::function<std::unique_ptr<Effect>(const pybind11::dict& spec, int sample_rate,
                                          int channels)>
        build;
};

// One row of a type's table: the key's facts and the field of the type's
// parameter struct P that receives its value. Setters chain:
//   Key<P>("delay_ms", &P::delay_ms, 150.0f, kMilliseconds).at_least(0.001).example(20.0f)
template <class P>
class Key {
public:
    Key(const char* key, float P::*field, float default_value, Quantity quantity)
        : real_(field) {
        info_.key = key;
        info_.default_value = default_value;
        info_.example = default_value;
        info_.quantity = quantity;
    }
    Key(const char* key, int P::*field, int default_value, Quantity quantity) : whole_(field) {
        info_.key = key;
        info_.kind = ParamKind::integer;
        info_.default_value = static_cast<float>(default_value);
        info_.example = info_.default_value;
        info_.quantity = quantity;
    }
    // An audio-valued key: an array of samples (see audio_param); it has no
    // default and no clamp.
    Key(const char* key, AudioValue P::*field) : audio_(field) {
        info_.key = key;
        info_.kind = ParamKind::audio;
    }
    // The clamp, in the key's unit.
    Key& at_least(double low) { return info_.low = low, *this; }
    Key& at_most(double high) { return info_.high = high, *this; }
    Key& within(double low, double high) { return at_least(low).at_most(high); }
    // A ceiling of `fraction` x the sample rate (Hz keys).
    Key& below_rate(double fraction) { return info_.high_per_rate = fraction, *this; }
    // A floor of `samples` samples (ms keys).
    Key& at_least_samples(double samples) { return info_.low_samples = samples, *this; }
    Key& absolute() { return info_.absolute = true, *this; }
    Key& rounds_to_samples() { return info_.rounds = true, *this; }
    Key& note(const char* text) { return info_.note = text, *this; }
    Key& example(float v) { return info_.example = v, *this; }
    Key& acts(bool on) { return info_.acts = on, *this; }
    Key& sizes_memory() { return info_.sizes_memory = true, *this; }
    Key& listed(int position) { return info_.listed = position, *this; }
    Key& probe(const char* key, float value) {
        info_.probe_key = key;
        info_.probe_value = value;
        return *this;
    }

    const ParamInfo& info() const { return info_; }
    // Reads this key of `spec` into `params` (the default when absent).
    void read(const pybind11::dict& spec, P& params) const {
        if (audio_ != nullptr) {
            params.*audio_ = audio_param(spec, info_.key);
        } else if (whole_ != nullptr) {
            params.*whole_ = int_param(spec, info_.key, static_cast<int>(info_.default_value));
        } else {
            params.*real_ = float_param(spec, info_.key, info_.default_value);
        }
    }

private:
    ParamInfo info_;
    float P::*real_ = nullptr;
    int P::*whole_ = nullptr;
    AudioValue P::*audio_ = nullptr;
};

// The effect type whose keys fill a P in table order and whose effect is
// make(params, sample_rate, channels). Keys not given a listing position are
// listed in table order.
template <class P, class Make>
EffectType effect_type(const char* name, const char* family, const char* summary,
                       std::vector<Key<P>> keys, Make make) {
    EffectType type{name, family, summary, {}, nullptr};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        type.params.push_back(keys[i].info());
        if (type.params.back().listed < 0) {
            type.params.back().listed = static_cast<int>(i);
        }
    }
    type.build = [keys = std::move(keys), make](const pybind11::dict& spec, int sample_rate,
                                                int channels) -> std::unique_ptr<Effect> {
        P params{};
        for (const Key<P>& key : keys) {
            key.read(spec, params);
        }
        return make(params, sample_rate, channels);
    };
    return type;
}

// make for the common case: the effect's constructor (params, sample_rate, channels).
template <class E, class P>
std::unique_ptr<Effect> construct(const P& params, int sample_rate, int channels) {
    return std::make_unique<E>(params, sample_rate, channels);
}

// The core's families, each listing its own types (one registration line per
// type, in its pipeline/types_<family>.cpp); the catalogue takes them in this
// order.
std::vector<EffectType> basic_types();
std::vector<EffectType> filter_types();
std::vector<EffectType> dynamics_types();
std::vector<EffectType> modulation_types();

// Every type this build knows, in catalogue order.
const std::vector<EffectType>& effect_types();

// The effect for `type` (matched as exact bytes) among `types`, or nullptr for
// a name that none of them has.
std::unique_ptr<Effect> make_effect(const std::string& type, const pybind11::dict& spec,
                                    int sample_rate, int channels,
                                    const std::vector<EffectType>& types = effect_types());

}  // namespace ondra
