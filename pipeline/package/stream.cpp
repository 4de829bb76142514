#include "pipeline/package/stream.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "effects/simd.hpp"
#include "pipeline/package/registry.hpp"
#include "pipeline/params.hpp"

namespace py = pybind11;

namespace ondra {

namespace {

void check_rate_and_channels(int sample_rate, int channels) {
    if (sample_rate < 1) {
        throw std::runtime_error("sample_rate must be positive.");
    }
    if (channels < 1) {
        throw std::runtime_error("Audio buffers must have at least one channel.");
    }
}

// A plain dictionary copy of a spec (any mapping dict() takes).
py::dict plain_copy(const py::handle spec) {
    const py::object dict_type = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject*>(&PyDict_Type));
    return dict_type(spec);
}

// Plain dictionary copies of the specs, for rebuilding the same chain later.
py::list snapshot(const py::list& specs) {
    py::list copies;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        copies.append(plain_copy(specs[i]));
    }
    return copies;
}

// The IndexError for an index (as Python shows it) outside a chain of `size` effects.
py::index_error no_effect(const std::string& index, std::size_t size) {
    return py::index_error("no effect #" + index + ": this Stream has " + std::to_string(size) +
                           " effect(s).");
}

// "a" or "an" before a type name.
const char* article(const std::string& name) {
    return !name.empty() && std::strchr("aeiou", name[0]) != nullptr ? "an" : "a";
}

// Raises ValueError for a set() that names another type than the effect's.
// Type names are shown whole: bytes that are not UTF-8 as backslash escapes.
[[noreturn]] void throw_other_type(std::size_t index, const std::string& type,
                                   const std::string& requested) {
    const std::string message = "effect #" + std::to_string(index) + " is " + article(type) + " " +
                                type + "; set() cannot make it " + article(requested) + " " +
                                requested + ".";
    py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
        message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
    if (!text) {
        throw py::error_already_set();
    }
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
}

}  // namespace

// Marks the stream busy for one call; a second thread entering meanwhile is
// refused instead of sharing the effect state.
class Stream::Use {
public:
    explicit Use(Stream& stream) : stream_(stream) {
        bool expected = false;
        if (!stream_.busy_.compare_exchange_strong(expected, true)) {
            throw std::runtime_error(
                "This Stream is in use by another thread; a Stream processes one call at a time.");
        }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { stream_.busy_.store(false); }

private:
    Stream& stream_;
};

Stream::Stream(const py::list& specs, int sample_rate, int channels, std::size_t block_size,
               unsigned workers)
    : sample_rate_(sample_rate),
      channels_(channels),
      block_size_(effective_block_size(block_size)),
      workers_(effective_workers(workers)),
      thread_count_(1) {
    check_rate_and_channels(sample_rate, channels);
    const unsigned groups = (static_cast<unsigned>(channels) + kLanes - 1) / kLanes;
    thread_count_ = std::min(workers_, groups);
    chain_ = build_chain(specs, sample_rate, channels, package_effect_types());
    // A stream is built to process: its state is allocated now, so that a
    // system out of memory is reported here rather than by the first chunk.
    chain_.allocate_state();
    specs_ = snapshot(specs);
}

void Stream::run(float* data, std::size_t frames) {
    if (broken_) {
        throw std::runtime_error(
            "An earlier call on this Stream failed midway; call reset() before processing more audio.");
    }
    try {
        py::gil_scoped_release release;
        chain_.process(data, frames, channels_, block_size_, thread_count_);
    } catch (...) {
        broken_ = true;
        throw;
    }
    frames_ += frames;
}

py::object Stream::process(const InputArray& chunk, const py::object& out) {
    Use use(*this);
    if (chunk.ndim() != 2) {
        throw std::runtime_error("Audio buffers must have exactly 2 dimensions: (frames, channels).");
    }
    if (chunk.shape(1) != channels_) {
        throw py::value_error("This Stream was built for " + std::to_string(channels_) +
                              " channel(s); the chunk has " + std::to_string(chunk.shape(1)) + ".");
    }
    const std::size_t frames = static_cast<std::size_t>(chunk.shape(0));
    py::array target;
    if (out.is_none()) {
        target = py::array_t<float>({static_cast<py::ssize_t>(frames),
                                     static_cast<py::ssize_t>(channels_)});
    } else {
        if (!py::isinstance<py::array>(out)) {
            throw py::type_error("out must be a NumPy float32 array.");
        }
        target = py::reinterpret_borrow<py::array>(out);
        if (!target.dtype().is(py::dtype::of<float>())) {
            throw py::type_error("out must be a float32 array, not " +
                                 py::str(target.dtype()).cast<std::string>() + ".");
        }
        if (target.ndim() != 2 || target.shape(0) != chunk.shape(0) ||
            target.shape(1) != chunk.shape(1)) {
            throw py::value_error("out must have the chunk's shape (" + std::to_string(frames) +
                                  ", " + std::to_string(channels_) + ").");
        }
        if (!(target.flags() & py::array::c_style) || !target.writeable()) {
            throw py::value_error("out must be a writable C-contiguous array.");
        }
    }
    float* const data = static_cast<float*>(target.mutable_data());
    const std::size_t bytes = frames * static_cast<std::size_t>(channels_) * sizeof(float);
    if (bytes != 0) {
        // The chunk may be `out` itself.
        std::memmove(data, chunk.data(), bytes);
    }
    run(data, frames);
    return std::move(target);
}

py::array_t<float> Stream::tail(std::size_t frames) {
    Use use(*this);
    if (frames > static_cast<std::size_t>(PTRDIFF_MAX)) {
        throw py::value_error("tail: too many frames.");
    }
    py::array_t<float> silence({static_cast<py::ssize_t>(frames),
                                static_cast<py::ssize_t>(channels_)});
    float* const data = silence.mutable_data();
    const std::size_t bytes = frames * static_cast<std::size_t>(channels_) * sizeof(float);
    if (bytes != 0) {
        std::memset(data, 0, bytes);
    }
    run(data, frames);
    return silence;
}

void Stream::reset() {
    Use use(*this);
    // The new chain is built before the old one goes, so a failure leaves the
    // stream as it was.
    EffectChain fresh = build_chain(specs_, sample_rate_, channels_, package_effect_types());
    fresh.allocate_state();
    chain_ = std::move(fresh);
    frames_ = 0;
    broken_ = false;
}

std::size_t Stream::effect_index(const py::handle& index) const {
    const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(index.ptr()));
    if (!number) {
        throw py::error_already_set();
    }
    const Py_ssize_t i = PyLong_AsSsize_t(number.ptr());
    if (i == -1 && PyErr_Occurred()) {
        PyErr_Clear();  // beyond any index: reported below like other absent effects
    } else if (i >= 0 && static_cast<std::size_t>(i) < size()) {
        return static_cast<std::size_t>(i);
    }
    throw no_effect(py::str(number).cast<std::string>(), size());
}

