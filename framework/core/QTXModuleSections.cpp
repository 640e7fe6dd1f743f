// The module sections of a configuration document, found where the reader finds its elements.
#include "QTXModuleSections.h"

#include <algorithm>

#include "xmlParser.h"

namespace
{
constexpr size_t kNone = std::string::npos;

// The places of the elements down to the grandchildren of the root's children; false when the
// reader does not read the text cleanly.
bool Places(const std::string& text, std::vector<XMLElementPlace>& places)
{
    return XMLFindElementPlaces(text.data(), text.size(), 3, places);
}

bool Inside(const XMLElementPlace& inner, const XMLElementPlace& outer)
{
    return inner.begin >= outer.startEnd && inner.end <= outer.endBegin;
}
// True when `after` holds the elements of `before` down to the root's children, in order, but
// for the one that starts where `dropped` does (none when it is null).
bool SameElements(const std::vector<XMLElementPlace>& before, const XMLElementPlace* dropped,
                  const std::vector<XMLElementPlace>& after)
{
    size_t k = 0;
    for (const XMLElementPlace& p : before)
    {
        if (p.depth > 2 || (dropped != nullptr && p.begin == dropped->begin))
            continue;
        while (k < after.size() && after[k].depth > 2)
            ++k;
        if (k == after.size() || after[k].depth != p.depth || after[k].name != p.name)
            return false;
        ++k;
    }
    while (k < after.size() && after[k].depth > 2)
        ++k;
    return k == after.size();
}
} // namespace

std::vector<SQTXTextEdit> FindModuleSectionEdits(const std::string& text,
                                                 const std::string& lockedBy)
{
    std::vector<XMLElementPlace> places;
    if (!Places(text, places))
        return {};
    // The sections are the first of their name at their place: Errors and ModuleInfo among
    // the root's children, LockedBy among those of that ModuleInfo.
    const XMLElementPlace* errors = nullptr;
    const XMLElementPlace* info = nullptr;
    const XMLElementPlace* locked = nullptr;
    for (const XMLElementPlace& p : places)
    {
        if (p.depth == 2 && errors == nullptr && p.name == "Errors")
            errors = &p;
        else if (p.depth == 2 && info == nullptr && p.name == "ModuleInfo")
            info = &p;
        else if (p.depth == 3 && locked == nullptr && info != nullptr && p.name == "LockedBy" &&
                 Inside(p, *info))
            locked = &p;
    }

    std::vector<SQTXTextEdit> edits;
    // An empty ModuleInfo element has no place for a LockedBy element.
    if (info != nullptr && info->end != info->startEnd)
        edits.push_back(locked != nullptr ? SQTXTextEdit{locked->begin, locked->end, lockedBy}
                                          : SQTXTextEdit{info->endBegin, info->endBegin, lockedBy});
    if (errors != nullptr)
        edits.push_back(SQTXTextEdit{errors->begin, errors->end, ""});
    // Errors and ModuleInfo are distinct children of the root: the edits never overlap.
    std::sort(edits.begin(), edits.end(),
              [](const SQTXTextEdit& a, const SQTXTextEdit& b) { return a.begin > b.begin; });
    if (edits.empty())
        return edits;

    // What the edits leave must read as it did. The reader takes the charset from an encoding
    // named among the text's first bytes, wherever it stands (in an Errors section too): edits
    // that change what it finds there would have the rest read in another charset. And a
    // document type declaration whose '[' opens an internal subset only where something
    // further on ends it (else its first '>' ends it) may end elsewhere once a section has
    // gone. A text whose rewrite does not read cleanly, with the same elements down to the
    // root's children but for the Errors section, gets no edits.
    const std::string rewritten = ApplyTextEdits(text, edits);
    std::vector<XMLElementPlace> after;
    if (!XMLSameCharset(text.data(), text.size(), rewritten.data(), rewritten.size()) ||
        !Places(rewritten, after) || !SameElements(places, errors, after))
        return {};
    return edits;
}

size_t FindErrorsOrRootEnd(const std::string& text)
{
    std::vector<XMLElementPlace> places;
    if (!Places(text, places) || places.empty())
        return kNone;
    for (const XMLElementPlace& p : places)
        if (p.depth == 2 && p.name == "Errors")
            return p.begin;
    const XMLElementPlace& root = places.front();
    return root.end != root.startEnd ? root.endBegin : kNone;
}

std::string ApplyTextEdits(std::string text, const std::vector<SQTXTextEdit>& edits)
{
    for (const SQTXTextEdit& e : edits)
        text.replace(e.begin, e.end - e.begin, e.with);
    return text;
}
