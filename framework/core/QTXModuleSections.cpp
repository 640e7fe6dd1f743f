// The module sections of a configuration document, found by following the markup of its text.
#include "QTXModuleSections.h"

#include <algorithm>

namespace
{
constexpr size_t kNone = std::string::npos;

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool StartsAt(const std::string& text, size_t at, const char* with)
{
    return text.compare(at, std::char_traits<char>::length(with), with) == 0;
}

// The end (one past the last character) of `closing` searched from `from`; kNone without one.
size_t EndOf(const std::string& text, size_t from, const char* closing)
{
    const size_t at = text.find(closing, from);
    return at == kNone ? kNone : at + std::char_traits<char>::length(closing);
}

// The end of a declaration ("<!DOCTYPE ...>" and the like) that starts at `at`: quoted
// literals, and an internal subset in brackets with its own declarations, comments and
// processing instructions, may hold ">".
size_t DeclarationEnd(const std::string& text, size_t at)
{
    size_t depth = 0;
    size_t p = at + 2;
    while (p < text.size())
    {
        const char c = text[p];
        if (c == '"' || c == '\'')
        {
            const size_t close = text.find(c, p + 1);
            if (close == kNone)
                return kNone;
            p = close + 1;
        }
        else if (StartsAt(text, p, "<!--"))
        {
            p = EndOf(text, p + 4, "-->");
            if (p == kNone)
                return kNone;
        }
        else if (StartsAt(text, p, "<?"))
        {
            p = EndOf(text, p + 2, "?>");
            if (p == kNone)
                return kNone;
        }
        else
        {
            if (c == '[')
                ++depth;
            else if (c == ']' && depth > 0)
                --depth;
            else if (c == '>' && depth == 0)
                return p + 1;
            ++p;
        }
    }
    return kNone;
}

enum class ERole
{
    Other,
    Errors,
    ModuleInfo,
    LockedBy
};

// An element whose end tag has not come yet.
struct SOpen
{
    size_t nameBegin;
    size_t nameLength;
    size_t begin; // of its start tag
    ERole role;
};

// One tag: where it is, its name, and whether it is an end tag or an empty element.
struct STag
{
    size_t begin;
    size_t end;
    size_t nameBegin;
    size_t nameLength;
    bool closing;
    bool empty;
};

// The tag that starts at `at` (a "<" that opens no comment, processing instruction, CDATA
// section or declaration); false when it is not closed.
bool ReadTag(const std::string& text, size_t at, STag& tag)
{
    tag.begin = at;
    tag.closing = at + 1 < text.size() && text[at + 1] == '/';
    size_t p = at + (tag.closing ? 2 : 1);
    tag.nameBegin = p;
    while (p < text.size() && !IsSpace(text[p]) && text[p] != '/' && text[p] != '>')
        ++p;
    tag.nameLength = p - tag.nameBegin;
    char last = '\0'; // the last character outside quotes that is not white space
    while (p < text.size() && text[p] != '>')
    {
        const char c = text[p];
        if (c == '"' || c == '\'')
        {
            const size_t close = text.find(c, p + 1);
            if (close == kNone)
                return false;
            p = close;
        }
        if (!IsSpace(c))
            last = c;
        ++p;
    }
    if (p >= text.size())
        return false;
    tag.end = p + 1;
    tag.empty = !tag.closing && last == '/';
    return true;
}

bool NameIs(const std::string& text, size_t begin, size_t length, const char* name)
{
    return length == std::char_traits<char>::length(name) && text.compare(begin, length, name) == 0;
}
} // namespace

std::vector<SQTXTextEdit> FindModuleSectionEdits(const std::string& text,
                                                 const std::string& lockedBy)
{
    std::vector<SQTXTextEdit> edits;
    std::vector<SOpen> open;
    bool errorsFound = false;
    bool infoFound = false;
    bool lockedFound = false;
    SQTXTextEdit errors{kNone, kNone, ""};
    SQTXTextEdit locked{kNone, kNone, lockedBy};
    size_t infoEnd = kNone; // where the end tag of ModuleInfo begins

    size_t p = 0;
    while ((p = text.find('<', p)) != kNone)
    {
        if (StartsAt(text, p, "<!--"))
            p = EndOf(text, p + 4, "-->");
        else if (StartsAt(text, p, "<![CDATA["))
            p = EndOf(text, p + 9, "]]>");
        else if (StartsAt(text, p, "<?"))
            p = EndOf(text, p + 2, "?>");
        else if (StartsAt(text, p, "<!"))
            p = DeclarationEnd(text, p);
        else
        {
            STag tag;
            if (!ReadTag(text, p, tag))
                return {};
            p = tag.end;
            if (tag.closing)
            {
                if (open.empty() || text.compare(open.back().nameBegin, open.back().nameLength,
                                                 text, tag.nameBegin, tag.nameLength) != 0)
                    return {};
                const SOpen element = open.back();
                open.pop_back();
                if (element.role == ERole::Errors)
                    errors = {element.begin, tag.end, ""};
                else if (element.role == ERole::LockedBy)
                    locked = {element.begin, tag.end, lockedBy};
                else if (element.role == ERole::ModuleInfo)
                    infoEnd = tag.begin;
                continue;
            }

            // The sections are the first of their name at their place: Errors and ModuleInfo
            // among the root's children, LockedBy among those of that ModuleInfo.
            ERole role = ERole::Other;
            if (open.size() == 1 && !errorsFound &&
                NameIs(text, tag.nameBegin, tag.nameLength, "Errors"))
            {
                role = ERole::Errors;
                errorsFound = true;
            }
            else if (open.size() == 1 && !infoFound &&
                     NameIs(text, tag.nameBegin, tag.nameLength, "ModuleInfo"))
            {
                role = ERole::ModuleInfo;
                infoFound = true;
            }
            else if (open.size() == 2 && open.back().role == ERole::ModuleInfo && !lockedFound &&
                     NameIs(text, tag.nameBegin, tag.nameLength, "LockedBy"))
            {
                role = ERole::LockedBy;
                lockedFound = true;
            }

            if (!tag.empty)
                open.push_back({tag.nameBegin, tag.nameLength, tag.begin, role});
            else if (role == ERole::Errors)
                errors = {tag.begin, tag.end, ""};
            else if (role == ERole::LockedBy)
                locked = {tag.begin, tag.end, lockedBy};
            // An empty ModuleInfo element has no place for a LockedBy element.
        }
        if (p == kNone)
            return {};
    }
    if (!open.empty())
        return {};

    if (infoEnd != kNone)
        edits.push_back(locked.begin != kNone ? locked : SQTXTextEdit{infoEnd, infoEnd, lockedBy});
    if (errors.begin != kNone)
        edits.push_back(errors);
    // Errors and ModuleInfo are distinct children of the root: the edits never overlap.
    std::sort(edits.begin(), edits.end(),
              [](const SQTXTextEdit& a, const SQTXTextEdit& b) { return a.begin > b.begin; });
    return edits;
}

std::string ApplyTextEdits(std::string text, const std::vector<SQTXTextEdit>& edits)
{
    for (const SQTXTextEdit& e : edits)
        text.replace(e.begin, e.end - e.begin, e.with);
    return text;
}
