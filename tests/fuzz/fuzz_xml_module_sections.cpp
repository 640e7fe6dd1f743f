// Fuzz target: the finder of the module sections of a stored configuration in its text (the
// LockedBy element of ModuleInfo, the Errors section) for the text rewrite of a Configuration
// answer, and of the place of the warning in a Lock answer.
//
// Input: the text of a configuration file. The edits lie within the text, do not overlap, come
// from its end to its beginning, and each takes the place of what it names: an Errors element
// goes, a LockedBy element is replaced, or the new one goes before the end tag of ModuleInfo
// (which the reader matches to its start tag without regard to case).
// The reader agrees: the rewritten text reads cleanly, with the same elements down to the
// root's children but for the Errors section dropped; the places it gives lie on markup.
#include "FuzzSupport.h"
#include "QTXModuleSections.h"
#include "xmlParser.h"

#include <string>
#include <strings.h>
#include <vector>

using kovefuzz::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string lockedBy = "<LockedBy>PC</LockedBy>";
    const std::vector<SQTXTextEdit> edits = FindModuleSectionEdits(text, lockedBy);
    if (edits.size() > 2)
        Fail("more than two edits");
    for (size_t i = 0; i < edits.size(); ++i)
    {
        const SQTXTextEdit& e = edits[i];
        if (e.begin > e.end || e.end > text.size())
            Fail("an edit outside the text");
        if (i > 0 && e.end > edits[i - 1].begin)
            Fail("edits that overlap or are out of order");
        const std::string replaced = text.substr(e.begin, e.end - e.begin);
        if (e.with.empty())
        {
            if (replaced.compare(0, 7, "<Errors") != 0 || replaced.back() != '>')
                Fail("a removal that is not an Errors element");
        }
        else if (e.with != lockedBy)
            Fail("a replacement other than the LockedBy element");
        else if (replaced.empty()
                     ? strncasecmp(text.c_str() + e.begin, "</ModuleInfo", 12) != 0
                     : replaced.compare(0, 9, "<LockedBy") != 0 || replaced.back() != '>')
            Fail("a LockedBy element in the wrong place");
    }
    const std::string rewritten = ApplyTextEdits(text, edits);
    if (FindModuleSectionEdits(text, lockedBy).size() != edits.size())
        Fail("a scan that is not repeatable");

    std::vector<XMLElementPlace> before;
    const bool read = XMLFindElementPlaces(text.data(), text.size(), 2, before);
    for (const XMLElementPlace& p : before)
        if (text[p.begin] != '<' || text[p.startEnd - 1] != '>' || text[p.end - 1] != '>' ||
            p.end < p.startEnd || (p.end != p.startEnd && text[p.endBegin] != '<'))
            Fail("a place that is not on markup");
    const size_t warning = FindErrorsOrRootEnd(text);
    if (warning != std::string::npos && (!read || text[warning] != '<'))
        Fail("a place for the warning that is not on markup");
    if (edits.empty())
        return 0;
    if (!read)
        Fail("edits of a text the reader does not read");
    std::vector<XMLElementPlace> after;
    if (!XMLFindElementPlaces(rewritten.data(), rewritten.size(), 2, after))
        Fail("a rewritten text the reader does not read");
    // The elements down to the root's children, in order, but for the Errors section dropped.
    std::vector<std::string> kept;
    for (const XMLElementPlace& p : before)
    {
        bool dropped = false;
        for (const SQTXTextEdit& e : edits)
            dropped = dropped || (e.with.empty() && e.begin == p.begin);
        if (!dropped)
            kept.push_back(std::to_string(p.depth) + p.name);
    }
    std::vector<std::string> found;
    for (const XMLElementPlace& p : after)
        found.push_back(std::to_string(p.depth) + p.name);
    if (found != kept)
        Fail("a rewrite that changes other elements than the Errors section");
    return 0;
}
