// The request framer on its own: where a document ends, whatever it holds and however its
// bytes are split.
#include "QTXDocumentFramer.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Output that keeps what the framer writes.
class CKept : public CQTXDocumentOutput
{
public:
    // Appends each written piece as is, so sText ends up holding exactly the bytes the framer
    // emitted, with nothing added between the pieces.
    void Write(const void* data, size_t length) override
    {
        sText.append(static_cast<const char*>(data), length);
    }
    // Dropping the kept text lets a document that starts over inside the root leave only the new
    // document stored; the test of a label inside the root expects exactly that, and returning
    // true reports the restart as done.
    bool Restart() override
    {
        sText.clear();
        return true;
    }
    // This output never reports lost data.
    bool Lost() const override { return false; }
    std::string sText;
};

// The outcome of framing one input: whether a document completed, how many input bytes were
// consumed in total, the root's name and what the output kept.
struct CFramed
{
    bool bComplete = false;
    // The sum of the bytes consumed by both Feed calls.
    size_t uUsed = 0;
    std::string sRoot;
    std::string sStored;
};

// `data` fed in two pieces split at `split`.
CFramed Frame(const std::string& data, size_t split)
{
    CKept kept;
    CQTXDocumentFramer framer(&kept);
    CFramed framed;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    size_t used = 0;
    // The first piece is the first `split` bytes; with split 0 it is empty, and with split equal
    // to the size it is the whole input.
    CQTXDocumentFramer::Result r = framer.Feed(bytes, split, &used);
    framed.uUsed = used;
    // The rest is fed only while the framer still asks for more. After Complete on the first piece
    // the remainder is never offered, so uUsed counts the first call alone.
    if (r == CQTXDocumentFramer::MoreData)
    {
        r = framer.Feed(bytes + split, data.size() - split, &used);
        framed.uUsed += used;
    }
    framed.bComplete = r == CQTXDocumentFramer::Complete;
    framed.sRoot = framer.RootName();
    framed.sStored = kept.sText;
    return framed;
}
} // namespace

