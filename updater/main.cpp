// The updater: installs the update archive named on its command line.
#include "QTXUpdate.h"

#include "KovePlatform.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // A device that cannot be used (a simulated device's folder that is refused) ends the
    // program here, before it writes anything.
    char why[1024];
    if (PlatCheckDevice(why, sizeof why) != 0)
    {
        std::fprintf(stderr, "update: %s\n", why);
        return 1;
    }
    return UpdateMain(argc, argv);
}
