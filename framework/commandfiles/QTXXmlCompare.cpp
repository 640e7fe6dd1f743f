// Each element is written as a canonical text of what the reader gives back of it (names in
// lower case, attributes sorted, texts joined and trimmed, every part with its length in front
// so that no value can pass for markup), and the two texts are compared.
#include "QTXXmlCompare.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{
std::string Lower(const char* text)
{
    std::string lower = text != nullptr ? text : "";
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A part of the canonical text: a kind letter, the length, ":" and the bytes.
void AppendPart(std::string& out, char kind, const std::string& value)
{
    out += kind;
    out += std::to_string(value.size());
    out += ':';
    out += value;
}

void AppendText(std::string& out, std::string& pending)
{
    size_t from = 0;
    size_t to = pending.size();
    while (from < to && IsBlank(pending[from]))
        ++from;
    while (to > from && IsBlank(pending[to - 1]))
        --to;
    if (from < to)
        AppendPart(out, 'T', pending.substr(from, to - from));
    pending.clear();
}

// Which sections are left out: the module sections of a configuration's root. `depth` is 1 for
// the element compared.
struct Aside
{
    bool bModuleSections = false;
};

void AppendElement(std::string& out, const XMLNode& node, int depth, const Aside& aside)
{
    const std::string name = Lower(node.getName());
    AppendPart(out, 'E', name);

    std::vector<std::pair<std::string, std::string>> attributes;
    for (int i = 0; i < node.nAttribute(); ++i)
    {
        const XMLAttribute attribute = node.getAttribute(i);
        // An attribute without a value differs from one with an empty value.
        std::string value;
        if (attribute.lpszValue != nullptr)
            AppendPart(value, 'V', attribute.lpszValue);
        attributes.emplace_back(Lower(attribute.lpszName), value);
    }
    std::sort(attributes.begin(), attributes.end());
    for (const auto& [attributeName, value] : attributes)
    {
        AppendPart(out, 'A', attributeName);
        out += value.empty() ? "N" : value;
    }

    std::string pending;
    const int items = node.nElement();
    for (int i = 0; i < items; ++i)
    {
        const XMLNodeContents item = node.enumContents(i);
        switch (item.etype)
        {
        case eNodeChild:
        {
            if (item.child.isDeclaration())
                break;
            const std::string child = Lower(item.child.getName());
            if (aside.bModuleSections &&
                ((depth == 1 && child == "errors") ||
                 (depth == 2 && name == "moduleinfo" && child == "lockedby")))
                break;
            AppendText(out, pending);
            out += '<';
            AppendElement(out, item.child, depth + 1, aside);
            out += '>';
            break;
        }
        case eNodeText:
            if (item.text != nullptr)
                pending += item.text;
            break;
        case eNodeClear:
            if (item.clear.lpszOpenTag != nullptr && item.clear.lpszValue != nullptr &&
                std::strcmp(item.clear.lpszOpenTag, "<![CDATA[") == 0)
                pending += item.clear.lpszValue;
            break;
        default:
            break;
        }
    }
    AppendText(out, pending);
}

std::string Canonical(const XMLNode& node, const Aside& aside)
{
    std::string out;
    if (!node.isEmpty())
        AppendElement(out, node, 1, aside);
    return out;
}
} // namespace

bool XMLSameElement(const XMLNode& a, const XMLNode& b)
{
    if (a.isEmpty() || b.isEmpty())
        return a.isEmpty() && b.isEmpty();
    return Canonical(a, Aside{}) == Canonical(b, Aside{});
}

bool XMLSameModuleConfiguration(const XMLNode& a, const XMLNode& b)
{
    if (a.isEmpty() || b.isEmpty())
        return a.isEmpty() && b.isEmpty();
    Aside aside;
    aside.bModuleSections = true;
    return Canonical(a, aside) == Canonical(b, aside);
}
