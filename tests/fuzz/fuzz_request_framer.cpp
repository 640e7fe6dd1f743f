// Fuzz target: the framer that finds where a request document ends on a connection.
//
// Input: byte 0 chooses where the rest is split in two. The rest is framed at once, in the two
// pieces, and byte by byte: each must give the same result, the same number of bytes taken,
// the same root name or binary tag and the same stored bytes, never more than it took. A
// complete document is complete again in just the bytes it took. The framer gets the rest in a
// buffer of its own size, so that AddressSanitizer sees any read past it.
//
// The framer finds the end where the reader does: when the reader reads the rest cleanly as
// one root element of letters and digits, the framer takes the document up to that root's end
// tag. (Its leniencies lie elsewhere: a declaration after the label is passed over up to the
// next "<", a second label starts a new document, and brackets of a document type that the
// reader takes for no internal subset end it where they close.)
#include "FuzzSupport.h"
#include "QTXDocumentFramer.h"
#include "xmlParser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using kovefuzz::Fail;

namespace
{
class CKept : public CQTXDocumentOutput
{
public:
    void Write(const void* data, size_t length) override
    {
        sText.append(static_cast<const char*>(data), length);
    }
    bool Restart() override
    {
        sText.clear();
        return true;
    }
    bool Lost() const override { return false; }
    std::string sText;
};

struct CFramed
{
    CQTXDocumentFramer::Result eResult = CQTXDocumentFramer::MoreData;
    size_t uUsed = 0;
    std::string sRoot;
    uint16_t uTag = 0;
    std::string sStored;

    bool operator==(const CFramed& o) const
    {
        return eResult == o.eResult && uUsed == o.uUsed && sRoot == o.sRoot && uTag == o.uTag &&
               sStored == o.sStored;
    }
};

// Feeds `data` in pieces of `piece` bytes (the first one `first` bytes long) until the
// framer stops taking.
CFramed Frame(const uint8_t* data, size_t size, size_t first, size_t piece)
{
    CKept kept;
    // A limit the fuzzer reaches with a binary head.
    CQTXDocumentFramer framer(&kept, 1 << 20);
    CFramed framed;
    size_t at = 0;
    size_t length = first;
    for (;;)
    {
        length = std::min(length, size - at);
        size_t used = 0;
        framed.eResult = framer.Feed(data + at, length, &used);
        if (used > length)
            Fail("the framer took more bytes than it was given");
        at += used;
        if (framed.eResult != CQTXDocumentFramer::MoreData || at == size)
            break;
        if (used != length)
            Fail("the framer wants more but left bytes untaken");
        length = piece;
    }
    framed.uUsed = at;
    framed.sRoot = framer.RootName();
    framed.uTag = framer.BinaryTag();
    framed.sStored = kept.sText;
    if (framed.sStored.size() > framed.uUsed)
        Fail("more bytes stored than taken");
    if (framed.eResult == CQTXDocumentFramer::Complete && framed.sRoot.empty() &&
        framed.sStored.compare(0, 5, "<?xml") == 0)
        Fail("a complete XML document without a root name");
    return framed;
}
// Where the reader ends the declaration at the start of the text: at the first "?>" outside a
// quoted value after '=' (blanks between), which it passes over whatever it holds; npos when
// there is none.
size_t DeclarationEnd(const std::string& text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t i = 2;
    while (i < text.size())
    {
        if (text.compare(i, 2, "?>") == 0)
            return i;
        if (text[i++] != '=')
            continue;
        size_t j = i;
        while (j < text.size() && blank(text[j]))
            ++j;
        if (j < text.size() && (text[j] == '"' || text[j] == '\''))
        {
            const size_t close = text.find(text[j], j + 1);
            if (close == std::string::npos)
                return std::string::npos;
            i = close + 1;
        }
    }
    return std::string::npos;
}

// The end of the one root element of letters and digits that the reader reads in the text,
// when it reads it cleanly and none of the framer's leniencies applies; npos otherwise.
size_t ReadersEnd(const std::string& text)
{
    const auto lower = [](std::string t)
    {
        std::transform(t.begin(), t.end(), t.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
        return t;
    };
    const std::string folded = lower(text);
    const size_t declarationEnd = DeclarationEnd(folded);
    if (folded.compare(0, 5, "<?xml") != 0 || declarationEnd == std::string::npos ||
        folded.find('<', 1) < declarationEnd || folded.find("<?xml", 1) != std::string::npos ||
        folded.find("<?bin") != std::string::npos ||
        (folded.find("<!doctype") != std::string::npos && folded.find('[') != std::string::npos))
        return std::string::npos;
    std::vector<XMLElementPlace> places;
    if (!XMLFindElementPlaces(text.data(), text.size(), 1, places) || places.size() != 1)
        return std::string::npos;
    for (char c : places.front().name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return std::string::npos;
    return places.front().end;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t rest = size - 1;
    const size_t split = rest * data[0] / 255;
    // A copy of exactly the rest's size, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[rest == 0 ? 1 : rest]);
    if (rest > 0)
        std::memcpy(bytes.get(), data + 1, rest);

    const CFramed whole = Frame(bytes.get(), rest, rest, rest);
    if (!(Frame(bytes.get(), rest, split, rest) == whole))
        Fail("two pieces framed otherwise than the whole");
    if (!(Frame(bytes.get(), rest, 1, 1) == whole))
        Fail("single bytes framed otherwise than the whole");
    const size_t readers =
        ReadersEnd(std::string(reinterpret_cast<const char*>(bytes.get()), rest));
    if (readers != std::string::npos &&
        (whole.eResult != CQTXDocumentFramer::Complete || whole.uUsed != readers))
        Fail("the framer ends the document elsewhere than the reader");
    if (whole.eResult == CQTXDocumentFramer::Complete)
    {
        size_t end = 0;
        std::string root;
        uint16_t tag = 0;
        if (!QTXFindDocument(bytes.get(), whole.uUsed, end, root, tag) || end != whole.uUsed ||
            root != whole.sRoot || tag != whole.uTag)
            Fail("a document is not complete in just the bytes it took");
    }
    return 0;
}
