// pndriver: the PROFINET sniffer driver, slot 1 (TCP 62101).
#include "QTXPN.h"

#include "KovePlatform.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // A device that cannot be used (a simulated device's folder that is refused) ends the
    // program here, before it writes anything.
    char why[1024];
    if (PlatCheckDevice(why, sizeof why) != 0)
    {
        std::fprintf(stderr, "pndriver: %s\n", why);
        return 1;
    }
    int status = 0;
    {
        CPN pn;
        status = pn.RunPnDriver(argc, argv);
    }
    return status;
}
