/*
 * Loads the simulation settings from KOVE_SIM at the first call after start or after a reload, and
 * maps device paths under the simulation directory. SimConfig loads under the settings mutex and
 * hands out one shared, unchangeable config. SimConfigReload only empties the slot, so callers
 * still holding the old pointer keep using it. SimNormalizePath resolves "." and ".." by text
 * alone, and SimMapPath relies on it to decide whether a path already lies inside the directory.
 */
#include "KoveSimConfig.h"

#include "KovePlatMutex.h"
#include "KoveSimDevice.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace
{
CPlatMutex& ConfigMutex()
{
    static CPlatMutex m(kPlatForkSettings);
    return m;
}

// A null config (KOVE_SIM unset) is a loaded result too; without bLoaded every call would read the
// environment again.
struct SConfigSlot
{
    bool bLoaded = false;
    std::shared_ptr<const SSimConfig> pConfig;
};

SConfigSlot& Slot()
{
    static SConfigSlot slot;
    return slot;
}

std::shared_ptr<const SSimConfig> LoadConfig()
{
    const char* env = getenv("KOVE_SIM");
    if (env == nullptr || *env == '\0')
        return nullptr;
    std::string dir = env;
    if (dir[0] != '/')
    {
        char cwd[PATH_MAX];
        dir = std::string(getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + dir;
    }
    dir = SimNormalizePath(dir);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();

    auto cfg = std::make_shared<SSimConfig>();
    cfg->sDir = dir;
    // A failure that leaves errno at 0 becomes EIO, because an iSetupError of 0 would mark the
    // device as usable.
    cfg->iSetupError = SimEnsureDevice(dir, &cfg->sSetupError) == 0 ? 0 : (errno ? errno : EIO);
    if (cfg->iSetupError != 0)
        cfg->sSetupError = "KOVE_SIM=" + std::string(env) + ": " + cfg->sSetupError;
    char real[PATH_MAX];
    // Paths are compared against both the given and the resolved spelling; when realpath fails,
    // both are the same.
    cfg->sRealDir = realpath(dir.c_str(), real) ? std::string(real) : dir;
    return cfg;
}

bool Inside(const std::string& path, const std::string& dir)
{
    // With dir "/sim", "/sim" and "/sim/dev" are inside but "/simx" is not; with dir "/", every
    // absolute path is inside.
    return !dir.empty() && path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/' || dir == "/");
}
} // namespace

std::shared_ptr<const SSimConfig> SimConfig()
{
    std::lock_guard<CPlatMutex> guard(ConfigMutex());
    SConfigSlot& slot = Slot();
    if (!slot.bLoaded)
    {
        slot.pConfig = LoadConfig();
        slot.bLoaded = true;
    }
    return slot.pConfig;
}

void SimConfigReload()
{
    std::lock_guard<CPlatMutex> guard(ConfigMutex());
    Slot().bLoaded = false;
    Slot().pConfig.reset();
}

std::string SimNormalizePath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size())
    {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(pos, slash - pos);
        // A ".." at the root is dropped, so "/../a" gives "/a".
        if (part == "..")
        {
            if (!parts.empty())
                parts.pop_back();
        }
        else if (!part.empty() && part != ".")
        {
            parts.push_back(part);
        }
        pos = slash + 1;
    }
    std::string out;
    for (const std::string& part : parts)
        out += "/" + part;
    if (out.empty())
        return "/";
    // "/a/b/" and "/a/b/.." keep a trailing slash ("/a/b/", "/a/").
    bool trailing =
        !path.empty() &&
        (path.back() == '/' || (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0) ||
         (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0));
    if (trailing)
        out += "/";
    return out;
}

std::string SimMapPath(const SSimConfig& cfg, const std::string& devicePath)
{
    if (devicePath.empty() || devicePath[0] != '/')
        return devicePath;
    std::string path = SimNormalizePath(devicePath);
    if (Inside(path, cfg.sDir) || Inside(path, cfg.sRealDir))
        return path;
    // With sDir "/sim", the path "/" becomes "/sim/" and not "/sim//".
    if (path == "/")
        return cfg.sDir + "/";
    return cfg.sDir + path;
}