// Each case is fed split at every position. It is preceded by blank lines and followed by a second
// document, so the test checks that framing stops at the root's own end tag and never at
// lookalikes in quotes, comments, CDATA, instructions or document types.
TEST(QTXDocumentFramer, WellFormedDocumentsEndAtTheRootsOwnEndTagAtEverySplit)
{
    const std::string head = "<?xml version=\"1.0\"?>\n";
    const std::string after = "<?xml?><Ping/>";
    const struct
    {
        const char* name;
        std::string document; // followed by `after`, which must not be taken
        std::string root;
    } cases[] = {
        {"'>' and '/>' in attribute values", head + "<Ping Error=\"a > b\" T='x/>'/>", "Ping"},
        {"'>' in a value of a root with content",
         head + "<Lock Error=\"a > b\"><Signal A=\"/>\"/></Lock>", "Lock"},
        {"the root's end tag in a comment", head + "<Ping><!-- </Ping> --></Ping>", "Ping"},
        {"the root's end tag in CDATA", head + "<Ping><![CDATA[</Ping>]]]></Ping>", "Ping"},
        {"instructions inside the root", head + "<Ping><?pi </Ping> ?><?xml-s a?></Ping>", "Ping"},
        {"children with the root's name",
         head + "<Module><Module/><module a=\">\">x<Module>y</Module></module></Module>", "Module"},
        {"a comment before the root", head + "<!-- <Lock> 1<2 --><Ping/>", "Ping"},
        {"a document type with an internal subset",
         head + "<!DOCTYPE Ping [ <!ELEMENT Ping ANY> <!-- ]> --> <?p ]>?>"
                "<!ENTITY e \"]>\"> ]><Ping/>",
         "Ping"},
        {"an instruction before the root", head + "<?style <Lock>?><Ping></Ping >", "Ping"},
        // Where the reader finds markup.
        {"\"?>\" in a quoted value of an instruction",
         head + "<?pi a=\"?><Lock>\"?><Ping><?pi b = '?></Ping>'?></Ping>", "Ping"},
        {"the root's end tag in a PRE section", head + "<Ping><pre></Ping></PRE ></Pre></Ping>",
         "Ping"},
        {"a PRE section before the root", head + "<Pre><Lock></Lock></pRE><Ping></Ping>", "Ping"},
        {"the root's end tag in a value of another element",
         head + "<Ping><Signal A=\"</Ping>\"/><_x b='</Ping>'></_x></Ping>", "Ping"},
        {"CDATA in any case", head + "<Ping><![cdata[</Ping>]]></Ping>", "Ping"},
        {"a quote in a document type without a subset", head + "<!DOCTYPE Ping \"x><Ping/>",
         "Ping"},
        {"brackets in the literals before a subset",
         head + "<!DOCTYPE Ping SYSTEM \"a[b]\" [<!ENTITY e \"]>\">]><Ping/>", "Ping"},
        {"a bracket in a literal before its \">\"",
         head + "<!DOCTYPE Ping PUBLIC '[' \"x><Ping/>", "Ping"},
        {"the rest of a document type written as text by earlier versions",
         head + "<!DOCTYPE Ping [ <!ENTITY e \"x\">\n]&gt;\n<Ping></Ping>", "Ping"},
        // As before: leniencies that clients rely on.
        {"label in any case, blanks in the tags", "<?XML?>< Ping / >", "Ping"},
        {"end tag in another case with blanks", head + "<Module><Signal/></Mod></module\t>",
         "Module"},
        {"a slash in an unquoted place", "<?xml?><Module Name=\"a/b\" / x></Module>", "Module"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The four leading bytes are line breaks before the label; `after` is a complete document
        // that must stay unconsumed.
        const std::string data = "\r\n\r\n" + c.document + after;
        for (size_t split = 0; split <= data.size(); ++split)
        {
            SCOPED_TRACE(split);
            const CFramed framed = Frame(data, split);
            ASSERT_TRUE(framed.bComplete);
            // The used count includes the leading line breaks and stops just before `after`. For
            // example, with a 30-byte document, 4 + 30 bytes are used out of 4 + 30 + 14.
            EXPECT_EQ(framed.uUsed, data.size() - after.size());
            EXPECT_EQ(framed.sRoot, c.root);
            // The stored text drops the leading line breaks and writes the label as lowercase
            // "<?xml". For example, "<?XML?>< Ping / >" is stored as "<?xml?>< Ping / >".
            EXPECT_EQ(framed.sStored, "<?xml" + c.document.substr(5));
        }
    }
}

TEST(QTXDocumentFramer, ALabelInsideTheRootStartsANewDocument)
{
    // The length is given explicitly because the bytes hold NULs, which would end a plain C-string
    // constructor early.
    const std::string bin("<?bin\0\x03\0\0\0\0\0\x02\0\0\0ab", 18);
    const struct
    {
        const char* name;
        std::string data;
        std::string stored;
        std::string root;
    } cases[] = {
        {"xml declaration", "<?xml?><Lock><?XML?><Ping/>", "<?xml?><Ping/>", "Ping"},
        {"binary head", "<?xml?><Lock>text" + bin + "after", bin, ""},
        {"an instruction named bin is no head", "<?xml?><Lock><?bin x?></Lock>",
         "<?xml?><Lock><?bin x?></Lock>", "Lock"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (size_t split = 0; split <= c.data.size(); ++split)
        {
            // For the binary head case, only the binary bytes are kept and no root name is
            // reported.
            const CFramed framed = Frame(c.data, split);
            ASSERT_TRUE(framed.bComplete) << split;
            EXPECT_EQ(framed.sStored, c.stored) << split;
            EXPECT_EQ(framed.sRoot, c.root) << split;
        }
    }
}

// Calls QTXFindDocument directly and expects each input to be reported as unfinished, including a
// document without a leading label.
TEST(QTXDocumentFramer, UnfinishedMarkupKeepsTheDocumentOpen)
{
    const std::string cases[] = {
        "<?xml?><Ping><!-- </Ping> -- ></Ping>",
        "<?xml?><Ping><![CDATA[ ]]</Ping>",
        "<?xml?><Ping A=\"/></Ping>",
        "<?xml?><Ping><Ping></Ping>",
        "<?xml?><!DOCTYPE Ping [ <Ping/>",
        "<Ping/>", // no label
    };
    for (const auto& data : cases)
    {
        SCOPED_TRACE(data);
        size_t end = 0;
        std::string root;
        uint16_t tag = 0;
        // The end, root and tag arguments only receive results; the test checks just the false
        // return.
        EXPECT_FALSE(QTXFindDocument(data.data(), data.size(), end, root, tag));
    }
}
