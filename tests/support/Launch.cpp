// How the tests start a program of the build: directly, or through the emulator of a cross
// build. Kept apart from the rest of the support: the runner of a cross build's tests, which
// runs on the build machine itself, is built from it too.
#include "KoveTestSupport.h"

#include <cstdlib>
#include <sstream>

namespace kovetest
{
namespace
{
// The emulator's command line: KOVE_TEST_EMULATOR from the environment where it is set (empty
// to run the programs directly, as on the device), else the one the build was configured with.
const char* Emulator()
{
    if (const char* emulator = getenv("KOVE_TEST_EMULATOR"))
        return emulator;
#ifdef KOVE_TEST_EMULATOR
    return KOVE_TEST_EMULATOR;
#else
    return nullptr;
#endif
}
} // namespace

std::vector<std::string> LaunchArgv(const std::vector<std::string>& argv)
{
    const std::string binDir = std::string(KOVE_BIN_DIR) + "/";
    // The runner in a network namespace is a program of the build machine in every build.
    if (!RunsUnderEmulator() || argv.empty() || argv[0].compare(0, binDir.size(), binDir) != 0 ||
        argv[0] == binDir + "kove_netns_run")
        return argv;
    std::vector<std::string> words;
    std::istringstream in(Emulator());
    for (std::string word; in >> word;)
        words.push_back(word);
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

bool RunsUnderEmulator()
{
    const char* emulator = Emulator();
    return emulator != nullptr && *emulator != '\0';
}
} // namespace kovetest
