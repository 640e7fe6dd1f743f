// qtx: the service technician's tool.
#include "QTXTools.h"

#include "KovePlatform.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // A device that cannot be used (a simulated device's folder that is refused) ends the
    // program here, before it writes anything.
    char why[1024];
    if (PlatCheckDevice(why, sizeof why) != 0)
    {
        std::fprintf(stderr, "qtx: %s\n", why);
        return QTX_EXIT_NO_DEVICE;
    }
    return RunTools(argc, argv);
}
