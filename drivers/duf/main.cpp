// dufdriver: the signal-routing driver on TCP port 62001.
#include "QTXDuf.h"

#include "KovePlatform.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // A device that cannot be used (a simulated device's folder that is refused) ends the
    // program here, before it writes anything.
    char why[1024];
    if (PlatCheckDevice(why, sizeof why) != 0)
    {
        std::fprintf(stderr, "dufdriver: %s\n", why);
        return 1;
    }
    // The routing driver's log tells every request and path; it keeps more of it.
    g_iQTXMaxLogFileLength = 1048576;
    CDuf duf;
    return duf.RunQTXDriver(argc, argv, DUF_PORT);
}
