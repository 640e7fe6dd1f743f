// fodriver: the fiber-optic driver on TCP port 62002.
#include "QTXFiberOptic.h"

#include "KovePlatform.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // A device that cannot be used (a simulated device's folder that is refused) ends the
    // program here, before it writes anything.
    char why[1024];
    if (PlatCheckDevice(why, sizeof why) != 0)
    {
        std::fprintf(stderr, "fodriver: %s\n", why);
        return 1;
    }
    int status = 0;
    {
        CFiberOptic driver;
        status = driver.RunFiberOpticDriver(argc, argv);
    }
    return status;
}
