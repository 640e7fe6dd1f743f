// kovesim: creates and inspects simulated device directories.
#include "KoveSimTool.h"

int main(int argc, char** argv)
{
    return SimToolRun(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr);
}