py::dict Stream::spec(std::size_t index) const {
    if (index >= size()) {
        throw no_effect(std::to_string(index), size());
    }
    return plain_copy(specs_[index]);
}

void Stream::set(std::size_t index, const py::dict& spec) {
    Use use(*this);
    // The type the effect was built as (raises IndexError outside the chain).
    const std::string type = spec_value(this->spec(index), "type").cast<std::string>();
    // One plain copy is read, built from and kept.
    const py::dict values = plain_copy(spec);
    if (const py::object requested = spec_value(values, "type")) {
        const std::string wanted = requested.cast<std::string>();
        if (wanted != type) {
            throw_other_type(index, type, wanted);
        }
    }

    // Built under a plan that already counts the chain's state: the old
    // effect's state lives on until the new one has taken it over, so both
    // must fit at once (std::bad_alloc, MemoryError, otherwise).
    StatePlan plan;
    const std::size_t in_use = chain_.state_bytes();
    plan.charge(in_use);
    std::unique_ptr<Effect> fresh =
        build_effect(values, sample_rate_, channels_, package_effect_types());
    const std::size_t fresh_bytes = plan.reserved_bytes() - in_use;
    const std::vector<PendingState*> buffers = plan.take();
    Effect& old = chain_[index];
    if (fresh->latency() != old.latency()) {
        throw py::value_error("effect #" + std::to_string(index) +
                              ": these values change its look-ahead from " +
                              std::to_string(old.latency()) + " to " +
                              std::to_string(fresh->latency()) +
                              " frames, which a running Stream cannot follow; build a new Stream.");
    }
    bool taken = false;
    {
        py::gil_scoped_release release;
        chain_.allocate_state();
        for (PendingState* buffer : buffers) {
            buffer->allocate();
        }
        taken = fresh->take_state(old);
    }
    if (!taken) {
        throw std::runtime_error("effect #" + std::to_string(index) + " (" + type +
                                 ") cannot carry its running state over to new values; "
                                 "build a new Stream to change them.");
    }
    specs_[index] = values;
    chain_.replace(index, std::move(fresh), fresh_bytes);
}

}  // namespace ondra
