// A simulated device of a test, changed by kovesim's commands run in the test's own process.
#include "KoveSimState.h"
#include "KoveSimTool.h"
#include "KoveTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kovetest
{
namespace
{
// Runs "kovesim <args...>" here, as the program would run it: a power cycle spares the runs of
// kovesim, not those of this test program. Its status, with what it printed in out and its
// complaints in err.
int RunTool(const std::vector<std::string>& args, std::string* out, std::string* err)
{
    char* outText = nullptr;
    char* errText = nullptr;
    size_t outBytes = 0;
    size_t errBytes = 0;
    FILE* outStream = open_memstream(&outText, &outBytes);
    FILE* errStream = open_memstream(&errText, &errBytes);
    int status = -1;
    if (outStream != nullptr && errStream != nullptr)
        status = SimToolRun(args, outStream, errStream, BinPath("kovesim"));
    else
        err->assign("no memory for the output of kovesim");
    if (outStream != nullptr)
        std::fclose(outStream);
    if (errStream != nullptr)
        std::fclose(errStream);
    if (outText != nullptr)
        out->assign(outText, outBytes);
    if (errText != nullptr && status != -1)
        err->assign(errText, errBytes);
    std::free(outText);
    std::free(errText);
    return status;
}

} // namespace

CSimDevice::CSimDevice(const std::vector<std::string>& createArgs)
{
    std::vector<std::string> args{"create", Dir()};
    args.insert(args.end(), createArgs.begin(), createArgs.end());
    std::string out, err;
    if (RunTool(args, &out, &err) != 0)
        throw std::runtime_error("kovesim create failed: " + out + err);
}

CSimDevice::~CSimDevice()
{
    // The device's folder goes with m_tDir; so does this process's mapping of its state.
    CSimState::Forget(Dir());
}

std::string CSimDevice::Tool(const std::string& command, const std::vector<std::string>& args) const
{
    std::vector<std::string> argv{command, Dir()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out, err;
    if (RunTool(argv, &out, &err) != 0)
        throw std::runtime_error("kovesim " + command + " failed: " + out + err);
    return out;
}
} // namespace kovetest
