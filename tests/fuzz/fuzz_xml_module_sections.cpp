// Fuzz target: the scanner that finds the module sections of a stored configuration in its text
// (the LockedBy element of ModuleInfo, the Errors section) for the text rewrite of a
// Configuration answer.
//
// Input: the text of a configuration file. The edits lie within the text, do not overlap, come
// from its end to its beginning, and each takes the place of what it names: an Errors element
// goes, a LockedBy element is replaced, or the new one goes before the end tag of ModuleInfo.
#include "FuzzSupport.h"
#include "QTXModuleSections.h"

#include <string>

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
                     ? text.compare(e.begin, 12, "</ModuleInfo") != 0
                     : replaced.compare(0, 9, "<LockedBy") != 0 || replaced.back() != '>')
            Fail("a LockedBy element in the wrong place");
    }
    const std::string rewritten = ApplyTextEdits(text, edits);
    if (FindModuleSectionEdits(text, lockedBy).size() != edits.size())
        Fail("a scan that is not repeatable");
    (void)rewritten;
    return 0;
}
