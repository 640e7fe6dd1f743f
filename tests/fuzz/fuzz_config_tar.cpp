// Fuzz target: the configuration archive as the hub takes it from flash. The bytes are read both
// as the compressed archive (uncompressed within its bound, then checked) and as the tar itself.
// Whatever the bytes, the check answers without reading past them; an accepted archive holds
// only plain names, and once prepared it still passes the check and keeps no set-ID bit. The
// restore's reading, which leaves out what it cannot take, takes all of an archive the check
// accepts, names something it left out of any other, and what it takes passes the check. The
// restore's uncompressing takes a stream that is not whole with its faults named, and a whole
// one as the strict uncompressing does.
#include "FuzzSupport.h"
#include "QTXConfigArchive.h"

#include <string>
#include <vector>

namespace
{
void CheckPrepared(const std::string& tar, const std::vector<std::string>& names)
{
    std::string why;
    for (const std::string& name : names)
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            kovefuzz::Fail("an accepted member leaves the directory");
    if (!CheckConfigurationTar(reinterpret_cast<const unsigned char*>(tar.data()), tar.size(), why))
        kovefuzz::Fail("a prepared archive no longer passes the check");
    // Preparing again changes nothing: no mode is left with bits to clear.
    std::string again = tar;
    std::vector<std::string> namesAgain;
    if (!PrepareConfigurationTar(again, namesAgain, why) || again != tar || namesAgain != names)
        kovefuzz::Fail("a prepared archive still had bits to clear");
}

void CheckTar(const std::string& original)
{
    std::string tar = original;
    std::string why;
    const bool ok =
        CheckConfigurationTar(reinterpret_cast<const unsigned char*>(tar.data()), tar.size(), why);
    if (!ok && why.empty())
        kovefuzz::Fail("a refused archive without a reason");
    std::vector<std::string> names;
    if (PrepareConfigurationTar(tar, names, why) != ok)
        kovefuzz::Fail("the check and the preparation disagree");
    if (ok)
        CheckPrepared(tar, names);

    std::string taken = original;
    std::vector<std::string> takenNames;
    std::vector<std::string> skipped;
    if (!PrepareConfigurationTar(taken, takenNames, why, &skipped))
        kovefuzz::Fail("the restore's reading refused an archive");
    if (ok ? !skipped.empty() || taken != tar || takenNames != names : skipped.empty())
        kovefuzz::Fail("the restore's reading and the check disagree");
    for (const std::string& line : skipped)
        if (line.empty())
            kovefuzz::Fail("a member left out without a reason");
    CheckPrepared(taken, takenNames);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CheckTar(std::string(reinterpret_cast<const char*>(data), size));

    std::string tar = "stale";
    std::string why;
    const bool ok = InflateConfigurationArchive(data, size, tar, why);
    if (ok)
    {
        if (tar.size() > QTX_CONFIG_ARCHIVE_MAX_UNPACKED)
            kovefuzz::Fail("uncompressed beyond the bound");
        CheckTar(tar);
    }
    else if (why.empty() || !tar.empty())
        kovefuzz::Fail("a refused archive without a reason, or with data");

    // The restore's reading keeps what came out of a stream that is not whole (cut short, a
    // trailer that does not match, other bytes behind), and names each fault.
    std::string start = "stale";
    std::vector<std::string> damage;
    const bool begun = InflateConfigurationArchive(data, size, start, why, &damage);
    if (begun != (ok || !damage.empty()) || (ok && (!damage.empty() || start != tar)))
        kovefuzz::Fail("a whole stream read otherwise by the restore");
    if (!begun && !start.empty())
        kovefuzz::Fail("a refused stream with data");
    for (const std::string& line : damage)
        if (line.empty())
            kovefuzz::Fail("a fault of the stream without a reason");
    if (begun && !damage.empty())
    {
        if (start.size() > QTX_CONFIG_ARCHIVE_MAX_UNPACKED)
            kovefuzz::Fail("a stream that is not whole uncompressed beyond the bound");
        CheckTar(start);
    }
    return 0;
}
