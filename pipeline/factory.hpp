#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "effects/effect.hpp"
#include "pipeline/params.hpp"

namespace ondra {

// One key of an effect type's parameter table: what the factory reads and
// what the catalogue (ondra._native.effect_catalog(), ondra/catalog.py, the
// command line and the docs) shows.
struct ParamInfo {
    const char* key = "";
    float default_value = 0.0f;
    const char* unit = "";       // "dB", "ms", "Hz" or "" for plain factors
    const char* clamp = "none";  // how the core limits the value, in words
    float example = 0.0f;        // a value that audibly differs from the default
    bool integer = false;        // read as an int (floats are refused)
    bool acts = true;            // false: read, but without effect on this type
    bool sizes_memory = false;   // the value sizes a buffer (delay lines)
    int listed = -1;             // order among the acting keys in listings (-1: table order)
    // Another key this one needs set before it can act (a shelf's slope needs
    // a gain), with the value the catalogue's own check sets it to.
    const char* probe_key = nullptr;
    float probe_value = 0.0f;
    // "number", or "audio" for an array of samples (an impulse response),
    // which has no default (default_value and example are unused).
    const char* kind = "number";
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
//   Key<P>("delay_ms", &P::delay_ms, 150.0f).unit("ms").clamp("...").example(20.0f)
template <class P>
class Key {
public:
    Key(const char* key, float P::*field, float default_value) : real_(field) {
        info_.key = key;
        info_.default_value = default_value;
        info_.example = default_value;
    }
    Key(const char* key, int P::*field, int default_value) : whole_(field) {
        info_.key = key;
        info_.default_value = static_cast<float>(default_value);
        info_.example = info_.default_value;
        info_.integer = true;
    }
    // An audio-valued key: an array of samples (see audio_param).
    Key(const char* key, AudioValue P::*field) : audio_(field) {
        info_.key = key;
        info_.kind = "audio";
    }
    Key& unit(const char* u) { return info_.unit = u, *this; }
    Key& clamp(const char* words) { return info_.clamp = words, *this; }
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

// Every effect type, in catalogue order, one line each: the function in
// pipeline/types_<family>.cpp that returns the type's table.
#define ONDRA_EFFECT_TYPES(X)                                                                    \
    X(gain_type)                                                                                 \
    X(clip_type)                                                                                 \
    X(distortion_type)                                                                           \
    X(tremolo_type)                                                                              \
    X(delay_type)                                                                                \
    X(ping_pong_delay_type)                                                                      \
    X(chorus_type)                                                                               \
    X(flanger_type)                                                                              \
    X(vibrato_type)                                                                              \
    X(auto_pan_type)                                                                             \
    X(phaser_type)                                                                               \
    X(dynamic_eq_type)                                                                           \
    X(rotary_speaker_type)                                                                       \
    X(lowpass_type)                                                                              \
    X(highpass_type)                                                                             \
    X(bandpass_type)                                                                             \
    X(notch_type)                                                                                \
    X(peak_eq_type)                                                                              \
    X(low_shelf_type)                                                                            \
    X(high_shelf_type)                                                                           \
    X(compressor_type)                                                                           \
    X(upward_compression_type)                                                                   \
    X(limiter_type)                                                                              \
    X(expander_type)                                                                             \
    X(noise_gate_type)                                                                           \
    X(deesser_type)                                                                              \
    X(transient_shaper_type)                                                                     \
    X(pan_type)                                                                                  \
    X(stereo_width_type)

#define ONDRA_DECLARE_EFFECT_TYPE(fn) EffectType fn();
ONDRA_EFFECT_TYPES(ONDRA_DECLARE_EFFECT_TYPE)
#undef ONDRA_DECLARE_EFFECT_TYPE

// Every type this build knows, in catalogue order.
const std::vector<EffectType>& effect_types();

// The effect for `type` (matched as exact bytes) among `types`, or nullptr for
// a name that none of them has.
std::unique_ptr<Effect> make_effect(const std::string& type, const pybind11::dict& spec,
                                    int sample_rate, int channels,
                                    const std::vector<EffectType>& types = effect_types());

}  // namespace ondra
