// The memory ceiling of effect state: cgroup limits read from a made-up
// hierarchy (v2 and v1, the smallest up the tree, "max" and junk as none) and
// the process's own address-space limit.
#include "effects/state.hpp"
#include "tests/native/check.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>

namespace {

void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

void folders(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            mkdir(path.substr(0, i).c_str(), 0700);
        }
    }
}

}  // namespace

int main() {
    using namespace ondra::memory_limits;
    char tmpl[] = "/tmp/ondra-memory-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    folders(root + "/a/b/c");
    folders(root + "/memory/x/y");
    write(root + "/memory.max", "max\n");
    write(root + "/a/memory.max", "3000000000\n");
    write(root + "/a/b/memory.max", "max\n");
    write(root + "/a/b/c/memory.max", "5000000000\n");
    write(root + "/memory/memory.limit_in_bytes", "9223372036854771712\n");
    write(root + "/memory/x/memory.limit_in_bytes", "2000000000\n");
    write(root + "/memory/x/y/memory.limit_in_bytes", "junk\n");

    const auto limit_of = [&](const std::string& self) {
        write(root + "/self", self);
        return cgroup_limit(root + "/self", root);
    };
    // v2: a parent's smaller limit binds; "max" is none.
    CHECK(limit_of("0::/a/b/c\n") == 3000000000u);
    CHECK(limit_of("0::/a/b\n") == 3000000000u);
    CHECK(limit_of("0::/\n") == kNone);
    // A group the mount does not show (a container's view): the root's file.
    CHECK(limit_of("0::/elsewhere/z\n") == kNone);
    // v1: the memory controller's line, junk read as none, the parent binding.
    CHECK(limit_of("4:memory:/x/y\n3:cpu:/a\n0::/\n") == 2000000000u);
    CHECK(limit_of("4:cpuacct,memory:/x\n") == 2000000000u);
    CHECK(limit_of("4:memory:/\n") == 9223372036854771712u);
    // Both: the smallest.
    CHECK(limit_of("4:memory:/x\n0::/a/b/c\n") == 2000000000u);
    // Nothing readable: no limit.
    CHECK(cgroup_limit(root + "/missing", root) == kNone);
    CHECK(limit_of("garbage\n\n:\n") == kNone);
    std::system(("rm -rf " + root).c_str());

    // An address-space limit set while running counts at once.
    const std::size_t before = ondra::usable_memory_bytes();
    struct rlimit limit {};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = 1u << 30;
    CHECK(setrlimit(RLIMIT_AS, &limit) == 0);
    CHECK(ondra::usable_memory_bytes() == std::min<std::size_t>(before, 1u << 30));
    bool refused = false;
    try {
        ondra::checked_state_bytes(std::size_t(3) << 29, 1);  // 1.5 GiB
    } catch (const std::bad_alloc&) {
        refused = true;
    }
    CHECK(refused);
    return native_check::failures() == 0 ? 0 : 1;
}
