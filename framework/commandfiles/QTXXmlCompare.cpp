// The two trees the reader built are walked side by side, and each item the reader gives back
// of one is compared with the item the reader gives back of the other at the same place: so
// two documents are the same exactly where every lookup of the reader answers the same in both.
#include "QTXXmlCompare.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
// A letter of a name as the reader's lookups take it: ASCII letters without regard to case,
// every other byte as it stands.
unsigned char Folded(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}

// Order of names as the reader tells them apart; an absent name counts as the empty one.
int CompareNames(const char* a, const char* b)
{
    a = a != nullptr ? a : "";
    b = b != nullptr ? b : "";
    for (;; ++a, ++b)
    {
        const unsigned char x = Folded(*a);
        const unsigned char y = Folded(*b);
        if (x != y || x == 0)
            return x < y ? -1 : (x > y ? 1 : 0);
    }
}

bool SameName(const char* a, const char* b)
{
    return CompareNames(a, b) == 0;
}

// Values, texts and the parts of clear sections: byte for byte. An attribute without a value
// differs from one with an empty value.
bool SameText(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::strcmp(a, b) == 0;
}

// The attributes read the same where every lookup by name gives the same: for each name, the
// values of the attributes of that name in their order. How attributes of different names
// are ordered among each other is no lookup's concern.
bool SameAttributes(const XMLNode& a, const XMLNode& b)
{
    const int n = a.nAttribute();
    if (n != b.nAttribute())
        return false;
    // Mostly both name them in one order.
    int i = 0;
    while (i < n && SameName(a.getAttributeName(i), b.getAttributeName(i)))
        ++i;
    if (i == n)
    {
        for (i = 0; i < n; ++i)
            if (!SameText(a.getAttributeValue(i), b.getAttributeValue(i)))
                return false;
        return true;
    }
    // Else both are sorted by name, keeping the order of the attributes of one name.
    std::vector<XMLAttribute> x;
    std::vector<XMLAttribute> y;
    x.reserve(static_cast<size_t>(n));
    y.reserve(static_cast<size_t>(n));
    for (i = 0; i < n; ++i)
    {
        x.push_back(a.getAttribute(i));
        y.push_back(b.getAttribute(i));
    }
    const auto byName = [](const XMLAttribute& p, const XMLAttribute& q)
    { return CompareNames(p.lpszName, q.lpszName) < 0; };
    std::stable_sort(x.begin(), x.end(), byName);
    std::stable_sort(y.begin(), y.end(), byName);
    for (size_t k = 0; k < x.size(); ++k)
        if (!SameName(x[k].lpszName, y[k].lpszName) || !SameText(x[k].lpszValue, y[k].lpszValue))
            return false;
    return true;
}

// Which sections are left out: those a driver writes into a module configuration when it
// answers with it. `depth` is 1 for the element compared.
struct Aside
{
    bool bModuleSections = false;
};

bool IsAside(const XMLNode& parent, const XMLNode& child, int depth, const Aside& aside)
{
    if (!aside.bModuleSections || child.isDeclaration() != 0)
        return false;
    return (depth == 1 && SameName(child.getName(), "Errors")) ||
           (depth == 2 && SameName(parent.getName(), "ModuleInfo") &&
            SameName(child.getName(), "LockedBy"));
}

// Steps through the content of an element as the reader gives it back (children, texts and
// clear sections in document order), passing over the sections aside.
class Content
{
public:
    Content(const XMLNode& node, int depth, const Aside& aside)
        : m_tNode(node), m_nDepth(depth), m_tAside(aside), m_nNext(node.nAttribute()),
          m_nEnd(node.nElement())
    {
    }

    // The next item; false behind the last.
    bool Next(XMLNodeContents& item)
    {
        while (m_nNext < m_nEnd)
        {
            item = m_tNode.enumContents(m_nNext++);
            if (item.etype == eNodeAttribute)
                continue;
            if (item.etype == eNodeChild && IsAside(m_tNode, item.child, m_nDepth, m_tAside))
                continue;
            return true;
        }
        return false;
    }

private:
    const XMLNode& m_tNode;
    int m_nDepth;
    const Aside& m_tAside;
    int m_nNext;
    int m_nEnd;
};

bool SameElement(const XMLNode& a, const XMLNode& b, int depth, const Aside& aside)
{
    if (a.isDeclaration() != b.isDeclaration() || !SameName(a.getName(), b.getName()) ||
        !SameAttributes(a, b))
        return false;
    Content x(a, depth, aside);
    Content y(b, depth, aside);
    XMLNodeContents p;
    XMLNodeContents q;
    for (;;)
    {
        const bool more = x.Next(p);
        if (more != y.Next(q))
            return false;
        if (!more)
            return true;
        if (p.etype != q.etype)
            return false;
        switch (p.etype)
        {
        case eNodeChild:
            if (!SameElement(p.child, q.child, depth + 1, aside))
                return false;
            break;
        case eNodeText:
            if (!SameText(p.text, q.text))
                return false;
            break;
        case eNodeClear:
            if (!SameText(p.clear.lpszOpenTag, q.clear.lpszOpenTag) ||
                !SameText(p.clear.lpszValue, q.clear.lpszValue) ||
                !SameText(p.clear.lpszCloseTag, q.clear.lpszCloseTag))
                return false;
            break;
        default:
            break;
        }
    }
}

bool Same(const XMLNode& a, const XMLNode& b, const Aside& aside)
{
    if (a.isEmpty() || b.isEmpty())
        return a.isEmpty() && b.isEmpty();
    return SameElement(a, b, 1, aside);
}
} // namespace

bool XMLSameElement(const XMLNode& a, const XMLNode& b)
{
    return Same(a, b, Aside{});
}

bool XMLSameModuleConfiguration(const XMLNode& a, const XMLNode& b)
{
    Aside aside;
    aside.bModuleSections = true;
    return Same(a, b, aside);
}
